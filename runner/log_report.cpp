/*
 * Writes the plain-text log of a run and passes events on to both the log and the console report.
 * ReportSinks opens the log file if the options name one, and from then on hands results and
 * listed entries to it as well as to the console. Each log line is built whole and goes through
 * write_log_line, which reports a failed write as an error code.
 */
#include "runner/log_report.h"

#include <cassert>
#include <cerrno>
#include <string>

#include "platform/files.h"
#include "runner/report_figures.h"
#include "runner/report_words.h"

namespace runner {

namespace {

// "ok", "failed[: message]", "failed (time limit exceeded)", "ignored[: reason]", or a benchmark's figures.
std::string log_outcome_word(const TestDescriptor& descriptor, const TestOutcome& outcome) {
  const OutcomeText text = outcome_text(descriptor, outcome);
  // A benchmark's figures replace the outcome word entirely, so no reason or message is added to
  // them.
  if (text.verdict == Verdict::Bench) return format_bench_text(outcome.bench);
  std::string word(text.word);
  if (!text.reason.empty()) word += " (" + std::string(text.reason) + ")";
  if (text.message) word += ": " + std::string(*text.message);
  return word;
}

std::error_code errno_or_io_error() {
  // A stdio call can fail without setting errno; the generic I/O error then keeps the failure from
  // looking like success.
  return errno != 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
}

std::error_code write_log_line(LogFile& log, std::string_view line) {
  assert(log.file && "log lines are only written while a log file is open");
  if (!log.file) return std::make_error_code(std::errc::bad_file_descriptor);
  // Cleared so that a value left by an earlier call is not reported as the cause of this failure.
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), log.file.get()) != line.size()) return errno_or_io_error();
  if (std::fflush(log.file.get()) != 0) return errno_or_io_error();
  return {};
}

}  // namespace

std::error_code write_log_result(LogFile& log, const TestDescriptor& descriptor, const TestOutcome& outcome,
                                 std::optional<Duration> duration) {
  std::string line = log_outcome_word(descriptor, outcome) + " " + std::string(descriptor.name);
  // Without a measured duration the angle-bracketed part is left out, not written as zero.
  if (duration) line += " <" + format_test_duration(*duration) + ">";
  line += "\n";
  return write_log_line(log, line);
}

std::error_code write_log_listed(LogFile& log, const TestDescriptor& descriptor, ListedKind kind) {
  return write_log_line(log, std::string(listed_kind_word(kind)) + " " + std::string(descriptor.name) + "\n");
}

std::error_code ReportSinks::open_log(const RunOptions& options) {
  if (!options.log_file) return {};
  auto [file, error] = platform::create_binary_file(*options.log_file);
  if (error) return error;
  // Buffering must be set before any other operation on the stream.
  std::setvbuf(file, nullptr, _IONBF, 0);
  LogFile log;
  log.file.reset(file);
  // Until this point log_ is empty and events reach the console alone.
  log_.emplace(std::move(log));
  return {};
}

std::error_code ReportSinks::on_test_listed(const TestDescriptor& descriptor, ListedKind kind) {
  // Listing goes to the console first, so a console error leaves the entry out of the log.
  if (auto error = console_.on_test_listed(descriptor, kind)) return error;
  return log_ ? log_->on_test_listed(descriptor, kind) : std::error_code();
}

std::error_code ReportSinks::on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                            std::optional<Duration> duration, std::string_view captured_output,
                                            const RunSummary& summary) {
  if (log_) {
    // Results take the opposite order from listing: the log comes first, and its error keeps the
    // result from the console.
    if (auto error = log_->on_test_result(descriptor, outcome, duration, captured_output, summary)) return error;
  }
  return console_.on_test_result(descriptor, outcome, duration, captured_output, summary);
}

}  // namespace runner
