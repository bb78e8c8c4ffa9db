#include "runner/dispatcher.h"

#include <atomic>
#include <cassert>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/process.h"
#include "runner/abandonment.h"
#include "runner/failure_report.h"
#include "runner/judging.h"
#include "runner/result_channel.h"
#include "runner/strategies.h"
#include "runner/test_thread.h"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

RunEntry entry_of(const QueuedTest& queued) { return RunEntry{queued.id, *queued.descriptor}; }

// The result a test thread owes the dispatcher, which waits for exactly one per test: a thread that
// exits in the middle of its test still pays it, with a failed result, as the thread ends.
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

// Where a test thread keeps the result it owes until it pays. glibc ends a thread (pthread_exit)
// by unwinding its stack, so there the debt waits on the stack and its destructor still runs; a
// thread_local with a destructor would cost every test thread a registration at start and a call
// at exit. Elsewhere (winpthreads jumps over the stack) the debt is a thread_local.
#if defined(__GLIBC__)
using ResultDebt = OwedResult;
#else
thread_local std::optional<OwedResult> owed_result;

class ResultDebt {
 public:
  ResultDebt(std::shared_ptr<ResultChannel> channel, ResultChannel::Slot slot, const RunEntry& entry,
             std::shared_ptr<CaptureBuffer> output) noexcept {
    owed_result.emplace(std::move(channel), std::move(slot), entry, std::move(output));
  }
  ResultDebt(const ResultDebt&) = delete;
  ResultDebt& operator=(const ResultDebt&) = delete;
  ~ResultDebt() { owed_result.reset(); }

  void pay(FinishedTest finished) noexcept { owed_result->pay(std::move(finished)); }
};
#endif

class Dispatcher {
 public:
  Dispatcher(const RunOptions& options, const DispatchSettings& settings, RunAccounting& accounting)
      : options_(options), settings_(settings), accounting_(accounting), channel_(std::make_shared<ResultChannel>()),
        strategy_(strategy_for(options, settings)) {
    force_ignore_ = !options.run_tests;
  }

  std::error_code run(std::vector<QueuedTest> tests, std::vector<QueuedTest> benchmarks) {
    std::error_code error = settings_.workers <= 1 ? run_one_at_a_time(std::move(tests))
                                                   : run_concurrently(std::move(tests));
    if (error || stopped_) return error;
    for (const QueuedTest& queued : benchmarks) {
      RunEntry benchmark = entry_of(queued);
      if (auto start_error = accounting_.test_start(benchmark.descriptor)) return start_error;
      FinishedTest finished =
          benchmark.descriptor.ignore ? ignored(benchmark) : measure_benchmark(benchmark, *strategy_);
      if (auto finish_error = accounting_.test_finished(std::move(finished))) return finish_error;
    }
    return {};
  }

 private:
  // Shared by every test thread, read only: a thread may outlive the dispatch (an abandoned test).
  static std::shared_ptr<const StrategySettings> strategy_for(const RunOptions& options,
                                                              const DispatchSettings& settings) {
    auto strategy = std::make_shared<StrategySettings>();
    strategy->no_capture = options.no_capture;
    strategy->timing = options.timing;
    strategy->child_process = options.panic_abort && !options.force_run_in_process;
    strategy->run_benchmarks = options.run_benchmarks;
    strategy->program_path = settings.program_path;
    strategy->clean_streams = std::make_shared<const StandardStreamStates>();
    return strategy;
  }

  static FinishedTest ignored(const RunEntry& entry) {
    return FinishedTest{entry.id, entry.descriptor, TestOutcome::ignored(), std::nullopt, {}};
  }

  // A launched test: its thread (absent when none was needed or none could be had), the flag that
  // tells it the run gave up on it, and its captured output.
  // The flag and the output share one allocation: both live exactly as long as the test's thread
  // and the dispatcher need either.
  struct RunningTest {
    std::optional<TestThread> thread;
    AbandonFlag abandoned;
    std::shared_ptr<CaptureBuffer> output;
  };

  struct TestSharedState {
    std::atomic<bool> abandoned{false};
    CaptureBuffer output;
  };

  static RunningTest running_test() {
    auto shared = std::make_shared<TestSharedState>();
    return RunningTest{std::nullopt, AbandonFlag(shared, &shared->abandoned),
                       std::shared_ptr<CaptureBuffer>(shared, &shared->output)};
  }

  RunningTest launch(const QueuedTest& queued) {
    RunEntry entry = entry_of(queued);
    RunningTest running = running_test();
    if (force_ignore_ || entry.descriptor.ignore) {
      ResultChannel::Slot slot = ResultChannel::reserve();
      channel_->send(slot, ignored(entry));
      return running;
    }
    std::function<void()> work = [entry, strategy = strategy_, channel = channel_, abandoned = running.abandoned,
                                  output = running.output, slot = ResultChannel::reserve()]() mutable {
      AbandonFlagScope abandon_scope(abandoned);
      ResultDebt debt(channel, std::move(slot), entry, output);
      debt.pay(run_or_break_down(entry, *strategy, output));
    };
    auto [thread, error] = TestThread::start(std::string(entry.descriptor.name), std::move(work), settings_.stack_size);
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
      // A test thread pays its result before it ends, so after the join the result is waiting:
      // the dispatcher wakes once per test, for the thread's end, as a plain join would.
      if (running.thread) running.thread->join();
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
  std::shared_ptr<const StrategySettings> strategy_;
  bool force_ignore_ = false;
  bool stopped_ = false;
};

}  // namespace

std::error_code dispatch(const RunOptions& options, const DispatchSettings& settings, RunAccounting& accounting,
                         std::vector<QueuedTest> tests, std::vector<QueuedTest> benchmarks) {
  Dispatcher dispatcher(options, settings, accounting);
  return dispatcher.run(std::move(tests), std::move(benchmarks));
}

}  // namespace runner
