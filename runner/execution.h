// The runner's core: selects and orders the tests, runs each on a named thread of its own with its
// output captured, judges how it ended, reports every event and decides the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "runner/output_stream.h"
#include "runner/records.h"
#include "runner/report_formatter.h"
#include "runner/test_descriptor.h"

namespace runner {

// The static entry: runs the table with the process's arguments. Returns only when the run
// succeeded or help was shown; otherwise ends the process with status 101.
void run_static_tests(std::span<const TestDescriptor* const> table);

// The general entry; `args` starts with the program path. Returns on status 0, else ends the process.
void run_with_args(const std::vector<std::string>& args, std::vector<TestDescriptor> tests,
                   std::optional<EntryOptions> entry_options);

// Runs and reports with the formatter `format` chooses; value: true when no test failed.
IoResult<bool> run_console(const RunOptions& options, std::vector<TestDescriptor> tests);

// The worker count when --test-threads is absent: RUNNER_TEST_THREADS, else the available parallelism.
std::size_t default_thread_count();
std::size_t default_thread_count(EnvReader env);

// The stack size of test threads: RUNNER_MIN_STACK, else 2 MiB; stops the process (status 101)
// when the setting is not a size a stack can have.
std::size_t test_stack_size(EnvReader env);

// How the dispatcher runs; tests shorten the slow-test warning deadline and the abandon grace.
struct DispatchSettings {
  std::size_t workers = 1;
  std::chrono::steady_clock::duration slow_after = std::chrono::seconds(60);
  // How long a stopped run waits for the tests it abandoned to end before it leaves them running.
  std::chrono::steady_clock::duration abandon_grace = std::chrono::seconds(10);
  std::size_t stack_size = 2 * 1024 * 1024;
  std::string program_path;  // the executable started by the child-process strategy
};

// Runs the selected tests of `tests` through `formatter`: everything of a run after the formatter is made.
IoResult<bool> execute_run(const RunOptions& options, std::vector<TestDescriptor> tests, ReportFormatter& formatter,
                           const DispatchSettings& settings);

// Writes the listing of the selected tests through `formatter` (and the log file, when one is asked for).
std::error_code execute_listing(const RunOptions& options, const std::vector<TestDescriptor>& tests,
                                ReportFormatter& formatter);

// Keeps the tests the options select, in their order, with `ignore` adjusted for --ignored/--include-ignored.
std::vector<TestDescriptor> select_tests(const RunOptions& options, std::vector<TestDescriptor> tests);

// The length of the longest benchmark name among `tests`, 0 when there is none.
std::size_t benchmark_name_width(const std::vector<TestDescriptor>& tests);

// The shuffle seed of a run: the given seed, else the wall clock when shuffling, else none.
std::optional<std::uint64_t> shuffle_seed_for(const RunOptions& options);

// How a body ended when it did not return success: its failure payload.
struct Panic {
  bool is_text = true;
  std::string value;  // the text, or the payload type's identifier when it is not a text
};

// The outcome of a test from its descriptor, its panic (if any), the timing options and its duration.
TestOutcome judge_outcome(const TestDescriptor& descriptor, const std::optional<Panic>& panic,
                          const std::optional<TimingOptions>& timing, std::optional<Duration> duration);

// A text in double quotes with \ " \n \r \t escaped and other control characters as \u00XX.
std::string quoted_escaped(std::string_view text);

// Passed becomes TimeLimitExceeded when --ensure-time is on and `duration` reached the critical time for `kind`.
TestOutcome apply_time_limit(TestOutcome outcome, TestKind kind, const std::optional<TimingOptions>& timing,
                             std::optional<Duration> duration);

// The outcome after joining a thread that panicked after sending its result.
TestOutcome outcome_after_join(TestOutcome sent, bool thread_panicked);

// The outcome of the child-process strategy from the child's exit code (nullopt: killed by a signal).
TestOutcome child_outcome(std::optional<std::int32_t> exit_code);

}  // namespace runner
