// The machine-readable report formats: a stream of one-line JSON events, and one JUnit XML document.
// Neither uses colour; both read `show_output` from the summary.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "runner/report_formatter.h"

namespace runner {

// Streams: one JSON event per operation, one line each, written as the operation happens. Keeps no state.
class JsonReport final : public ReportFormatter {
 public:
  explicit JsonReport(OutputStream& out) : out_(out) {}

  std::error_code on_listing_start() override;
  std::error_code on_test_listed(const TestDescriptor& descriptor, ListedKind kind) override;
  std::error_code on_listing_finish(const ListingSummary& summary) override;
  std::error_code on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  std::error_code on_test_start(const TestDescriptor& descriptor) override;
  std::error_code on_test_slow(const TestDescriptor& descriptor) override;
  std::error_code on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                 std::optional<Duration> duration, std::string_view captured_output,
                                 const RunSummary& summary) override;
  IoResult<bool> on_run_finish(const RunSummary& summary) override;

 private:
  // Writes one event (which must end with its only line feed) in one write, then flushes.
  std::error_code emit_event(std::string_view event);

  OutputStream& out_;
  std::thread::id owner_ = std::this_thread::get_id();  // the dispatching thread, the only caller
};

// Collects: writes the XML declaration at run start, stores results, and writes the rest of the
// one-line document at run end. Listings with this format use the pretty listing, so the listing
// operations write nothing.
class JunitReport final : public ReportFormatter {
 public:
  explicit JunitReport(OutputStream& out) : out_(out) {}

  std::error_code on_listing_start() override;
  std::error_code on_test_listed(const TestDescriptor& descriptor, ListedKind kind) override;
  std::error_code on_listing_finish(const ListingSummary& summary) override;
  std::error_code on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  std::error_code on_test_start(const TestDescriptor& descriptor) override;
  std::error_code on_test_slow(const TestDescriptor& descriptor) override;
  std::error_code on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                 std::optional<Duration> duration, std::string_view captured_output,
                                 const RunSummary& summary) override;
  // Writes the document's body and its single line feed; `stored` is emptied as it is written.
  IoResult<bool> on_run_finish(const RunSummary& summary) override;

 private:
  struct StoredResult {
    TestDescriptor descriptor;
    TestOutcome outcome;
    Duration duration{};  // zero when none was measured
    std::string captured_output;
  };

  // Writes one piece of the document, which must hold no line feed.
  std::error_code emit_fragment(std::string_view fragment);

  OutputStream& out_;
  std::deque<StoredResult> stored_;
  std::thread::id owner_ = std::this_thread::get_id();  // the dispatching thread, the only caller
};

}  // namespace runner
