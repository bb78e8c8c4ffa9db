// Suites that put the runner under pressure, one per scenario named by the first argument; the other
// arguments go to the runner. runner_pressure_test runs them as processes and checks how they end.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/arguments.h"
#include "runner/capture.h"
#include "runner/check.h"
#include "runner/execution.h"

namespace {

// While set, every allocation on the thread fails: how a test that used up the memory leaves it.
thread_local bool refuse_allocations = false;

}  // namespace

void* operator new(std::size_t size) {
  if (refuse_allocations) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using runner::TestDescriptor;
using runner::TestResult;

constexpr std::size_t big_output_bytes = 100 * 1024 * 1024;
constexpr int printing_threads = 8;
constexpr int lines_per_thread = 2000;

TestResult passes() { return std::nullopt; }

TestResult passes_after_a_while() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return std::nullopt;
}

// 100 MiB of numbered 1 KiB lines, then a last line, then a failure so that the report shows it all.
TestResult prints_100_mib_then_fails() {
  std::string line(1023, 'x');
  line += '\n';
  for (std::size_t written = 0, n = 0; written < big_output_bytes; written += line.size(), ++n) {
    const std::string number = std::to_string(n);
    line.replace(0, number.size(), number);
    std::cout << line;
  }
  std::cout << "end of the big output\n";
  runner::check(false, "failed after printing 100 MiB");
  return std::nullopt;
}

// Threads that print while other tests start and finish; each line is one write.
TestResult threads_print_then_fail() {
  std::vector<std::thread> threads;
  for (int t = 0; t < printing_threads; ++t) {
    threads.push_back(runner::spawn_captured_thread([t] {
      for (int line = 0; line < lines_per_thread; ++line) {
        std::cout << ("<t" + std::to_string(t) + "-l" + std::to_string(line) + ">\n");
        if (line % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }));
  }
  for (auto& thread : threads) thread.join();
  runner::check(false, "failed after its threads printed");
  return std::nullopt;
}

// A thread that goes on printing into its test's capture after the test passed, until the process ends.
TestResult leaves_a_printing_thread() {
  runner::spawn_captured_thread([] {
    for (;;) {
      std::cout << "still printing\n";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }).detach();
  return std::nullopt;
}

TestResult calls_exit_with_success() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::cout << "about to exit\n";
  std::exit(0);
}

TestResult raises_segmentation_fault() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::cout << "about to raise\n";
  std::raise(SIGSEGV);
  return std::nullopt;
}

// Passes, leaving its thread unable to allocate anything more.
TestResult passes_leaving_no_memory() {
  refuse_allocations = true;
  return std::nullopt;
}

// A run that waits for a result that never comes would hang for good; this ends it with a message.
void start_watchdog() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::cerr << "watchdog: the run did not end within 30 s\n";
    std::_Exit(3);
  }).detach();
}

// Names must outlive the run: descriptors hold views.
std::deque<std::string> names;

TestDescriptor entry(std::string name, runner::StaticTestFn body) {
  TestDescriptor d;
  d.name = names.emplace_back(std::move(name));
  d.source_path = "tests/runner_pressure/fixture.cpp";
  d.start_line = d.end_line = 1;
  d.start_col = 1;
  d.end_col = 2;
  d.test_kind = runner::TestKind::Unit;
  d.test_fn = runner::TestFn::static_test(body);
  return d;
}

TestResult many_fails() {
  runner::check(false, "one of the many fails");
  return std::nullopt;
}

std::vector<TestDescriptor> scenario(const std::string& name) {
  std::vector<TestDescriptor> tests;
  if (name == "big_output") {
    tests = {entry("prints_100_mib_then_fails", prints_100_mib_then_fails), entry("passes", passes)};
  } else if (name == "threads") {
    tests.push_back(entry("threads_print_then_fail", threads_print_then_fail));
    tests.push_back(entry("leaves_a_printing_thread", leaves_a_printing_thread));
    for (int i = 0; i < 40; ++i) {
      tests.push_back(entry("finishes_" + std::to_string(100 + i), i % 4 ? passes : passes_after_a_while));
    }
  } else if (name == "many") {
    // 10,000 tests; every 1429th fails (0, 1429, ..., 8574: seven in all).
    for (int i = 0; i < 10000; ++i) {
      std::string number = std::to_string(i);
      tests.push_back(entry("many_" + std::string(5 - number.size(), '0') + number, i % 1429 ? passes : many_fails));
    }
  } else if (name == "exit") {
    tests = {entry("a_passes", passes), entry("b_calls_exit_with_success", calls_exit_with_success),
             entry("c_still_running", passes_after_a_while)};
  } else if (name == "signal") {
    tests = {entry("a_passes", passes), entry("b_raises_segmentation_fault", raises_segmentation_fault),
             entry("c_still_running", passes_after_a_while)};
  } else if (name == "no_memory") {
    start_watchdog();
    tests = {entry("a_passes_leaving_no_memory", passes_leaving_no_memory), entry("b_passes", passes)};
  } else {
    std::cerr << "unknown scenario: " << name << "\n";
    std::exit(2);
  }
  return tests;
}

}  // namespace

int main() {
  std::vector<std::string> args = platform::process_arguments();
  if (args.size() < 2) {
    std::cerr << "usage: runner_pressure_fixture SCENARIO [runner options]\n";
    return 2;
  }
  const std::string name = args[1];
  args.erase(args.begin() + 1);
  runner::run_with_args(args, scenario(name), std::nullopt);
  return 0;
}
