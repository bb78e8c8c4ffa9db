#include "runner/execution.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/termination.h"
#include "runner/capture.h"
#include "runner/failure_report.h"
#include "runner/log_report.h"
#include "runner/options.h"
#include "runner/report_formats.h"
#include "runner/run_accounting.h"
#include "runner/shuffle.h"
#include "runner/test_thread.h"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

std::size_t worker_count(const RunOptions& options) {
  return options.test_threads ? *options.test_threads : default_thread_count();
}

[[noreturn]] void exit_with_failure() {
  flush_standard_output();
  std::fflush(stderr);
  // Abandoned test threads may still run, so static destructors must not.
  std::_Exit(failure_exit_status);
}

void write_to_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_to_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The console forms show warnings inline on standard output, as given. A machine-readable report
// with a warning glued to its first line no longer parses, so for those a warning goes to standard
// error as a line of its own.
void write_warnings(const std::vector<std::string>& warnings, const ReportFormat& format) {
  for (const std::string& warning : warnings) {
    if (format.machine_readable()) {
      write_to_stderr(warning + "\n");
    } else {
      write_to_stdout(warning);
    }
  }
}

// The registry entry of the options' format; options that did not come through parse_options may
// name none, which is the runner's own fault.
const ReportFormat& chosen_format(const RunOptions& options) {
  const ReportFormat* format = find_report_format(options.format);
  if (format == nullptr) runtime_failure("no report format is registered as \"" + options.format + "\"");
  return *format;
}

// A test that calls exit() would otherwise end the process with the test's own status, 0 included,
// and a run whose tests did not all finish would pass. While a run is in progress exit() ends it with
// the failure status instead.
std::atomic<bool> run_in_progress{false};

void end_run_cut_short_by_exit() {
  if (!run_in_progress.load()) return;
  flush_standard_output();
  write_to_stderr("error: the process was ended by a call to exit while tests were running\n");
  std::_Exit(failure_exit_status);
}

class ExitDuringRunGuard {
 public:
  ExitDuringRunGuard() {
    static const bool registered = std::atexit(end_run_cut_short_by_exit) == 0;
    if (registered) run_in_progress.store(true);
  }
  ExitDuringRunGuard(const ExitDuringRunGuard&) = delete;
  ExitDuringRunGuard& operator=(const ExitDuringRunGuard&) = delete;
  ~ExitDuringRunGuard() { run_in_progress.store(false); }
};

[[noreturn]] void report_io_error_and_exit(const std::error_code& error) {
  flush_standard_output();
  write_to_stderr("error: io error when listing tests: " + platform::describe(error) + "\n");
  exit_with_failure();
}

}  // namespace

std::error_code execute_listing(const RunOptions& options, TestTable tests, ReportFormatter& formatter) {
  ListingSummary listing;
  ReportSinks report(formatter);
  if (auto error = report.open_log(options)) return error;
  if (auto error = report.on_listing_start()) return error;
  for (const TestDescriptor* test : select_tests(options, tests).tests) {
    ListedKind kind = is_benchmark(*test) ? ListedKind::Benchmark : ListedKind::Test;
    if (auto error = report.on_test_listed(*test, kind)) return error;
    (kind == ListedKind::Benchmark ? listing.benchmarks : listing.tests) += 1;
    if (test->ignore) ++listing.ignored;
  }
  return report.on_listing_finish(listing);
}

IoResult<bool> execute_run(const RunOptions& options, TestTable tests, ReportFormatter& formatter,
                           const DispatchSettings& settings) {
  RunSummary summary;
  summary.show_output = options.show_output;
  ReportSinks report(formatter);
  if (auto error = report.open_log(options)) return {false, error};
  auto start = Clock::now();

  std::size_t table_size = tests.size();
  // Lives until the dispatch is over: the run lists point into it.
  TestSelection selection = select_tests(options, tests);
  std::vector<QueuedTest> test_list;
  std::vector<QueuedTest> bench_list;
  test_list.reserve(selection.tests.size());
  for (std::size_t position = 0; position < selection.tests.size(); ++position) {
    bool measured = is_benchmark(*selection.tests[position]) && options.run_benchmarks;
    NamePadding padding = measured ? NamePadding::PadOnRight : NamePadding::None;
    if (selection.tests[position]->padding != padding) selection.adjust(position).padding = padding;
    (measured ? bench_list : test_list).push_back(QueuedTest{position, selection.tests[position]});
  }
  std::optional<std::uint64_t> seed = shuffle_seed_for(options);
  if (seed) shuffle_tests(test_list, *seed, [](const QueuedTest& queued) { return *queued.descriptor; });

  RunAccounting accounting(report, summary);
  std::size_t selected = test_list.size() + bench_list.size();
  accounting.filtered_out(table_size - selected);
  if (auto error = accounting.run_start(selected, seed)) return {false, error};

  if (auto error = dispatch(options, settings, accounting, std::move(test_list), std::move(bench_list))) {
    return {false, error};
  }
  summary.run_duration = std::chrono::duration_cast<Duration>(Clock::now() - start);
  return report.on_run_finish(summary);
}

IoResult<bool> run_console(const RunOptions& options, TestTable tests) {
  DispatchSettings settings;
  settings.workers = worker_count(options);
  settings.stack_size = test_stack_size(&read_environment);
  std::vector<std::string> arguments = platform::process_arguments();
  if (!arguments.empty()) settings.program_path = arguments.front();
  ReportSetup report =
      open_run_report(chosen_format(options), {options, benchmark_name_width(tests), settings.workers > 1});
  return execute_run(options, tests, *report.formatter, settings);
}

void run_with_args(const std::vector<std::string>& args, TestTable tests, std::optional<EntryOptions> entry_options) {
  adopt_main_thread();
  platform::hold_closed_standard_streams();
  platform::watch_termination_signals();
  platform::ignore_broken_pipe_signal();
  platform::restore_default_child_signal();
  platform::use_binary_standard_streams();
  ParseOutcome parsed = parse_options(args, &platform::environment_variable);
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help:
      write_to_stdout(parsed.text);
      return;
    case ParseOutcome::Kind::Error:
      std::fflush(stdout);
      write_to_stderr("error: " + parsed.text + "\n");
      exit_with_failure();
    case ParseOutcome::Kind::RuntimeFailure:
      runtime_failure(parsed.text);
    case ParseOutcome::Kind::Run:
      break;
  }
  write_warnings(parsed.warnings, chosen_format(parsed.options));
  RunOptions options = std::move(parsed.options);
  if (entry_options) {
    options.show_output = entry_options->show_output;
    options.panic_abort = entry_options->panic_abort;
  }
  if (options.list) {
    ReportSetup report = open_listing_report(chosen_format(options));
    if (auto error = execute_listing(options, tests, *report.formatter)) report_io_error_and_exit(error);
    return;
  }
  std::optional<CapturedStandardStreams> streams;
  std::optional<AbortFlushHook> abort_hook;
  if (!options.no_capture) {
    streams.emplace();
    abort_hook.emplace();
  }
  ExitDuringRunGuard exit_guard;
  IoResult<bool> result = run_console(options, tests);
  // A run that did not pass may have abandoned tests that still write through the routed streams
  // (or call exit): the process ends with the routes and guards in place, never handing the real
  // streams back under them.
  if (result.error) report_io_error_and_exit(result.error);
  if (!result.value) exit_with_failure();
}

void run_static_tests(std::span<const TestDescriptor* const> table) {
  adopt_main_thread();
  for (const TestDescriptor* entry : table) {
    if (entry->test_fn.kind != TestFnKind::StaticTest && entry->test_fn.kind != TestFnKind::StaticBench) {
      runtime_failure("only static tests and benchmarks can be run by the static entry");
    }
  }
  run_with_args(platform::process_arguments(), table, std::nullopt);
}

}  // namespace runner
