// The JSON report (experimental, machine-readable): one event object per line, streamed as each
// operation happens; it lists as events too. No colour; reads `show_output` from the summary.
#pragma once

#include <string_view>
#include <system_error>
#include <memory>

#include "runner/report_formatter.h"

namespace runner {

// Keeps no state.
class JsonReport final : public ReportFormatter {
 public:
  explicit JsonReport(OutputStream& out) : out_(out) {}

  // Its factory, for a run and for a listing alike.
  static std::unique_ptr<ReportFormatter> create(const ReportTarget& target);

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
};

}  // namespace runner
