// The records the runner's components hand to each other: parsed options, outcomes, the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runner/test_descriptor.h"

namespace runner {

using Duration = std::chrono::nanoseconds;

enum class IgnoredMode { No, Yes, Only };
enum class ColorChoice { Auto, Always, Never };

struct DurationThresholds {
  Duration warn{};
  Duration critical{};
};

// Present exactly when --report-time or --ensure-time is given.
struct TimingOptions {
  DurationThresholds unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  DurationThresholds integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  DurationThresholds documentation{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  bool error_on_excess = false;

  // Thresholds for a test kind; unknown tests get 60 s / 120 s.
  DurationThresholds for_kind(TestKind kind) const;
};

struct RunOptions {
  bool list = false;
  std::vector<std::string> filters;
  bool exact = false;
  std::vector<std::string> skip;
  bool exclude_should_panic = false;
  IgnoredMode ignored_mode = IgnoredMode::No;
  bool run_tests = true;
  bool run_benchmarks = false;
  std::optional<std::filesystem::path> log_file;
  bool no_capture = false;
  ColorChoice color = ColorChoice::Auto;
  std::string format = "pretty";  // the name of a format in the registry (report_formats.h)
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  std::optional<std::size_t> test_threads;
  std::optional<TimingOptions> timing;
  bool show_output = false;
  bool panic_abort = false;
  bool force_run_in_process = false;
  bool fail_fast = false;
};

// What a non-static entry may pass in; both fields replace the RunOptions ones.
struct EntryOptions {
  bool show_output = false;
  bool panic_abort = false;
};

struct BenchSummary {
  double median = 0;     // nanoseconds per iteration
  double deviation = 0;  // max minus min, nanoseconds
  std::uint64_t mb_s = 0;  // throughput, 0 when unknown
  double sum = 0;        // sum of the samples, nanoseconds per iteration
};

struct TestOutcome {
  enum class Kind { Passed, Failed, FailedWithMessage, Ignored, Benchmarked, TimeLimitExceeded };
  Kind kind = Kind::Passed;
  std::string message;  // FailedWithMessage only
  BenchSummary bench;   // Benchmarked only

  static TestOutcome passed() { return {Kind::Passed, {}, {}}; }
  static TestOutcome failed() { return {Kind::Failed, {}, {}}; }
  static TestOutcome failed_with_message(std::string text) { return {Kind::FailedWithMessage, std::move(text), {}}; }
  static TestOutcome ignored() { return {Kind::Ignored, {}, {}}; }
  static TestOutcome benchmarked(BenchSummary summary) { return {Kind::Benchmarked, {}, summary}; }
  static TestOutcome time_limit_exceeded() { return {Kind::TimeLimitExceeded, {}, {}}; }

  // Failed, FailedWithMessage and TimeLimitExceeded count as failures (also for fail_fast).
  bool is_failure() const;
};

struct FinishedTest {
  std::size_t id = 0;
  TestDescriptor descriptor;
  TestOutcome outcome;
  std::optional<Duration> duration;
  std::string captured_output;
};

struct Metric {
  std::string name;
  double median = 0;
  double spread = 0;
};

struct DescribedOutput {
  TestDescriptor descriptor;
  std::string output;
};

struct RunSummary {
  std::size_t total = 0;
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
  std::optional<Duration> run_duration;
  std::vector<Metric> metrics;
  std::vector<DescribedOutput> failures;
  std::vector<DescribedOutput> successes;
  std::vector<DescribedOutput> ignores;
  std::vector<DescribedOutput> time_failures;
  bool show_output = false;  // the successes are kept (and shown) only with --show-output

  std::size_t results_seen() const { return passed + failed + ignored + measured; }
};

struct ListingSummary {
  std::size_t tests = 0;
  std::size_t benchmarks = 0;
  std::size_t ignored = 0;
};

namespace event {
struct FilteredOut { std::size_t count; };
struct RunStart { std::size_t count; std::optional<std::uint64_t> shuffle_seed; };
struct TestStart { TestDescriptor descriptor; };
struct TestSlow { TestDescriptor descriptor; };
struct TestFinished { FinishedTest finished; };
}  // namespace event
using RunEvent = std::variant<event::FilteredOut, event::RunStart, event::TestStart, event::TestSlow,
                              event::TestFinished>;

// Reads a setting by name; nullopt when absent or not valid UTF-8. Injected so tests need no real variables.
using EnvReader = std::optional<std::string> (*)(const char* name);

}  // namespace runner
