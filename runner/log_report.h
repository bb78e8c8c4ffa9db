// The --logfile report: one plain line per result or listed entry, written beside the console's
// report from the same events.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "runner/records.h"
#include "runner/report_formatter.h"

namespace runner {

// Closes the log file it owns; writes go straight to the file, unbuffered.
struct LogFile {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
};

// Writes the log line for one result ("ok name <0.012s>\n"); unbuffered, each line flushed.
std::error_code write_log_result(LogFile& log, const TestDescriptor& descriptor, const TestOutcome& outcome,
                                 std::optional<Duration> duration = std::nullopt);
// Writes the log line for one listed entry ("test name\n").
std::error_code write_log_listed(LogFile& log, const TestDescriptor& descriptor, ListedKind kind);

// The log file as a report: it writes results and listed entries and ignores the other events.
class LogFileReport final : public ReportFormatter {
 public:
  explicit LogFileReport(LogFile log) : log_(std::move(log)) {}

  std::error_code on_test_listed(const TestDescriptor& descriptor, ListedKind kind) override {
    return write_log_listed(log_, descriptor, kind);
  }
  std::error_code on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                 std::optional<Duration> duration, std::string_view,
                                 const RunSummary&) override {
    return write_log_result(log_, descriptor, outcome, duration);
  }

 private:
  LogFile log_;
};

// The report of a run: the console's form, and the log file when --logfile names one. Each event
// reaches both; the first error ends it there.
class ReportSinks final : public ReportFormatter {
 public:
  explicit ReportSinks(ReportFormatter& console) : console_(console) {}

  // Creates the file --logfile names (nothing when there is none); the error when it cannot be created.
  std::error_code open_log(const RunOptions& options);

  std::error_code on_listing_start() override { return console_.on_listing_start(); }
  std::error_code on_test_listed(const TestDescriptor& descriptor, ListedKind kind) override;
  std::error_code on_listing_finish(const ListingSummary& summary) override {
    return console_.on_listing_finish(summary);
  }
  std::error_code on_run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
    return console_.on_run_start(count, seed);
  }
  std::error_code on_test_start(const TestDescriptor& descriptor) override {
    return console_.on_test_start(descriptor);
  }
  std::error_code on_test_slow(const TestDescriptor& descriptor) override { return console_.on_test_slow(descriptor); }
  std::error_code on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                 std::optional<Duration> duration, std::string_view captured_output,
                                 const RunSummary& summary) override;
  IoResult<bool> on_run_finish(const RunSummary& summary) override { return console_.on_run_finish(summary); }

 private:
  ReportFormatter& console_;
  std::optional<LogFileReport> log_;
};

}  // namespace runner
