// A small suite on the runner whose reports the end-to-end test pins down: passing, failing,
// should-panic in every form, ignored with a message, and output from a test and from its thread.
// RUNNER_E2E_SCENARIO picks another small table instead, one per misbehaviour the runner must survive.
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/arguments.h"
#include "platform/console.h"
#include "runner/abandonment.h"
#include "runner/capture.h"
#include "runner/check.h"
#include "runner/child_process.h"
#include "runner/execution.h"
#include "tests/support/fixture_entry.h"

namespace {

using runner::TestDescriptor;
using runner::TestResult;

TestResult aborts_after_printing() {
  std::cout << "printed before the abort\n";
  std::terminate();
}

TestResult fails_equality() {
  runner::check_eq(1, 2, "numbers differ");
  return std::nullopt;
}

TestResult passes() { return std::nullopt; }

TestResult prints_and_passes() {
  std::cout << "hello from the test\n";
  return std::nullopt;
}

TestResult panics_as_expected() {
  runner::check(false, "boom");
  return std::nullopt;
}

TestResult thread_prints_then_fails() {
  std::thread helper = runner::spawn_captured_thread([] { std::cerr << "hello from a helper thread\n"; });
  helper.join();
  runner::check_that(false, "helper.succeeded()");
  return std::nullopt;
}

constexpr TestDescriptor entry(std::string_view name, unsigned line, runner::StaticTestFn body) {
  return test_support::fixture_entry("tests\\runner_e2e\\fixture.cpp", name, line, body);
}

constexpr TestDescriptor with_should_panic(TestDescriptor d, runner::ShouldPanicMode mode,
                                           std::string_view expected = {}) {
  d.should_panic = {mode, expected};
  return d;
}

constexpr TestDescriptor ignored(TestDescriptor d, std::string_view message) {
  d.ignore = true;
  d.ignore_message = message;
  return d;
}

constexpr TestDescriptor abort_case =
    ignored(entry("abort_after_printing", 16, aborts_after_printing), "ends the process on purpose");
constexpr TestDescriptor fails_case = entry("fails_equality", 21, fails_equality);
constexpr TestDescriptor passes_case = entry("passes", 26, passes);
constexpr TestDescriptor prints_case = entry("prints_and_passes", 28, prints_and_passes);
constexpr TestDescriptor should_panic_case =
    with_should_panic(entry("should_panic_any", 33, panics_as_expected), runner::ShouldPanicMode::Yes);
constexpr TestDescriptor should_panic_text_case = with_should_panic(
    entry("should_panic_matching_text", 33, panics_as_expected), runner::ShouldPanicMode::YesWithMessage, "oo");
constexpr TestDescriptor should_panic_missed_case =
    with_should_panic(entry("should_panic_not_panicking", 26, passes), runner::ShouldPanicMode::Yes);
constexpr TestDescriptor should_panic_wrong_text_case = with_should_panic(
    entry("should_panic_wrong_text", 33, panics_as_expected), runner::ShouldPanicMode::YesWithMessage, "bang");
constexpr TestDescriptor thread_case = entry("thread_prints_then_fails", 38, thread_prints_then_fails);

constexpr const TestDescriptor* table[] = {
    &abort_case,          &fails_case,           &passes_case,
    &prints_case,         &should_panic_case,    &should_panic_text_case,
    &should_panic_missed_case, &should_panic_wrong_text_case, &thread_case,
};

// ---- scenarios ----

using Clock = std::chrono::steady_clock;

// Longer than any run of a scenario may take: a test still looping this long was never released.
constexpr auto never_released = std::chrono::seconds(30);

TestResult fails_soon() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  runner::check(false, "fails so that the run stops");
  return std::nullopt;
}

// Waits to be abandoned, then notes it in the file RUNNER_E2E_MARK_FILE names and returns.
TestResult records_abandonment() {
  const auto give_up = Clock::now() + never_released;
  while (!runner::current_test_abandoned() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!runner::current_test_abandoned()) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // cleaning up takes a moment
  std::ofstream(std::getenv("RUNNER_E2E_MARK_FILE"), std::ios::app | std::ios::binary) << "abandoned and finished\n";
  return std::nullopt;
}

// Prints without a pause from just before the run stops until a while after it was abandoned: none of
// it may reach the console.
TestResult prints_while_abandoned() {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const auto give_up = Clock::now() + never_released;
  std::optional<Clock::time_point> stop;
  while (Clock::now() < (stop ? *stop : give_up)) {
    std::cout << "output of an abandoned test" << std::endl;  // flushed: a line that escapes shows at once
    if (!stop && runner::current_test_abandoned()) stop = Clock::now() + std::chrono::milliseconds(300);
  }
  return std::nullopt;
}

TestResult writes_a_null_text() {
  const char* nothing = nullptr;
  std::cout << nothing;
  std::cerr << nothing;
  return std::nullopt;
}

TestResult changes_the_format() {
  std::cout << std::hex << std::showbase << std::uppercase << std::setprecision(2) << std::setfill('*');
  std::cout.width(12);
  std::cout.exceptions(std::ios::badbit);
  return std::nullopt;
}

TestResult prints_numbers_then_fails() {
  std::cout << "numbers " << 255 << " " << 3.14159 << "\n";
  std::cerr << "error stream " << 42 << "\n";
  runner::check(false, "fails to show its output");
  return std::nullopt;
}

TestResult exits_its_thread() {
  std::cout << "printed before the thread exit\n";
  pthread_exit(nullptr);
  return std::nullopt;  // not reached; winpthreads does not declare pthread_exit noreturn
}

// The failure of one test ends the process while the dispatcher is busy reporting many others.
TestResult terminates_after_printing() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::cout << "last words of the dying test\n";
  std::terminate();
}

TestResult passes_in_a_moment() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return std::nullopt;
}

// A previous terminate handler that takes its time, as one that writes a crash report does.
[[noreturn]] void slow_terminate_handler() {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::abort();
}

// Names must outlive the run: descriptors hold views.
std::deque<std::string> scenario_names;

TestDescriptor scenario_entry(std::string name, runner::StaticTestFn body) {
  return test_support::fixture_entry("tests/runner_e2e/fixture.cpp", scenario_names.emplace_back(std::move(name)), 1,
                                     body);
}

std::vector<TestDescriptor> scenario(std::string_view name) {
  if (name == "abandon") {
    return {scenario_entry("a_fails_soon", fails_soon), scenario_entry("b_records_abandonment", records_abandonment),
            scenario_entry("c_prints_while_abandoned", prints_while_abandoned)};
  }
  if (name == "stream_state") {
    return {scenario_entry("a_writes_a_null_text", writes_a_null_text),
            scenario_entry("b_changes_the_format", changes_the_format),
            scenario_entry("c_prints_numbers_then_fails", prints_numbers_then_fails)};
  }
  if (name == "thread_exit") {
    return {scenario_entry("a_exits_its_thread", exits_its_thread), scenario_entry("b_passes", passes)};
  }
  if (name == "terminate_while_reporting") {
    std::set_terminate(&slow_terminate_handler);
    std::vector<TestDescriptor> tests = {scenario_entry("a_terminates_after_printing", terminates_after_printing)};
    for (int i = 0; i < 400; ++i) tests.push_back(scenario_entry("quick_" + std::to_string(1000 + i), passes_in_a_moment));
    return tests;
  }
  std::cerr << "unknown scenario: " << name << "\n";
  std::exit(2);
}

}  // namespace

int main() {
  if (const char* child_test = std::getenv(runner::child_test_setting)) return runner::run_as_child(table, child_test);
  if (const char* name = std::getenv("RUNNER_E2E_SCENARIO")) {
    runner::run_with_args(platform::process_arguments(), scenario(name), std::nullopt);
    return 0;
  }
  if (std::getenv("RUNNER_E2E_PANIC_ABORT") != nullptr) {
    // As a program built to abort on failure would start: the child-process strategy.
    std::vector<TestDescriptor> tests;
    for (const TestDescriptor* test : table) tests.push_back(*test);
    runner::run_with_args(platform::process_arguments(), std::move(tests), runner::EntryOptions{false, true});
    return 0;
  }
  runner::run_static_tests(table);
  return 0;
}
