// The interface every report format implements; operations are listed in the order they fire.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "runner/output_stream.h"
#include "runner/records.h"

namespace runner {

enum class ListedKind { Test, Benchmark };  // printed as "test" / "benchmark"

class ReportFormatter {
 public:
  virtual ~ReportFormatter() = default;
  // A listing begins (--list).
  virtual std::error_code on_listing_start() = 0;
  // One selected entry is listed.
  virtual std::error_code on_test_listed(const TestDescriptor& descriptor, ListedKind kind) = 0;
  // The listing ends, with its counters.
  virtual std::error_code on_listing_finish(const ListingSummary& summary) = 0;
  // A run begins: how many tests will run and the shuffle seed, if any.
  virtual std::error_code on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) = 0;
  // A test is launched.
  virtual std::error_code on_test_start(const TestDescriptor& descriptor) = 0;
  // A test has been running for over 60 seconds (several workers only).
  virtual std::error_code on_test_slow(const TestDescriptor& descriptor) = 0;
  // A test's result arrived; `summary` is as it was before this result is counted.
  virtual std::error_code on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                         std::optional<Duration> duration, std::string_view captured_output,
                                         const RunSummary& summary) = 0;
  // The run ended; value is true exactly when summary.failed is 0.
  virtual IoResult<bool> on_run_finish(const RunSummary& summary) = 0;
};

}  // namespace runner
