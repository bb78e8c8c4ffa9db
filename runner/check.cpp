/*
 * Turns a failed check into two effects in a fixed order: a failure report for the current thread,
 * then a TestFailure that unwinds the test. The other functions only build the text and end in
 * fail().
 */
#include "runner/check.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "runner/capture.h"
#include "runner/failure_report.h"

namespace runner {

void fail(std::string text, std::source_location where) {
  // Must come before the throw, which moves the text away into the exception.
  write_failure_report(text, where.file_name(), where.line(), where.column());
  throw TestFailure(std::move(text));
}

void fail_unexpected_error(std::string_view description, std::source_location where) {
  std::string text(unexpected_error_text);
  text += ": ";
  text += description;
  fail(std::move(text), where);
}

void fail_missing_value(std::source_location where) { fail(std::string(missing_value_text), where); }

void check(bool condition, std::string_view message, std::source_location where) {
  if (!condition) fail(std::string(message), where);
}

void check_that(bool condition, std::string_view condition_text, std::source_location where) {
  if (!condition) fail("assertion failed: " + std::string(condition_text), where);
}

namespace detail {
// Left 3, right 4 and no message give the sentence, then "  left: 3" and " right: 4" with the
// colons aligned.
std::string equality_failure(std::string_view message, const std::string& left, const std::string& right) {
  std::string text = "assertion `left == right` failed";
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  text += "\n  left: ";
  text += left;
  text += "\n right: ";
  text += right;
  return text;
}
}  // namespace detail

}  // namespace runner
