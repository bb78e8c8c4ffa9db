#include "runner/execution.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/termination.h"
#include "platform/thread.h"
#include "runner/abandonment.h"
#include "runner/bencher.h"
#include "runner/capture.h"
#include "runner/check.h"
#include "runner/console_report.h"
#include "runner/failure_report.h"
#include "runner/options.h"
#include "runner/formatter_factory.h"
#include "runner/shuffle.h"
#include "runner/test_thread.h"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int failure_status = 101;
constexpr std::int32_t child_success_status = 50;
constexpr std::int32_t fast_fail_status = static_cast<std::int32_t>(0xC0000409u);
constexpr const char* child_test_setting = "RUNNER_CHILD_TEST";
constexpr const char* child_bench_setting = "RUNNER_CHILD_BENCH";

// ---- results channel -------------------------------------------------------------------------

// Many test threads send, the dispatcher alone receives; unbounded, so a sender never waits.
class ResultChannel {
 public:
  // Room for one result, taken before the test starts: the dispatcher waits for exactly one result
  // per test, so sending it must not fail for want of memory once the test has run.
  using Slot = std::list<FinishedTest>;
  static Slot reserve() { return Slot(1); }

  // Moves the slot's room into the queue, leaving `slot` empty.
  void send(Slot& slot, FinishedTest finished) noexcept {
    slot.front() = std::move(finished);
    {
      std::lock_guard lock(mutex_);
      queue_.splice(queue_.end(), slot);
    }
    ready_.notify_one();
  }

  FinishedTest receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    return pop();
  }

  // Waits until a result arrives or `deadline` passes, whichever is first.
  std::optional<FinishedTest> receive_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return std::nullopt;
    return pop();
  }

 private:
  FinishedTest pop() {
    FinishedTest finished = std::move(queue_.front());
    queue_.pop_front();
    return finished;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  Slot queue_;
};

// ---- running one test ------------------------------------------------------------------------

struct RunEntry {
  std::size_t id = 0;
  TestDescriptor descriptor;
};

// A test waiting in the run list: its descriptor stays in the selected tests, which outlive the
// dispatch, so a large table is not held twice; a test's thread gets its own RunEntry copy.
struct QueuedTest {
  std::size_t id = 0;
  const TestDescriptor* descriptor = nullptr;

  RunEntry entry() const { return RunEntry{id, *descriptor}; }
};

// What every test thread needs to know about the run; copied into each thread.
struct StrategySettings {
  bool no_capture = false;
  std::optional<TimingOptions> timing;
  bool child_process = false;
  bool run_benchmarks = false;
  std::string program_path;
  std::shared_ptr<const StandardStreamStates> clean_streams;  // as they were when the run started
};

std::string exception_type_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status == 0 && demangled) return demangled.get();
  return type->name()[0] != '\0' ? type->name() : "unknown";
}

TestResult call_body(const TestDescriptor& descriptor) {
  if (descriptor.test_fn.kind == TestFnKind::StaticBench) {
    Bencher once(Bencher::Mode::RunOnce);
    return descriptor.test_fn.bench(once);
  }
  return descriptor.test_fn.test();
}

// Runs the body and turns however it ended into a panic payload; failures that carry no report of
// their own get one here, so the captured output always says where and why. (A thread exit unwinds
// with no exception object behind the handler's reference: that is how the unwinder works, so the
// sanitizer's null-reference check is off for the functions that let it through, and they are kept
// out of line so that the check stays off where their handlers end up.)
__attribute__((no_sanitize("null"), noinline)) std::optional<Panic> call_catching(const TestDescriptor& descriptor) {
  auto here = std::source_location::current();
  try {
    TestResult result = call_body(descriptor);
    if (!result) return std::nullopt;
    write_failure_report(*result, here.file_name(), here.line(), here.column());
    return Panic{true, std::move(*result)};
  } catch (const TestFailure& failure) {
    return Panic{true, failure.text()};
  } catch (const std::exception& error) {
    write_failure_report(error.what(), here.file_name(), here.line(), here.column());
    return Panic{true, error.what()};
  } catch (const abi::__forced_unwind&) {
    throw;  // a thread exit unwinds the thread and must go on (swallowing it aborts the process)
  } catch (...) {
    std::string type = exception_type_name();
    write_failure_report("a failure value of type `" + type + "`", here.file_name(), here.line(), here.column());
    return Panic{false, type};
  }
}

FinishedTest run_in_process(const RunEntry& entry, const StrategySettings& settings,
                            const std::shared_ptr<CaptureBuffer>& buffer) {
  std::optional<Panic> panic;
  std::optional<Duration> duration;
  {
    StreamStateScope clean_streams(*settings.clean_streams);
    ScopedCapture capture(settings.no_capture ? nullptr : buffer);
    auto start = Clock::now();
    panic = call_catching(entry.descriptor);
    if (settings.timing) duration = std::chrono::duration_cast<Duration>(Clock::now() - start);
  }
  TestOutcome outcome = judge_outcome(entry.descriptor, panic, settings.timing, duration);
  return FinishedTest{entry.id, entry.descriptor, std::move(outcome), duration, buffer->take()};
}

FinishedTest run_in_child(const RunEntry& entry, const StrategySettings& settings) {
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
  if (settings.timing) duration = std::chrono::duration_cast<Duration>(Clock::now() - start);
  if (wait_error) {
    std::string output = "Failed to wait for " + settings.program_path +
                         " as child for test: " + platform::describe(wait_error);
    return FinishedTest{entry.id, entry.descriptor, TestOutcome::failed(), duration, std::move(output)};
  }
  std::string output = std::move(result.stdout_bytes);
  if (!output.empty() && output.back() != '\n') output += '\n';
  output += "---- " + std::string(entry.descriptor.name) + " stderr ----\n";
  output += result.stderr_bytes;

  TestOutcome outcome = apply_time_limit(child_outcome(result.exit_code), entry.descriptor.test_kind,
                                         settings.timing, duration);
  return FinishedTest{entry.id, entry.descriptor, std::move(outcome), duration, std::move(output)};
}

FinishedTest run_strategy(const RunEntry& entry, const StrategySettings& settings,
                          const std::shared_ptr<CaptureBuffer>& buffer) {
  return settings.child_process ? run_in_child(entry, settings) : run_in_process(entry, settings, buffer);
}

// The result of a test whose run broke down (its thread exited, or running it threw): failed, with
// whatever it printed and the note when there is one. Allocates nothing but the note.
FinishedTest broken_down(const RunEntry& entry, CaptureBuffer& buffer, const char* note = nullptr) noexcept {
  FinishedTest finished{entry.id, entry.descriptor, TestOutcome::failed(), std::nullopt, buffer.take()};
  if (note == nullptr) return finished;
  try {
    finished.outcome = TestOutcome::failed_with_message(note);
  } catch (...) {
    // Out of memory: plain failed.
  }
  return finished;
}

__attribute__((no_sanitize("null"), noinline)) FinishedTest measure_benchmark(const RunEntry& entry,
                                                                    const StrategySettings& settings) {
  auto buffer = std::make_shared<CaptureBuffer>();
  Bencher bencher(Bencher::Mode::Measure);
  std::optional<Panic> panic;
  {
    ScopedCapture capture(settings.no_capture ? nullptr : buffer);
    auto here = std::source_location::current();
    try {
      if (TestResult result = entry.descriptor.test_fn.bench(bencher)) {
        write_failure_report(*result, here.file_name(), here.line(), here.column());
        panic = Panic{true, std::move(*result)};
      }
    } catch (const TestFailure& failure) {
      panic = Panic{true, failure.text()};
    } catch (const std::exception& error) {
      write_failure_report(error.what(), here.file_name(), here.line(), here.column());
      panic = Panic{true, error.what()};
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      panic = Panic{false, exception_type_name()};
    }
  }
  TestOutcome outcome = judge_outcome(entry.descriptor, panic, std::nullopt, std::nullopt);
  if (outcome.kind == TestOutcome::Kind::Passed) {
    outcome = TestOutcome::benchmarked(bencher.summary().value_or(BenchSummary{}));
  }
  return FinishedTest{entry.id, entry.descriptor, std::move(outcome), std::nullopt, buffer->contents()};
}

// The result a test thread owes the dispatcher, which waits for exactly one per test. It lives in a
// thread_local, so that a thread that exits in the middle of its test still pays it, with a failed
// result, as the thread ends: on glibc a thread exit unwinds the stack, but winpthreads jumps over it.
class OwedResult {
 public:
  OwedResult(std::shared_ptr<ResultChannel> channel, ResultChannel::Slot slot, const RunEntry& entry,
             std::shared_ptr<CaptureBuffer> output) noexcept
      : channel_(std::move(channel)), slot_(std::move(slot)), entry_(entry), output_(std::move(output)) {}
  OwedResult(const OwedResult&) = delete;
  OwedResult& operator=(const OwedResult&) = delete;
  ~OwedResult() {
    if (slot_.empty()) return;
    channel_->send(slot_, broken_down(entry_, *output_, "the test's thread exited before the test returned"));
  }

  void pay(FinishedTest finished) noexcept { channel_->send(slot_, std::move(finished)); }

 private:
  std::shared_ptr<ResultChannel> channel_;
  ResultChannel::Slot slot_;
  RunEntry entry_;
  std::shared_ptr<CaptureBuffer> output_;
};

thread_local std::optional<OwedResult> owed_result;

// Whatever goes wrong, the test still has one result; a thread exit goes on unwinding.
__attribute__((no_sanitize("null"), noinline)) FinishedTest run_or_break_down(const RunEntry& entry,
                                                                    const StrategySettings& settings,
                                                                    const std::shared_ptr<CaptureBuffer>& output) {
  try {
    return run_strategy(entry, settings, output);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return broken_down(entry, *output);
  }
}

// ---- accounting ------------------------------------------------------------------------------

class RunAccounting {
 public:
  RunAccounting(ReportFormatter& formatter, RunSummary& summary) : formatter_(formatter), summary_(summary) {}

  std::error_code filtered_out(std::size_t count) {
    summary_.filtered_out = count;
    return {};
  }
  std::error_code run_start(std::size_t count, std::optional<std::uint64_t> seed) {
    summary_.total = count;
    return formatter_.on_run_start(count, seed);
  }
  std::error_code test_start(const TestDescriptor& descriptor) { return formatter_.on_test_start(descriptor); }
  std::error_code test_slow(const TestDescriptor& descriptor) { return formatter_.on_test_slow(descriptor); }

  std::error_code test_finished(FinishedTest finished) {
    if (summary_.log.file) {
      if (auto error = write_log_result(summary_.log, finished.descriptor, finished.outcome, finished.duration)) {
        return error;
      }
    }
    if (auto error = formatter_.on_test_result(finished.descriptor, finished.outcome, finished.duration,
                                               finished.captured_output, summary_)) {
      return error;
    }
    count(std::move(finished));
    return {};
  }

 private:
  void count(FinishedTest finished) {
    DescribedOutput entry{finished.descriptor, std::move(finished.captured_output)};
    switch (finished.outcome.kind) {
      case TestOutcome::Kind::Passed:
        ++summary_.passed;
        // Only --show-output reads the successes; kept otherwise, they cost a descriptor and an
        // output per passed test for the whole run.
        if (summary_.options.show_output) summary_.successes.push_back(std::move(entry));
        break;
      case TestOutcome::Kind::Ignored:
        ++summary_.ignored;
        summary_.ignores.push_back(std::move(entry));
        break;
      case TestOutcome::Kind::Benchmarked:
        ++summary_.measured;
        summary_.metrics.push_back(Metric{std::string(finished.descriptor.name), finished.outcome.bench.median,
                                          finished.outcome.bench.deviation});
        break;
      case TestOutcome::Kind::Failed:
        ++summary_.failed;
        summary_.failures.push_back(std::move(entry));
        break;
      case TestOutcome::Kind::FailedWithMessage:
        ++summary_.failed;
        entry.output += "note: " + finished.outcome.message;
        summary_.failures.push_back(std::move(entry));
        break;
      case TestOutcome::Kind::TimeLimitExceeded:
        ++summary_.failed;
        summary_.time_failures.push_back(std::move(entry));
        break;
    }
  }

  ReportFormatter& formatter_;
  RunSummary& summary_;
};

// ---- dispatch --------------------------------------------------------------------------------

class Dispatcher {
 public:
  Dispatcher(const RunOptions& options, const DispatchSettings& settings, RunAccounting& accounting)
      : options_(options), settings_(settings), accounting_(accounting), channel_(std::make_shared<ResultChannel>()) {
    strategy_.no_capture = options.no_capture;
    strategy_.timing = options.timing;
    strategy_.child_process = options.panic_abort && !options.force_run_in_process;
    strategy_.run_benchmarks = options.run_benchmarks;
    strategy_.program_path = settings.program_path;
    strategy_.clean_streams = std::make_shared<const StandardStreamStates>();
    force_ignore_ = !options.run_tests;
  }

  std::error_code run(std::vector<QueuedTest> tests, std::vector<QueuedTest> benchmarks) {
    std::error_code error = settings_.workers <= 1 ? run_one_at_a_time(std::move(tests))
                                                   : run_concurrently(std::move(tests));
    if (error || stopped_) return error;
    for (const QueuedTest& queued : benchmarks) {
      RunEntry benchmark = queued.entry();
      if (auto start_error = accounting_.test_start(benchmark.descriptor)) return start_error;
      FinishedTest finished =
          benchmark.descriptor.ignore ? ignored(benchmark) : measure_benchmark(benchmark, strategy_);
      if (auto finish_error = accounting_.test_finished(std::move(finished))) return finish_error;
    }
    return {};
  }

 private:
  static FinishedTest ignored(const RunEntry& entry) {
    return FinishedTest{entry.id, entry.descriptor, TestOutcome::ignored(), std::nullopt, {}};
  }

  // A launched test: its thread (absent when none was needed or none could be had), the flag that
  // tells it the run gave up on it, and its captured output.
  struct RunningTest {
    std::optional<TestThread> thread;
    AbandonFlag abandoned = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<CaptureBuffer> output = std::make_shared<CaptureBuffer>();
  };

  RunningTest launch(const QueuedTest& queued) {
    RunEntry entry = queued.entry();
    RunningTest running;
    if (force_ignore_ || entry.descriptor.ignore) {
      ResultChannel::Slot slot = ResultChannel::reserve();
      channel_->send(slot, ignored(entry));
      return running;
    }
    auto work = [entry, strategy = strategy_, channel = channel_, abandoned = running.abandoned,
                 output = running.output, slot = ResultChannel::reserve()]() mutable {
      AbandonFlagScope abandon_scope(abandoned);
      owed_result.emplace(channel, std::move(slot), entry, output);
      owed_result->pay(run_or_break_down(entry, strategy, output));
      owed_result.reset();
    };
    auto [thread, error] = TestThread::start(std::string(entry.descriptor.name), work, settings_.stack_size);
    if (error == std::errc::resource_unavailable_try_again) {
      // Out of threads: the test still runs, on the dispatcher.
      work();
      return running;
    }
    if (error) runtime_failure("failed to spawn thread to run test: " + platform::describe(error));
    running.thread.emplace(std::move(*thread));
    return running;
  }

  std::error_code finish(FinishedTest finished, std::optional<TestThread>& thread) {
    if (thread) finished.outcome = outcome_after_join(std::move(finished.outcome), thread->join());
    bool failure = finished.outcome.is_failure();
    if (auto error = accounting_.test_finished(std::move(finished))) return error;
    if (failure && options_.fail_fast) stopped_ = true;
    return {};
  }

  std::error_code run_one_at_a_time(std::vector<QueuedTest> tests) {
    for (const QueuedTest& queued : tests) {
      if (auto error = accounting_.test_start(*queued.descriptor)) return error;
      RunningTest running = launch(queued);
      FinishedTest finished = channel_->receive();
      if (auto error = finish(std::move(finished), running.thread)) return error;
      if (stopped_) return {};
    }
    return {};
  }

  struct Deadline {
    std::size_t id;
    const TestDescriptor* descriptor;  // into the selected tests, which outlive the dispatch
    Clock::time_point when;
  };

  std::error_code run_concurrently(std::vector<QueuedTest> tests) {
    std::map<std::size_t, RunningTest> pending;
    std::deque<Deadline> deadlines;  // launch order, so the earliest deadline is always in front
    std::size_t next = 0;
    while (next < tests.size() || !pending.empty()) {
      while (pending.size() < settings_.workers && next < tests.size()) {
        const QueuedTest& queued = tests[next++];
        auto deadline = Clock::now() + settings_.slow_after;
        if (auto error = accounting_.test_start(*queued.descriptor)) return abandon(pending, error);
        pending.emplace(queued.id, launch(queued));
        deadlines.push_back(Deadline{queued.id, queued.descriptor, deadline});
      }
      std::optional<FinishedTest> finished;
      while (!finished) {
        if (deadlines.empty()) {
          finished = channel_->receive();
          break;
        }
        finished = channel_->receive_until(deadlines.front().when);
        auto now = Clock::now();
        while (!deadlines.empty() && deadlines.front().when <= now) {
          Deadline due = std::move(deadlines.front());
          deadlines.pop_front();
          if (!pending.contains(due.id)) continue;
          if (auto error = accounting_.test_slow(*due.descriptor)) return abandon(pending, error);
        }
      }
      auto found = pending.find(finished->id);
      assert(found != pending.end() && "a result arrived for a test that is not running");
      std::optional<TestThread> thread = std::move(found->second.thread);
      pending.erase(found);
      // A finished test at the front can never be slow: dropping it now keeps the queue as long as
      // the oldest running test makes it, not a minute's worth of results.
      while (!deadlines.empty() && !pending.contains(deadlines.front().id)) deadlines.pop_front();
      if (auto error = finish(std::move(*finished), thread)) return abandon(pending, error);
      if (stopped_) return abandon(pending, {});
    }
    return {};
  }

  // Tells the tests still running that the run gave up on them, so that they end what they started,
  // and gives them a bounded time to end; the rest are left running. Their output is dropped and
  // their results are never reported.
  std::error_code abandon(std::map<std::size_t, RunningTest>& pending, std::error_code error) {
    for (auto& [id, running] : pending) {
      running.abandoned->store(true, std::memory_order_release);
      running.output->discard();
    }
    const auto deadline = Clock::now() + settings_.abandon_grace;
    while (!pending.empty()) {
      std::optional<FinishedTest> finished = channel_->receive_until(deadline);
      if (!finished) break;
      auto found = pending.find(finished->id);
      if (found == pending.end()) continue;
      if (found->second.thread) found->second.thread->join();
      pending.erase(found);
    }
    for (auto& [id, running] : pending) {
      if (running.thread) running.thread->detach();
    }
    return error;
  }

  const RunOptions& options_;
  const DispatchSettings& settings_;
  RunAccounting& accounting_;
  std::shared_ptr<ResultChannel> channel_;
  StrategySettings strategy_;
  bool force_ignore_ = false;
  bool stopped_ = false;
};

// ---- selection helpers -----------------------------------------------------------------------

bool name_matches(std::string_view name, std::string_view text, bool exact) {
  return exact ? name == text : name.find(text) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& texts, bool exact) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return name_matches(name, text, exact); });
}

bool is_benchmark(const TestDescriptor& descriptor) { return descriptor.test_fn.kind == TestFnKind::StaticBench; }

std::optional<std::string> read_environment(const char* name) { return platform::environment_variable(name); }

std::optional<std::size_t> parse_positive_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::error_code open_log_file(const RunOptions& options, LogFile& log) {
  if (!options.log_file) return {};
  auto [file, error] = platform::create_binary_file(*options.log_file);
  if (error) return error;
  std::setvbuf(file, nullptr, _IONBF, 0);
  log.file.reset(file);
  return {};
}

std::size_t worker_count(const RunOptions& options) {
  return options.test_threads ? *options.test_threads : default_thread_count();
}

[[noreturn]] void exit_with_failure() {
  std::fflush(stdout);
  std::fflush(stderr);
  // Abandoned test threads may still run, so static destructors must not.
  std::_Exit(failure_status);
}

void write_to_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_to_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The console forms show warnings inline on standard output, as given. A JSON stream or JUnit document
// with a warning glued to its first line no longer parses, so for those forms a warning goes to
// standard error as a line of its own.
void write_warnings(const std::vector<std::string>& warnings, OutputFormat format) {
  const bool machine_readable = format == OutputFormat::Json || format == OutputFormat::Junit;
  for (const std::string& warning : warnings) {
    if (machine_readable) {
      write_to_stderr(warning + "\n");
    } else {
      write_to_stdout(warning);
    }
  }
}

// A test that calls exit() would otherwise end the process with the test's own status, 0 included,
// and a run whose tests did not all finish would pass. While a run is in progress exit() ends it with
// the failure status instead.
std::atomic<bool> run_in_progress{false};

void end_run_cut_short_by_exit() {
  if (!run_in_progress.load()) return;
  std::fflush(stdout);
  write_to_stderr("error: the process was ended by a call to exit while tests were running\n");
  std::_Exit(failure_status);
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
  std::fflush(stdout);
  write_to_stderr("error: io error when listing tests: " + platform::describe(error) + "\n");
  exit_with_failure();
}

}  // namespace

// ---- public ----------------------------------------------------------------------------------

std::size_t default_thread_count() { return default_thread_count(&read_environment); }

std::size_t test_stack_size(EnvReader env) {
  const std::optional<std::string> value = env(min_stack_setting);
  const std::optional<std::size_t> size =
      test_thread_stack_size(value ? std::optional<std::string_view>(*value) : std::nullopt);
  if (!size) runtime_failure(std::string(min_stack_setting) + " is `" + *value + "`, should be a stack size in bytes.");
  return *size;
}

std::size_t default_thread_count(EnvReader env) {
  if (std::optional<std::string> value = env(test_threads_setting)) {
    std::optional<std::size_t> count = parse_positive_count(*value);
    if (!count) {
      runtime_failure(std::string(test_threads_setting) + " is `" + *value + "`, should be a positive integer.");
    }
    return *count;
  }
  return platform::available_parallelism().value_or(1);
}

std::vector<TestDescriptor> select_tests(const RunOptions& options, std::vector<TestDescriptor> tests) {
  std::erase_if(tests, [&](const TestDescriptor& test) {
    if (!options.filters.empty() && !matches_any(test.name, options.filters, options.exact)) return true;
    if (!options.skip.empty() && matches_any(test.name, options.skip, options.exact)) return true;
    if (options.exclude_should_panic && test.should_panic.mode != ShouldPanicMode::No) return true;
    if (options.ignored_mode == IgnoredMode::Only && !test.ignore) return true;
    return false;
  });
  if (options.ignored_mode != IgnoredMode::No) {
    for (TestDescriptor& test : tests) test.ignore = false;
  }
  return tests;
}

std::size_t benchmark_name_width(const std::vector<TestDescriptor>& tests) {
  std::size_t width = 0;
  for (const TestDescriptor& test : tests) {
    if (is_benchmark(test)) width = std::max(width, test.name.size());
  }
  return width;
}

std::optional<std::uint64_t> shuffle_seed_for(const RunOptions& options) {
  if (options.shuffle_seed) return options.shuffle_seed;
  if (!options.shuffle) return std::nullopt;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) runtime_failure("Failed to get system time");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

std::string quoted_escaped(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          quoted += "\\u00";
          quoted += hex[byte >> 4];
          quoted += hex[byte & 0xF];
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

TestOutcome judge_outcome(const TestDescriptor& descriptor, const std::optional<Panic>& panic,
                          const std::optional<TimingOptions>& timing, std::optional<Duration> duration) {
  const ShouldPanic& expected = descriptor.should_panic;
  if (expected.mode == ShouldPanicMode::No) {
    if (panic) return TestOutcome::failed();
  } else if (!panic) {
    std::string text = "test did not panic as expected";
    if (!descriptor.source_path.empty()) {
      text += " at " + std::string(descriptor.source_path) + ":" + std::to_string(descriptor.start_line) + ":" +
              std::to_string(descriptor.start_col);
    }
    return TestOutcome::failed_with_message(std::move(text));
  } else if (expected.mode == ShouldPanicMode::YesWithMessage) {
    if (!panic->is_text) {
      return TestOutcome::failed_with_message("expected panic with string value,\n found non-string value: `" +
                                              panic->value + "`\n     expected substring: " +
                                              quoted_escaped(expected.expected));
    }
    if (panic->value.find(expected.expected) == std::string::npos) {
      return TestOutcome::failed_with_message("panic did not contain expected string\n      panic message: " +
                                              quoted_escaped(panic->value) +
                                              "\n expected substring: " + quoted_escaped(expected.expected));
    }
  }
  return apply_time_limit(TestOutcome::passed(), descriptor.test_kind, timing, duration);
}

TestOutcome apply_time_limit(TestOutcome outcome, TestKind kind, const std::optional<TimingOptions>& timing,
                             std::optional<Duration> duration) {
  if (outcome.kind == TestOutcome::Kind::Passed && timing && duration && timing->error_on_excess &&
      *duration >= timing->for_kind(kind).critical) {
    return TestOutcome::time_limit_exceeded();
  }
  return outcome;
}

TestOutcome outcome_after_join(TestOutcome sent, bool thread_panicked) {
  if (thread_panicked && sent.kind == TestOutcome::Kind::Passed) {
    return TestOutcome::failed_with_message("panicked after reporting success");
  }
  return sent;
}

TestOutcome child_outcome(std::optional<std::int32_t> exit_code) {
  // A child killed by a signal ended the way an aborting failure ends on this platform.
  if (!exit_code || *exit_code == fast_fail_status) return TestOutcome::failed();
  if (*exit_code == child_success_status) return TestOutcome::passed();
  return TestOutcome::failed_with_message("got unexpected return code " + std::to_string(*exit_code));
}

std::error_code execute_listing(const RunOptions& options, const std::vector<TestDescriptor>& tests,
                                ReportFormatter& formatter) {
  ListingSummary listing;
  LogFile log;
  if (auto error = open_log_file(options, log)) return error;
  if (log.file) listing.log = &log;
  if (auto error = formatter.on_listing_start()) return error;
  for (const TestDescriptor& test : select_tests(options, tests)) {
    ListedKind kind = is_benchmark(test) ? ListedKind::Benchmark : ListedKind::Test;
    if (auto error = formatter.on_test_listed(test, kind)) return error;
    if (log.file) {
      if (auto error = write_log_listed(log, test, kind)) return error;
    }
    (kind == ListedKind::Benchmark ? listing.benchmarks : listing.tests) += 1;
    if (test.ignore) ++listing.ignored;
  }
  return formatter.on_listing_finish(listing);
}

IoResult<bool> execute_run(const RunOptions& options, std::vector<TestDescriptor> tests, ReportFormatter& formatter,
                           const DispatchSettings& settings) {
  RunSummary summary;
  summary.options = options;
  if (auto error = open_log_file(options, summary.log)) return {false, error};
  auto start = Clock::now();

  std::size_t table_size = tests.size();
  // Lives until the dispatch is over: the run lists point into it.
  std::vector<TestDescriptor> selected_tests = select_tests(options, std::move(tests));
  std::vector<QueuedTest> test_list;
  std::vector<QueuedTest> bench_list;
  test_list.reserve(selected_tests.size());
  std::size_t next_id = 0;
  for (TestDescriptor& descriptor : selected_tests) {
    bool measured = is_benchmark(descriptor) && options.run_benchmarks;
    descriptor.padding = measured ? NamePadding::PadOnRight : NamePadding::None;
    (measured ? bench_list : test_list).push_back(QueuedTest{next_id++, &descriptor});
  }
  std::optional<std::uint64_t> seed = shuffle_seed_for(options);
  if (seed) shuffle_tests(test_list, *seed, [](const QueuedTest& queued) { return *queued.descriptor; });

  RunAccounting accounting(formatter, summary);
  std::size_t selected = test_list.size() + bench_list.size();
  accounting.filtered_out(table_size - selected);
  if (auto error = accounting.run_start(selected, seed)) return {false, error};

  Dispatcher dispatcher(options, settings, accounting);
  if (auto error = dispatcher.run(std::move(test_list), std::move(bench_list))) return {false, error};
  summary.run_duration = std::chrono::duration_cast<Duration>(Clock::now() - start);
  return formatter.on_run_finish(summary);
}

IoResult<bool> run_console(const RunOptions& options, std::vector<TestDescriptor> tests) {
  DispatchSettings settings;
  settings.workers = worker_count(options);
  settings.stack_size = test_stack_size(&read_environment);
  std::vector<std::string> arguments = platform::process_arguments();
  if (!arguments.empty()) settings.program_path = arguments.front();
  ReportSetup report = make_run_report(options, benchmark_name_width(tests), settings.workers > 1);
  return execute_run(options, std::move(tests), *report.formatter, settings);
}

void run_with_args(const std::vector<std::string>& args, std::vector<TestDescriptor> tests,
                   std::optional<EntryOptions> entry_options) {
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
  write_warnings(parsed.warnings, parsed.options.format);
  RunOptions options = std::move(parsed.options);
  if (entry_options) {
    options.show_output = entry_options->show_output;
    options.panic_abort = entry_options->panic_abort;
  }
  if (options.list) {
    ReportSetup report = make_listing_report(options);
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
  IoResult<bool> result = run_console(options, std::move(tests));
  // A run that did not pass may have abandoned tests that still write through the routed streams
  // (or call exit): the process ends with the routes and guards in place, never handing the real
  // streams back under them.
  if (result.error) report_io_error_and_exit(result.error);
  if (!result.value) exit_with_failure();
}

void run_static_tests(std::span<const TestDescriptor* const> table) {
  adopt_main_thread();
  std::vector<TestDescriptor> tests;
  tests.reserve(table.size());
  for (const TestDescriptor* entry : table) {
    if (entry->test_fn.kind != TestFnKind::StaticTest && entry->test_fn.kind != TestFnKind::StaticBench) {
      runtime_failure("only static tests and benchmarks can be run by the static entry");
    }
    tests.push_back(*entry);
  }
  run_with_args(platform::process_arguments(), std::move(tests), std::nullopt);
}

}  // namespace runner
