// The pretty report (the default): one line per test, streamed as events arrive; its listing is one
// line per entry and the counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>
#include <memory>

#include "runner/console_text.h"
#include "runner/report_formatter.h"

namespace runner {

class PrettyReport final : public ReportFormatter {
 public:
  PrettyReport(ReportStream stream, bool use_color, std::size_t name_width, bool concurrent,
               std::optional<TimingOptions> timing);

  // Its factory, for a run and for a listing alike.
  static std::unique_ptr<ReportFormatter> create(const ReportTarget& target);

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
  std::error_code write_outcome(const TestDescriptor& descriptor, const TestOutcome& outcome);
  std::error_code write_duration(const TestDescriptor& descriptor, Duration duration);

  ReportStream stream_;
  bool use_color_;
  std::size_t name_width_;
  bool concurrent_;
  std::optional<TimingOptions> timing_;
};

}  // namespace runner
