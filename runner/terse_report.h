// The terse report (-q): one character per test, 87 to a line with a progress mark, streamed as
// events arrive; its listing is one line per entry without the counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>
#include <memory>

#include "runner/console_text.h"
#include "runner/report_formatter.h"

namespace runner {

class TerseReport final : public ReportFormatter {
 public:
  TerseReport(ReportStream stream, bool use_color, std::size_t name_width, bool concurrent);

  // Its factory, for a run and for a listing alike.
  static std::unique_ptr<ReportFormatter> create(const ReportTarget& target);

  std::error_code on_test_listed(const TestDescriptor& descriptor, ListedKind kind) override;
  std::error_code on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  std::error_code on_test_start(const TestDescriptor& descriptor) override;
  std::error_code on_test_slow(const TestDescriptor& descriptor) override;
  std::error_code on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                 std::optional<Duration> duration, std::string_view captured_output,
                                 const RunSummary& summary) override;
  IoResult<bool> on_run_finish(const RunSummary& summary) override;

 private:
  std::error_code write_short_result(std::string_view mark, unsigned color);
  std::error_code write_progress_mark();
  std::error_code write_failure_line(const TestDescriptor& descriptor);
  std::error_code write_benchmark_line(const TestDescriptor& descriptor, const OutcomeText& text,
                                       const BenchSummary& bench);

  ReportStream stream_;
  bool use_color_;
  std::size_t name_width_;
  bool concurrent_;
  std::size_t results_written_ = 0;
  std::size_t column_ = 0;
  std::size_t total_ = 0;
};

}  // namespace runner
