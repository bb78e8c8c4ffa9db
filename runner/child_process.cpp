/*
 * Runs one test in a process of its own. The parent starts the program again with the test's name
 * in the environment, waits, and turns the exit code into an outcome; the child looks that name up
 * in its table, runs the test and returns a status. The verdict crosses only as that status, so
 * the codes on both sides must agree.
 */
#include "runner/child_process.h"

#include <chrono>

#include "platform/console.h"
#include "platform/process.h"
#include "runner/check.h"
#include "runner/failure_report.h"
#include "runner/judging.h"
#include "runner/test_thread.h"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int child_failure_status = 101;
constexpr int child_unknown_test_status = 2;

}  // namespace

FinishedTest run_in_child(const RunEntry& entry, const StrategySettings& settings) {
  // The child finds its test by name in its own table, so only kinds that exist there can be
  // handed over.
  if (entry.descriptor.test_fn.kind != TestFnKind::StaticTest &&
      entry.descriptor.test_fn.kind != TestFnKind::StaticBench) {
    runtime_failure("a dynamic test cannot be run in a child process");
  }
  platform::Command command;
  command.program = settings.program_path;
  command.env.emplace_back(child_test_setting, std::string(entry.descriptor.name));
  if (settings.run_benchmarks) command.env.emplace_back(child_bench_setting, "1");
  command.stdin_mode = platform::StreamMode::Null;
  auto output_mode = settings.no_capture ? platform::StreamMode::Inherit : platform::StreamMode::Pipe;
  command.stdout_mode = output_mode;
  command.stderr_mode = output_mode;

  auto start = Clock::now();
  auto [child, spawn_error] = platform::Child::spawn(command);
  if (!child) {
    std::string output = "Failed to spawn " + settings.program_path +
                         " as child for test: " + platform::describe(spawn_error);
    return FinishedTest{entry.id, entry.descriptor, TestOutcome::failed(), std::nullopt, std::move(output)};
  }
  auto [result, wait_error] = child->wait_with_output();
  std::optional<Duration> duration;
  // Measured from before the spawn, so process start and exit count towards the time limit too.
  if (settings.timing) duration = std::chrono::duration_cast<Duration>(Clock::now() - start);
  if (wait_error) {
    std::string output = "Failed to wait for " + settings.program_path +
                         " as child for test: " + platform::describe(wait_error);
    return FinishedTest{entry.id, entry.descriptor, TestOutcome::failed(), duration, std::move(output)};
  }
  std::string output = std::move(result.stdout_bytes);
  // Puts the stderr header on a line of its own; an empty stdout needs no line feed.
  if (!output.empty() && output.back() != '\n') output += '\n';
  output += "---- " + std::string(entry.descriptor.name) + " stderr ----\n";
  output += result.stderr_bytes;

  TestOutcome outcome = apply_time_limit(child_outcome(result.exit_code), entry.descriptor.test_kind,
                                         settings.timing, duration);
  return FinishedTest{entry.id, entry.descriptor, std::move(outcome), duration, std::move(output)};
}

int run_as_child(std::span<const TestDescriptor* const> table, std::string_view name) {
  adopt_main_thread();
  platform::use_binary_standard_streams();
  for (const TestDescriptor* test : table) {
    if (test->name != name) continue;
    bool panicked = false;
    try {
      // A test can fail by returning a value or by throwing TestFailure; both count as a panic.
      panicked = test->test_fn.test().has_value();
    } catch (const TestFailure&) {
      panicked = true;
    }
    // A test marked should_panic that panics gives true == true, hence success; if it returns
    // normally, false == true gives 101.
    const bool expected = test->should_panic.mode != ShouldPanicMode::No;
    return panicked == expected ? child_success_status : child_failure_status;
  }
  // Reached when no entry has the name, which the parent can tell from a failed test's 101.
  return child_unknown_test_status;
}

}  // namespace runner
