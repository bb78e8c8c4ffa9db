// The two human-readable report formats (pretty: a line per test; terse: a character per test),
// their listings and the colour decision for the console.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "runner/output_stream.h"
#include "runner/records.h"
#include "runner/report_figures.h"
#include "runner/report_formatter.h"

namespace runner {

// Palette numbers of the four colours the console reports use.
inline constexpr unsigned color_red = 1;
inline constexpr unsigned color_green = 2;
inline constexpr unsigned color_yellow = 3;
inline constexpr unsigned color_cyan = 6;

// Colour is on for Always, off for Never; Auto colours only when capture is on and stdout is a terminal.
bool color_enabled(ColorChoice choice, bool no_capture);

// One line per test; streams as events arrive.
class PrettyReport final : public ReportFormatter {
 public:
  PrettyReport(ReportStream stream, bool use_color, std::size_t name_width, bool concurrent,
               std::optional<TimingOptions> timing);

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
  std::error_code write_outcome(const TestDescriptor& descriptor, const TestOutcome& outcome);
  std::error_code write_duration(const TestDescriptor& descriptor, Duration duration);
  void assert_dispatching_thread() const;

  ReportStream stream_;
  bool use_color_;
  std::size_t name_width_;
  bool concurrent_;
  std::optional<TimingOptions> timing_;
  std::thread::id owner_ = std::this_thread::get_id();
};

// One character per test, 87 to a line with a progress mark; streams as events arrive.
class TerseReport final : public ReportFormatter {
 public:
  TerseReport(ReportStream stream, bool use_color, std::size_t name_width, bool concurrent);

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
  std::error_code write_short_result(std::string_view mark, unsigned color);
  std::error_code write_progress_mark();
  std::error_code write_failure_line(const TestDescriptor& descriptor);
  void assert_dispatching_thread() const;

  ReportStream stream_;
  bool use_color_;
  std::size_t name_width_;
  bool concurrent_;
  std::size_t results_written_ = 0;
  std::size_t column_ = 0;
  std::size_t total_ = 0;
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace runner
