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
  // Whether this format writes listings with its own listing operations. A format that has no
  // listing of its own declares this false, and its listings are written by the default format.
  static constexpr bool lists_itself = true;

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

// What the runner asks of a run's report.
struct RunReportRequest {
  const RunOptions& options;
  std::size_t name_width = 0;  // the width measured benchmarks' names are padded to
  bool concurrent = false;     // several workers: results arrive in any order
};

// What a format's factory is handed: where it writes and how, as the registry decided it from the
// format's readers and the request. A format never opens a stream of its own.
struct ReportTarget {
  ReportStream stream;
  bool use_color = false;      // only ever true for a format for people
  std::size_t name_width = 0;  // 0 for a listing
  bool concurrent = false;
  std::optional<TimingOptions> timing;

  // A listing's target: never coloured, nothing padded, serial, untimed.
  static ReportTarget listing(ReportStream stream) { return {stream, false, 0, false, std::nullopt}; }
};

}  // namespace runner
