#include "runner/strategies.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <source_location>

#include "runner/bencher.h"
#include "runner/check.h"
#include "runner/child_process.h"
#include "runner/failure_report.h"
#include "runner/judging.h"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

std::string exception_type_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status == 0 && demangled) return demangled.get();
  return type->name()[0] != '\0' ? type->name() : "unknown";
}

// Runs `body` and turns however it ended into a panic payload; failures that carry no report of
// their own get one here, so the captured output always says where and why. (A thread exit unwinds
// with no exception object behind the handler's reference: that is how the unwinder works, so the
// sanitizer's null-reference check is off for the functions that let it through, and they are kept
// out of line so that the check stays off where their handlers end up.)
__attribute__((no_sanitize("null"), noinline)) std::optional<Panic> catch_panic(
    const std::function<TestResult()>& body) {
  auto here = std::source_location::current();
  try {
    TestResult result = body();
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

TestResult call_body(const TestDescriptor& descriptor) {
  if (descriptor.test_fn.kind == TestFnKind::StaticBench) {
    Bencher once(Bencher::Mode::RunOnce);
    return descriptor.test_fn.bench(once);
  }
  return descriptor.test_fn.test();
}

FinishedTest run_in_process(const RunEntry& entry, const StrategySettings& settings,
                            const std::shared_ptr<CaptureBuffer>& buffer) {
  std::optional<Panic> panic;
  std::optional<Duration> duration;
  {
    StreamStateScope clean_streams(*settings.clean_streams);
    ScopedCapture capture(settings.no_capture ? nullptr : buffer);
    auto start = Clock::now();
    panic = catch_panic([&] { return call_body(entry.descriptor); });
    if (settings.timing) duration = std::chrono::duration_cast<Duration>(Clock::now() - start);
  }
  TestOutcome outcome = judge_outcome(entry.descriptor, panic, settings.timing, duration);
  return FinishedTest{entry.id, entry.descriptor, std::move(outcome), duration, buffer->take()};
}

}  // namespace

FinishedTest broken_down(const RunEntry& entry, CaptureBuffer& buffer, const char* note) noexcept {
  FinishedTest finished{entry.id, entry.descriptor, TestOutcome::failed(), std::nullopt, buffer.take()};
  if (note == nullptr) return finished;
  try {
    finished.outcome = TestOutcome::failed_with_message(note);
  } catch (...) {
    // Out of memory: plain failed.
  }
  return finished;
}

FinishedTest measure_benchmark(const RunEntry& entry, const StrategySettings& settings) {
  auto buffer = std::make_shared<CaptureBuffer>();
  Bencher bencher(Bencher::Mode::Measure);
  std::optional<Panic> panic;
  {
    ScopedCapture capture(settings.no_capture ? nullptr : buffer);
    panic = catch_panic([&] { return entry.descriptor.test_fn.bench(bencher); });
  }
  TestOutcome outcome = judge_outcome(entry.descriptor, panic, std::nullopt, std::nullopt);
  if (outcome.kind == TestOutcome::Kind::Passed) {
    outcome = TestOutcome::benchmarked(bencher.summary().value_or(BenchSummary{}));
  }
  return FinishedTest{entry.id, entry.descriptor, std::move(outcome), std::nullopt, buffer->contents()};
}

__attribute__((no_sanitize("null"), noinline)) FinishedTest run_or_break_down(
    const RunEntry& entry, const StrategySettings& settings, const std::shared_ptr<CaptureBuffer>& output) {
  try {
    return settings.child_process ? run_in_child(entry, settings) : run_in_process(entry, settings, output);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return broken_down(entry, *output);
  }
}

}  // namespace runner
