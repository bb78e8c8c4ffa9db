#include "runner/failure_report.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runner/capture.h"
#include "runner/output_stream.h"
#include "runner/settings.h"
#include "runner/test_thread.h"

namespace runner {

namespace {

std::atomic<bool> note_written{false};

// The report plus, for the first one in the process only, the backtrace note.
std::string report_with_note(std::string_view text, std::string_view file, unsigned line, unsigned column) {
  std::string report =
      format_failure_report(current_thread_name(), current_thread_id(), file, line, column, text);
  if (!note_written.exchange(true)) report += backtrace_note(backtrace_requested(&read_environment));
  return report;
}

}  // namespace

std::string format_failure_report(std::string_view thread_name, std::uint64_t thread_id, std::string_view file,
                                  unsigned line, unsigned column, std::string_view text) {
  std::string report = "\nthread '";
  report += thread_name;
  report += "' (";
  report += std::to_string(thread_id);
  report += ") panicked at ";
  report += file;
  report += ':';
  report += std::to_string(line);
  report += ':';
  report += std::to_string(column);
  report += ":\n";
  report += text;
  report += '\n';
  return report;
}

std::string backtrace_note(bool requested) {
  // Backtraces would need a newer standard library than the ones we build with.
  if (requested) return "note: backtraces are not available in this build\n";
  return "note: set `RUNNER_BACKTRACE=1` to display a backtrace\n";
}

void write_failure_report(std::string_view text, std::string_view file, unsigned line, unsigned column) {
  // One write, so a report is never split by another thread's output.
  write_test_error_output(report_with_note(text, file, line, column));
}

void runtime_failure(std::string_view text, std::source_location where) {
  std::string report = report_with_note(text, where.file_name(), where.line(), where.column());
  flush_standard_output();
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // Test threads may still run; static destructors must not race them.
  std::_Exit(failure_exit_status);
}

}  // namespace runner
