// The interface every report format implements; operations are listed in the order they fire. Each
// has an empty default, so a format overrides only the events it writes; every override is marked
// `override` (the runner builds with -Wsuggest-override), so a changed signature fails the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "runner/output_stream.h"
#include "runner/records.h"

namespace runner {

enum class ListedKind { Test, Benchmark };  // named by listed_kind_word (report_words.h)

class ReportFormatter {
 public:
  virtual ~ReportFormatter() = default;
  // A listing begins (--list).
  virtual std::error_code on_listing_start() { return {}; }
  // One selected entry is listed.
  virtual std::error_code on_test_listed(const TestDescriptor&, ListedKind) { return {}; }
  // The listing ends, with its counters.
  virtual std::error_code on_listing_finish(const ListingSummary&) { return {}; }
  // A run begins: how many tests will run and the shuffle seed, if any.
  virtual std::error_code on_run_start(std::size_t, std::optional<std::uint64_t>) { return {}; }
  // A test is launched.
  virtual std::error_code on_test_start(const TestDescriptor&) { return {}; }
  // A test has been running for over 60 seconds (several workers only).
  virtual std::error_code on_test_slow(const TestDescriptor&) { return {}; }
  // A test's result arrived; `summary` is as it was before this result is counted.
  virtual std::error_code on_test_result(const TestDescriptor&, const TestOutcome&, std::optional<Duration>,
                                         std::string_view /*captured_output*/, const RunSummary& /*summary*/) {
    return {};
  }
  // The run ended; value is true exactly when summary.failed is 0.
  virtual IoResult<bool> on_run_finish(const RunSummary& summary) { return {summary.failed == 0, {}}; }
};

// A report as a format builds it: the formatter, and the colour terminal it writes to (when one was
// opened), owned for as long as the formatter writes.
struct ReportSetup {
  std::unique_ptr<ColorTerminal> terminal;
  std::unique_ptr<ReportFormatter> formatter;
};

// What a format's factory is given for a run.
struct RunReportRequest {
  const RunOptions& options;
  std::size_t name_width = 0;  // the width measured benchmarks' names are padded to
  bool concurrent = false;     // several workers: results arrive in any order
};

}  // namespace runner
