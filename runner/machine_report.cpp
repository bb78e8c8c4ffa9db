// Event texts are built by hand rather than with a JSON library: member order, the spaces inside
// the braces and the plain-notation reals are fixed to the byte.
#include "runner/machine_report.h"

#include <array>
#include <cassert>
#include <charconv>

#include "runner/escaping.h"

namespace runner {
namespace {

// Whole seconds and the remainder are converted apart, so long durations keep every nanosecond digit.
double to_seconds(Duration duration) {
  // The count is used unscaled, so Duration must tick in nanoseconds. For 1'500'000'000 the
  // quotient is 1 and the remainder 500'000'000, giving 1 + 0.5 = 1.5 seconds.
  constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
  const std::int64_t ns = duration.count();
  return static_cast<double>(ns / nanoseconds_per_second) +
         static_cast<double>(ns % nanoseconds_per_second) / 1e9;
}

// Fixed format without a precision is the shortest text that reads back as the same double, with no exponent.
std::string real_text(double value) {
  std::array<char, 512> buffer{};  // the largest finite double needs 309 digits
  // A very small double needs more room than the largest one, a little over 320 characters of
  // leading zeros and digits, which still fits. A whole value has no decimal point: 2.0 becomes
  // "2".
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

// A JSON string member value with its quotes; invalid UTF-8 is repaired so the event stays valid JSON.
std::string json_string(std::string_view bytes) { return "\"" + json_escape(to_valid_utf8(bytes)) + "\""; }

// The default covers a plain failure, a failure with a message and an exceeded time limit.
// Benchmarks do not get here, because on_test_result sends them as their own event first.
std::string_view result_event_word(TestOutcome::Kind kind) {
  switch (kind) {
    case TestOutcome::Kind::Passed: return "ok";
    case TestOutcome::Kind::Ignored: return "ignored";
    default: return "failed";
  }
}

std::string_view listed_kind_word(ListedKind kind) { return kind == ListedKind::Benchmark ? "benchmark" : "test"; }

// Output of a passed test is written only on request, that of any other outcome whenever there is
// some. Empty output leaves the member out altogether.
bool writes_output_member(const TestOutcome& outcome, std::string_view captured_output, bool show_output) {
  return !captured_output.empty() && (show_output || outcome.kind != TestOutcome::Kind::Passed);
}

std::string benchmark_event(const TestDescriptor& descriptor, const BenchSummary& bench) {
  std::string event = "{ \"type\": \"bench\", \"name\": " + json_string(descriptor.name) +
                      ", \"median\": " + real_text(bench.median) + ", \"deviation\": " + real_text(bench.deviation);
  // A throughput of zero means the member is omitted, so a reader must treat it as optional.
  if (bench.mb_s != 0) event += ", \"mib_per_second\": " + std::to_string(bench.mb_s);
  return event + " }\n";
}

// JUnit names. The word standing for the test program's top-level module when a unit test's name has no path.
constexpr std::string_view top_level_class_name = "root";
constexpr std::string_view documentation_separator = " - ";

struct JunitNames {
  std::string class_name;
  std::string test_name;
};

// Finding no other character covers both empty and all-blank text, and returning there keeps npos
// out of the length calculation below.
std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view white_space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(white_space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(white_space) - first + 1);
}

// The kind decides how a name is divided into class and test. Only unit and documentation names
// are split; the other kinds keep the whole name under a fixed class.
JunitNames junit_names(std::string_view name, TestKind kind) {
  switch (kind) {
    case TestKind::Unit: {
      const auto last_separator = name.rfind("::");
      if (last_separator == std::string_view::npos) return {std::string(top_level_class_name), std::string(name)};
      // The separator itself is dropped by skipping its two characters: in "a::b::c" it is found
      // at 4, so the class is "a::b" and the test starts at 6.
      return {std::string(name.substr(0, last_separator)), std::string(name.substr(last_separator + 2))};
    }
    case TestKind::Integration: return {"integration", std::string(name)};
    case TestKind::Documentation: {
      const auto separator = name.find(documentation_separator);
      // A second separator anywhere after the first makes the division ambiguous, so "x - y" is
      // split but "x - y - z" is not.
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

// Both names are escaped here, after the prefix is joined on, so callers pass them raw. The
// element's start tag is still unclosed on return.
std::string testcase_start(std::string_view class_prefix, const JunitNames& names, std::string_view time) {
  return "<testcase classname=\"" + xml_attribute_escape(std::string(class_prefix) + names.class_name) +
         "\" name=\"" + xml_attribute_escape(names.test_name) + "\" time=\"" + std::string(time) + "\"";
}

std::string system_out(std::string_view captured_output) {
  return "<system-out>" + cdata_wrap(xml_safe_text(captured_output)) + "</system-out>";
}

// A failed test without output gets no system-out element at all, rather than an empty one.
std::string optional_system_out(std::string_view captured_output) {
  return captured_output.empty() ? std::string() : system_out(captured_output);
}

// The element of one stored result; empty for an ignored test, which only the skipped count shows.
std::string testcase_element(const TestDescriptor& descriptor, const TestOutcome& outcome, Duration duration,
                             std::string_view captured_output, bool show_output) {
  const JunitNames names = junit_names(descriptor.name, descriptor.test_kind);
  const std::string time = real_text(to_seconds(duration));
  // An ignored test returns an empty string, which on_run_finish takes as nothing to write.
  switch (outcome.kind) {
    case TestOutcome::Kind::Ignored: return {};
    case TestOutcome::Kind::Passed:
      // A passed test has a body only when output was requested and exists; otherwise the element
      // closes itself.
      if (show_output && !captured_output.empty()) {
        return testcase_start("", names, time) + ">" + system_out(captured_output) + "</testcase>";
      }
      return testcase_start("", names, time) + "/>";
    case TestOutcome::Kind::Failed:
      return testcase_start("", names, time) + "><failure type=\"assert\"/>" + optional_system_out(captured_output) +
             "</testcase>";
    case TestOutcome::Kind::FailedWithMessage:
      return testcase_start("", names, time) + "><failure message=\"" + xml_attribute_escape(outcome.message) +
             "\" type=\"assert\"/>" + optional_system_out(captured_output) + "</testcase>";
    case TestOutcome::Kind::TimeLimitExceeded:
      // A time-limit failure leaves out the captured output, unlike the two failures above.
      return testcase_start("", names, time) + "><failure type=\"timeout\"/></testcase>";
    case TestOutcome::Kind::Benchmarked:
      // The time attribute takes the benchmark's sum as it stands; the `time` computed above from
      // the duration is not used here.
      return testcase_start("benchmark::", names, real_text(outcome.bench.sum)) + " />";
  }
  return {};
}

}  // namespace

// ---- JsonReport ----

std::error_code JsonReport::emit_event(std::string_view event) {
  assert(std::this_thread::get_id() == owner_ && "only the dispatching thread reports");
  // An event is exactly one line: the first line feed must also be the last character. The
  // emptiness test is needed because for an empty text both find() and size() - 1 give npos and
  // would compare equal. Names and output must therefore have their line feeds escaped by
  // json_string.
  assert(!event.empty() && event.find('\n') == event.size() - 1);
  if (auto error = out_.write(event)) return error;
  // Flushed per event, so a program reading the stream sees each one as it happens.
  return out_.flush();
}

std::error_code JsonReport::on_listing_start() {
  return emit_event("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
}

// Every member is present for each entry: a missing ignore message is written as an empty string
// here, whereas a result event omits it.
std::error_code JsonReport::on_test_listed(const TestDescriptor& descriptor, ListedKind kind) {
  const std::string event = "{ \"type\": \"" + std::string(listed_kind_word(kind)) +
      "\", \"event\": \"discovered\", \"name\": " + json_string(descriptor.name) +
      ", \"ignore\": " + (descriptor.ignore ? "true" : "false") +
      ", \"ignore_message\": " + json_string(descriptor.ignore_message.value_or("")) +
      ", \"source_path\": " + json_string(descriptor.source_path) +
      ", \"start_line\": " + std::to_string(descriptor.start_line) +
      ", \"start_col\": " + std::to_string(descriptor.start_col) +
      ", \"end_line\": " + std::to_string(descriptor.end_line) +
      ", \"end_col\": " + std::to_string(descriptor.end_col) + " }\n";
  return emit_event(event);
}

std::error_code JsonReport::on_listing_finish(const ListingSummary& summary) {
  // The total is tests plus benchmarks. Ignored entries are a separate figure and are not added: 3
  // tests and 2 benchmarks give 5 whatever the ignored count.
  const std::string event = "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": " +
      std::to_string(summary.tests) + ", \"benchmarks\": " + std::to_string(summary.benchmarks) +
      ", \"total\": " + std::to_string(summary.tests + summary.benchmarks) +
      ", \"ignored\": " + std::to_string(summary.ignored) + " }\n";
  return emit_event(event);
}

std::error_code JsonReport::on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  std::string event = "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": " + std::to_string(test_count);
  // The seed appears only in a shuffled run, so its absence tells a reader that no seed was given.
  if (shuffle_seed) event += ", \"shuffle_seed\": " + std::to_string(*shuffle_seed);
  return emit_event(event + " }\n");
}

std::error_code JsonReport::on_test_start(const TestDescriptor& descriptor) {
  return emit_event("{ \"type\": \"test\", \"event\": \"started\", \"name\": " + json_string(descriptor.name) + " }\n");
}

// This "timeout" event only marks a test as slow and is not its result. A test that broke its time
// limit is reported by on_test_result as "failed" with a reason.
std::error_code JsonReport::on_test_slow(const TestDescriptor& descriptor) {
  return emit_event("{ \"type\": \"test\", \"event\": \"timeout\", \"name\": " + json_string(descriptor.name) + " }\n");
}

std::error_code JsonReport::on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                           std::optional<Duration> duration, std::string_view captured_output,
                                           const RunSummary& summary) {
  // A benchmark has its own event type and returns here, so it carries no exec_time, stdout or
  // message.
  if (outcome.kind == TestOutcome::Kind::Benchmarked) return emit_event(benchmark_event(descriptor, outcome.bench));

  std::string event = "{ \"type\": \"test\", \"name\": " + json_string(descriptor.name) + ", \"event\": \"" +
                      std::string(result_event_word(outcome.kind)) + "\"";
  if (duration) event += ", \"exec_time\": " + real_text(to_seconds(*duration));
  if (writes_output_member(outcome, captured_output, summary.show_output)) {
    event += ", \"stdout\": " + json_string(captured_output);
  }
  // At most one of these members is added, after any stdout. A plain failure, a pass, or an
  // ignored test without a message gets none, so a failure with message "boom" ends in "message":
  // "boom" while a plain one stops at the earlier members.
  if (outcome.kind == TestOutcome::Kind::FailedWithMessage) {
    event += ", \"message\": " + json_string(outcome.message);
  } else if (outcome.kind == TestOutcome::Kind::TimeLimitExceeded) {
    event += ", \"reason\": \"time limit exceeded\"";
  } else if (outcome.kind == TestOutcome::Kind::Ignored && descriptor.ignore_message) {
    event += ", \"message\": " + json_string(*descriptor.ignore_message);
  }
  return emit_event(event + " }\n");
}

IoResult<bool> JsonReport::on_run_finish(const RunSummary& summary) {
  // Only failures decide success; ignored and filtered-out tests do not count against it.
  const bool success = summary.failed == 0;
  std::string event = "{ \"type\": \"suite\", \"event\": \"" + std::string(success ? "ok" : "failed") +
      "\", \"passed\": " + std::to_string(summary.passed) + ", \"failed\": " + std::to_string(summary.failed) +
      ", \"ignored\": " + std::to_string(summary.ignored) + ", \"measured\": " + std::to_string(summary.measured) +
      ", \"filtered_out\": " + std::to_string(summary.filtered_out);
  if (summary.run_duration) event += ", \"exec_time\": " + real_text(to_seconds(*summary.run_duration));
  // The verdict is returned even if writing the event fails, with the error beside it.
  return {success, emit_event(event + " }\n")};
}

// ---- JunitReport ----

std::error_code JunitReport::emit_fragment(std::string_view fragment) {
  // The whole document is one line: only the final line feed, written by on_run_finish, may end it.
  assert(std::this_thread::get_id() == owner_ && "only the dispatching thread reports");
  assert(fragment.find('\n') == std::string_view::npos);
  // Fragments are not flushed one by one; on_run_start and on_run_finish flush when their part is
  // complete.
  return out_.write(fragment);
}

// Listing events produce nothing in this format, and returning no error lets the listing go on.
std::error_code JunitReport::on_listing_start() { return {}; }

std::error_code JunitReport::on_test_listed(const TestDescriptor&, ListedKind) { return {}; }

std::error_code JunitReport::on_listing_finish(const ListingSummary&) { return {}; }

std::error_code JunitReport::on_run_start(std::size_t, std::optional<std::uint64_t>) {
  if (auto error = emit_fragment("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) return error;
  // Pushes the declaration out before the tests run, as the next write comes only at run end.
  return out_.flush();
}

// Start and slow events have no place in the document, which describes finished tests only.
std::error_code JunitReport::on_test_start(const TestDescriptor&) { return {}; }

std::error_code JunitReport::on_test_slow(const TestDescriptor&) { return {}; }

std::error_code JunitReport::on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                            std::optional<Duration> duration, std::string_view captured_output,
                                            const RunSummary&) {
  assert(std::this_thread::get_id() == owner_ && "only the dispatching thread reports");
  // A missing duration is stored as zero, so the time attribute can always be written. The
  // captured output is copied because the view may not outlive this call.
  stored_.push_back({descriptor, outcome, duration.value_or(Duration::zero()), std::string(captured_output)});
  return {};
}

IoResult<bool> JunitReport::on_run_finish(const RunSummary& summary) {
  const bool success = summary.failed == 0;
  // The counts come from the summary, not from the stored results. Ignored tests get no element of
  // their own, so "tests" can exceed the number of testcase elements by the "skipped" figure.
  const std::string suite_start = "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
      std::to_string(summary.failed) + "\" tests=\"" + std::to_string(summary.total) + "\" skipped=\"" +
      std::to_string(summary.ignored) + "\" >";
  if (auto error = emit_fragment(suite_start)) return {success, error};
  while (!stored_.empty()) {
    const StoredResult& entry = stored_.front();
    const std::string element = testcase_element(entry.descriptor, entry.outcome, entry.duration,
                                                 entry.captured_output, summary.show_output);
    // Removing the entry frees its output as the document grows. `entry` dangles from here on, so
    // only `element` may be used below.
    stored_.pop_front();
    if (element.empty()) continue;
    // An error stops the document where it is: later entries stay stored and the closing tags are
    // not written.
    if (auto error = emit_fragment(element)) return {success, error};
  }
  if (auto error = emit_fragment("<system-out/><system-err/></testsuite></testsuites>")) return {success, error};
  // Bypasses emit_fragment, which asserts against line feeds; this is the one that ends the
  // document.
  if (auto error = out_.write("\n")) return {success, error};
  return {success, out_.flush()};
}

}  // namespace runner
