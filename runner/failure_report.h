// The report a failing check leaves in its thread's standard error (captured for a test thread).
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace runner {

// "\nthread '<name>' (<id>) panicked at <file>:<line>:<column>:\n<text>\n".
std::string format_failure_report(std::string_view thread_name, std::uint64_t thread_id, std::string_view file,
                                  unsigned line, unsigned column, std::string_view text);

// The one-line note that follows the first report of the process: RUNNER_BACKTRACE off or on.
std::string backtrace_note(bool backtrace_requested);

// Writes the calling thread's report for `text` at the given position through the capture path; the
// first report of the process also carries the backtrace note.
void write_failure_report(std::string_view text, std::string_view file, unsigned line, unsigned column);

// The status a run ends with when a test failed or the runner could not go on, and a child
// test's when its test did not do what it should.
inline constexpr int failure_exit_status = 101;

// Reports a failure of the runner itself on the main thread to the real standard error and ends
// the process with status 101.
[[noreturn]] void runtime_failure(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace runner
