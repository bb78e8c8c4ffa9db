/*
 * Writes a run as a JUnit-style XML document that occupies a single line. The suite's opening tag
 * carries the totals, which are known only when the run is over, so results are stored as they
 * arrive and turned into elements at the end. on_run_start writes the XML declaration,
 * on_test_result only queues, and on_run_finish drains the queue between the suite's tags and adds
 * the closing line feed. Names, messages and captured output go through the XML escaping helpers
 * first, which keeps the markup well formed and raw line feeds out of the fragments.
 */
#include "runner/junit_report.h"

#include <cassert>
#include <memory>

#include "runner/escaping.h"
#include "runner/report_figures.h"
#include "runner/report_words.h"

namespace runner {
namespace {

// The word standing for the test program's top-level module when a unit test's name has no path.
constexpr std::string_view top_level_class_name = "root";
// The spaces belong to the separator, so a plain hyphen inside a path or a word does not split the
// name.
constexpr std::string_view documentation_separator = " - ";

// The two name attributes of a testcase element, still unescaped; testcase_start escapes them.
struct JunitNames {
  std::string class_name;
  std::string test_name;
};

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view white_space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(white_space);
  if (first == std::string_view::npos) return {};
  // Some other character exists at this point, so find_last_not_of cannot fail. For " a b " first
  // is 1 and last is 3, giving length 3 and the text "a b".
  return text.substr(first, text.find_last_not_of(white_space) - first + 1);
}

// Splits a test name by its kind into class and test, so that report readers can group the cases.
JunitNames junit_names(std::string_view name, TestKind kind) {
  switch (kind) {
    case TestKind::Unit: {
      // The last separator counts: "a::b::c" gives class "a::b" and test "c", while a bare "c"
      // goes under "root".
      const auto last_separator = name.rfind("::");
      if (last_separator == std::string_view::npos) return {std::string(top_level_class_name), std::string(name)};
      return {std::string(name.substr(0, last_separator)), std::string(name.substr(last_separator + 2))};
    }
    case TestKind::Integration: return {"integration", std::string(name)};
    case TestKind::Documentation: {
      const auto separator = name.find(documentation_separator);
      // The second search starts after the first separator. "x - y" splits into "x" and "y"; "x -
      // y - z" has a second separator and stays whole.
      const bool splits_in_two = separator != std::string_view::npos &&
          name.find(documentation_separator, separator + documentation_separator.size()) == std::string_view::npos;
      // A name that does not split into exactly two parts keeps itself whole under a generic class.
      if (!splits_in_two) return {"documentation", std::string(trim_white_space(name))};
      return {std::string(trim_white_space(name.substr(0, separator))),
              std::string(trim_white_space(name.substr(separator + documentation_separator.size())))};
    }
    case TestKind::Unknown: break;
  }
  return {"unknown", std::string(name)};
}

// Leaves the tag open after the time attribute: the caller adds "/>" or ">" with content and an
// end tag. `time` is inserted unescaped, so it must be a plain number text.
std::string testcase_start(std::string_view class_prefix, const JunitNames& names, std::string_view time) {
  return "<testcase classname=\"" + xml_attribute_escape(std::string(class_prefix) + names.class_name) +
         "\" name=\"" + xml_attribute_escape(names.test_name) + "\" time=\"" + std::string(time) + "\"";
}

// The order matters: cdata_wrap expects text already cleaned by xml_safe_text. It also replaces
// line feeds, which emit_fragment does not accept.
std::string system_out(std::string_view captured_output) {
  return "<system-out>" + cdata_wrap(xml_safe_text(captured_output)) + "</system-out>";
}

std::string optional_system_out(std::string_view captured_output) {
  return captured_output.empty() ? std::string() : system_out(captured_output);
}

// A failure's element: a time-limit failure is of type "timeout" and carries no output; any other
// is of type "assert", with its message when it has one.
std::string failure_element(const OutcomeText& text, std::string_view captured_output) {
  // A non-empty reason marks the time-limit case and is tested first, so any message or output is
  // left out.
  if (!text.reason.empty()) return "<failure type=\"timeout\"/>";
  const std::string message =
      text.message ? " message=\"" + xml_attribute_escape(std::string(*text.message)) + "\"" : std::string();
  return "<failure" + message + " type=\"assert\"/>" + optional_system_out(captured_output);
}

// The element of one stored result; empty for an ignored test, which only the skipped count shows.
std::string testcase_element(const TestDescriptor& descriptor, const TestOutcome& outcome, Duration duration,
                             std::string_view captured_output, bool show_output) {
  const JunitNames names = junit_names(descriptor.name, descriptor.test_kind);
  const std::string time = seconds_real_text(duration);
  const OutcomeText text = outcome_text(descriptor, outcome);
  switch (text.verdict) {
    case Verdict::Ignored: return {};
    case Verdict::Ok:
      // Output of a passed test needs show_output; a failed test below shows its output without
      // it.
      if (show_output && !captured_output.empty()) {
        return testcase_start("", names, time) + ">" + system_out(captured_output) + "</testcase>";
      }
      return testcase_start("", names, time) + "/>";
    case Verdict::Failed:
      return testcase_start("", names, time) + ">" + failure_element(text, captured_output) + "</testcase>";
    case Verdict::Bench:
      // The time is the benchmark's own sum, not the measured duration, and the prefix sets its
      // class apart, as in "benchmark::root".
      return testcase_start("benchmark::", names, real_text(outcome.bench.sum)) + " />";
  }
  return {};
}

}  // namespace

std::unique_ptr<ReportFormatter> JunitReport::create(const ReportTarget& target) {
  return std::make_unique<JunitReport>(target.stream.out);
}

std::error_code JunitReport::emit_fragment(std::string_view fragment) {
  // The whole document is one line: only the final line feed, written by on_run_finish, may end it.
  assert(fragment.find('\n') == std::string_view::npos);
  return out_.write(fragment);
}

std::error_code JunitReport::on_run_start(std::size_t, std::optional<std::uint64_t>) {
  if (auto error = emit_fragment("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) return error;
  return out_.flush();
}

std::error_code JunitReport::on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                            std::optional<Duration> duration, std::string_view captured_output,
                                            const RunSummary&) {
  // The captured text is copied into a string because it is used long after this call. A missing
  // duration counts as zero, as the time attribute is always written.
  stored_.push_back({descriptor, outcome, duration.value_or(Duration::zero()), std::string(captured_output)});
  return {};
}

IoResult<bool> JunitReport::on_run_finish(const RunSummary& summary) {
  const bool success = summary.failed == 0;
  const std::string suite_start = "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
      std::to_string(summary.failed) + "\" tests=\"" + std::to_string(summary.total) + "\" skipped=\"" +
      std::to_string(summary.ignored) + "\" >";
  if (auto error = emit_fragment(suite_start)) return {success, error};
  // Elements come out in the order the results arrived. Each entry is dropped once its element is
  // built, so memory shrinks while the document is written.
  while (!stored_.empty()) {
    const StoredResult& entry = stored_.front();
    const std::string element = testcase_element(entry.descriptor, entry.outcome, entry.duration,
                                                 entry.captured_output, summary.show_output);
    // `entry` refers into the queue and is invalid from here on; `element` owns its text and stays
    // usable.
    stored_.pop_front();
    if (element.empty()) continue;
    if (auto error = emit_fragment(element)) return {success, error};
  }
  if (auto error = emit_fragment("<system-out/><system-err/></testsuite></testsuites>")) return {success, error};
  // Written directly, because emit_fragment asserts that its text holds no line feed.
  if (auto error = out_.write("\n")) return {success, error};
  return {success, out_.flush()};
}

}  // namespace runner
