// The JSON event stream and the JUnit document, byte for byte, driven through scripted formatter calls;
// the escaping rules they rest on; and the documents checked by an XML parser against the JUnit schema.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runner/escaping.h"
#include "runner/json_report.h"
#include "runner/junit_report.h"
#include "runner/options.h"
#include "tests/support/child_run.h"
#include "tests/support/json_lines.h"
#include "tests/support/xmllint.h"

namespace runner {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::parse_json_lines;

// The UTF-8 bytes of U+FFFD, the replacement character, which the expectations name wherever a
// byte or character cannot be carried over.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

// A name with a double quote, a backslash, 0x01, 0x7F and a non-ASCII letter.
constexpr std::string_view hostile_name = "q\"b\\c\x01" "d\x7f" "\xC3\xA9";

// The kind decides the class name in the JUnit document, so the default Integration yields
// "integration" there. The name arrives as a view: callers that build one at run time keep the
// string in a local for as long as the descriptor is used.
TestDescriptor make_test(std::string_view name, TestKind kind = TestKind::Integration) {
  TestDescriptor descriptor;
  descriptor.name = name;
  descriptor.test_kind = kind;
  // The backslash is deliberate: the listing events have to write it doubled.
  descriptor.source_path = "tests\\hook_chain.cpp";
  return descriptor;
}

// Marks the descriptor only. The outcome passed to on_test_result is separate, so an ignored case
// needs TestOutcome::ignored() as well. With nullopt the result event has no "message" member,
// while a listing event shows an empty "ignore_message".
TestDescriptor make_ignored(std::string_view name, std::optional<std::string_view> message) {
  TestDescriptor descriptor = make_test(name);
  descriptor.ignore = true;
  descriptor.ignore_message = message;
  return descriptor;
}

// The counters keep their defaults, so a test sets just the ones its expectation depends on;
// on_run_finish takes the success flag and the counts from this summary.
RunSummary make_summary(bool show_output = false) {
  RunSummary summary;
  summary.show_output = show_output;
  return summary;
}

// Keeps every write apart, so tests can see how an operation split its text.
class RecordingStream final : public OutputStream {
 public:
  // Copies the bytes, because the view need not outlive the call.
  std::error_code write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return {};
  }
  std::error_code flush() override {
    ++flushes;
    return {};
  }
  // Joins the pieces for tests that care about the bytes and not about how they were split.
  std::string text() const {
    std::string joined;
    for (const auto& piece : writes) joined += piece;
    return joined;
  }
  std::vector<std::string> writes;
  int flushes = 0;
};

// Flushing succeeds here, so an error that a report returns can only stem from a write.
class BrokenPipeStream final : public OutputStream {
 public:
  std::error_code write(std::string_view) override { return std::make_error_code(std::errc::broken_pipe); }
  std::error_code flush() override { return {}; }
};

// ---- escaping rules ----

struct EscapeCase {
  // A std::string and not a C string, so that a case can hold a zero byte: "\0"s has length 1,
  // where a plain "\0" literal would convert to an empty string.
  std::string input;
  std::string expected;
};

TEST(JsonEscape, EscapesEachByteAsTabled) {
  const std::vector<EscapeCase> cases = {
      {"\"", "\\\""},           {"\\", "\\\\"},          {"\b", "\\b"},
      {"\t", "\\t"},            {"\n", "\\n"},           {"\f", "\\f"},
      {"\r", "\\r"},            {"\0"s, "\\u0000"},      {"\x01", "\\u0001"},
      {"\x0b", "\\u000b"},      {"\x1f", "\\u001f"},     {"\x7f", "\\u007f"},
      {"a/b", "a/b"},           {"\xC3\xA9\xE6\x97\xA5", "\xC3\xA9\xE6\x97\xA5"},
      {"two\nlines\n", "two\\nlines\\n"},
      {std::string(hostile_name), "q\\\"b\\\\c\\u0001d\\u007f\xC3\xA9"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(json_escape(input), expected) << "input: " << input;
}

TEST(ToValidUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
  // A cut-off but so far valid sequence is replaced as a whole: F0 9F 98 before "A" gives one
  // U+FFFD, as does E2 82 at the end. Bytes that cannot continue a valid sequence are replaced one
  // by one: C0 80 gives two, the surrogate ED A0 80 three, and F4 90 80 80, beyond U+10FFFF, four.
  // The literal before "A" is split because A is a hex digit and would otherwise join the \x98
  // escape.
  const std::vector<EscapeCase> cases = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98" "A", std::string(fffd) + "A"},
      {"\xC0\x80", std::string(fffd) + std::string(fffd)},
      {"\xED\xA0\x80", std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"\xF4\x90\x80\x80", std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"ok\xE2\x82", "ok" + std::string(fffd)},
      {"\xFF" "x", std::string(fffd) + "x"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(to_valid_utf8(input), expected) << "input: " << input;
}

TEST(XmlAttributeEscape, EscapesMarkupAndKeepsTheValueOnOneLine) {
  // Line feed, carriage return and tab become character references because an XML parser turns the
  // literal characters into spaces inside an attribute. Control characters that XML 1.0 forbids,
  // and the noncharacters U+FFFE and U+FFFF, become U+FFFD; 0x7F is permitted and stays. A double
  // colon needs no escaping.
  const std::vector<EscapeCase> cases = {
      {"hook_check_drains_pending_message", "hook_check_drains_pending_message"},
      {"a::b", "a::b"},
      {"say \"hi\" <b> & go", "say &quot;hi&quot; &lt;b&gt; &amp; go"},
      {"one\ntwo\r\tthree", "one&#xA;two&#xD;&#x9;three"},
      {"bell\x07 esc\x1b[0m del\x7f", "bell" + std::string(fffd) + " esc" + std::string(fffd) + "[0m del\x7f"},
      {"\xC3\xA9t\xC3\xA9 \xFF", "\xC3\xA9t\xC3\xA9 " + std::string(fffd)},
      {"nonchar \xEF\xBF\xBE\xEF\xBF\xBF", "nonchar " + std::string(fffd) + std::string(fffd)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(xml_attribute_escape(input), expected) << "input: " << input;
}

TEST(XmlSafeText, ReplacesOnlyWhatXmlCannotCarry) {
  // Markup and the three permitted whitespace controls pass through unchanged here, so this
  // function alone does not make text fit for an attribute or an element; quoting is left to the
  // escaping and wrapping functions.
  EXPECT_EQ(xml_safe_text("tab\tlf\ncr\r"), "tab\tlf\ncr\r");
  EXPECT_EQ(xml_safe_text("\x01\x1b\x1f<&>"), std::string(fffd) + std::string(fffd) + std::string(fffd) + "<&>");
  // A cut-off UTF-8 sequence is replaced too, as a single character.
  EXPECT_EQ(xml_safe_text("\xE2\x82"), fffd);
}

TEST(CdataWrap, FollowsTheFourStepsThenEncloses) {
  // Each line feed moves out of the section as a reference, so the document stays on one line. In
  // "a\n\nb" the empty section between the two references is dropped, but one at the very start or
  // end stays, as "\nx" and "a\n" show. "]]>" is cut after the brackets, since it would otherwise
  // end the section, and "<?" is cut between its two characters.
  const std::vector<EscapeCase> cases = {
      {"", "<![CDATA[]]>"},
      {"abc", "<![CDATA[abc]]>"},
      {"a\n", "<![CDATA[a]]>&#xA;<![CDATA[]]>"},
      {"\nx", "<![CDATA[]]>&#xA;<![CDATA[x]]>"},
      {"a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
      {"\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
      {"x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"},
      {"<?xml", "<![CDATA[<]]><![CDATA[?xml]]>"},
      {"one\ntwo\nthree", "<![CDATA[one]]>&#xA;<![CDATA[two]]>&#xA;<![CDATA[three]]>"},
      // Output that itself ends a line with "<![CDATA[" is text, not an empty section to drop.
      {"<![CDATA[\n", "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[]]>"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(cdata_wrap(input), expected) << "input: " << input;
}

// Reads wrapped text back the way an XML parser does: sections and line-feed references only.
std::optional<std::string> read_wrapped(std::string_view wrapped) {
  // Anything other than these two forms, such as bare text between sections, yields nullopt, which
  // compares unequal to the original text. A stray character therefore fails the test instead of
  // being skipped.
  constexpr std::string_view open = "<![CDATA[", close = "]]>", line_feed = "&#xA;";
  std::string text;
  while (!wrapped.empty()) {
    if (wrapped.starts_with(line_feed)) {
      text += '\n';
      wrapped.remove_prefix(line_feed.size());
    } else if (wrapped.starts_with(open)) {
      wrapped.remove_prefix(open.size());
      const auto end = wrapped.find(close);
      if (end == std::string_view::npos) return std::nullopt;
      // Text up to the first "]]>" is taken literally, so an opening marker or "&#xA;" inside a
      // section remains plain text, as it does for a parser.
      text += wrapped.substr(0, end);
      wrapped.remove_prefix(end + close.size());
    } else {
      return std::nullopt;
    }
  }
  return text;
}

TEST(CdataWrap, TextThatLooksLikeSectionMarkupReadsBackUnchanged) {
  // Each input has an opening marker directly before a line feed. The first wraps to a section
  // holding "x<![CDATA[" that is closed at once, so its bytes contain "<![CDATA[]]>" without there
  // being an empty section. Removing that sequence by a plain search would lose text, which
  // reading back reveals.
  for (const std::string text : {"x<![CDATA[\ny", "<![CDATA[\n\n]]>\n<![CDATA[]]>\n", "a\n<![CDATA[\n<?"}) {
    EXPECT_EQ(read_wrapped(cdata_wrap(text)), text) << "wrapped: " << cdata_wrap(text);
  }
}

TEST(CdataWrap, EveryShortTextOfMarkupCharactersReadsBackUnchangedOnOneLine) {
  // Seven characters that make up or border on the sequences the wrapping treats specially. Texts
  // of length 0 to 6 over them come to 1 + 7 + 49 + ... + 117649 = 137257 cases, which covers a
  // marker meeting a line feed, another marker or either end of the text.
  const std::string alphabet = "]>?<\n!a";
  std::string text;
  // A std::function, because the lambda has to call itself by name. Each call checks the current
  // text before extending it, so the shorter texts are covered on the way to the longer ones.
  std::function<void(std::size_t)> visit = [&](std::size_t length) {
    const std::string wrapped = cdata_wrap(text);
    // A failed ASSERT returns from this one call only; the caller still removes its character and
    // goes on with the next.
    ASSERT_EQ(wrapped.find('\n'), std::string::npos) << "text: " << text;
    ASSERT_EQ(read_wrapped(wrapped), text) << "wrapped: " << wrapped;
    if (length == 0) return;
    for (const char c : alphabet) {
      // Push and pop must stay paired: the one shared text has to be back to its former state
      // before the next character is tried.
      text.push_back(c);
      visit(length - 1);
      text.pop_back();
    }
  };
  visit(6);
}

// ---- JSON events ----

std::string render_json(const std::function<void(JsonReport&)>& script) {
  // Each call gets a fresh stream and report, so the result holds just what the script caused. The
  // error codes of the events are not looked at here; WriteErrorsAreReturned covers them.
  StringOutputStream out;
  JsonReport report(out);
  script(report);
  return out.text();
}

TEST(JsonReport, SuiteAndTestStartEvents) {
  EXPECT_EQ(render_json([](JsonReport& r) { r.on_run_start(7, std::nullopt); }),
            "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 7 }\n");
  // The largest 64-bit value has to appear with its exact digits. A detour through a double, which
  // holds integers exactly only up to 2^53, would change them.
  EXPECT_EQ(render_json([](JsonReport& r) { r.on_run_start(3, 18446744073709551615ull); }),
            "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3, \"shuffle_seed\": 18446744073709551615 }\n");
  EXPECT_EQ(render_json([](JsonReport& r) { r.on_test_start(make_test(hostile_name)); }),
            "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"q\\\"b\\\\c\\u0001d\\u007f\xC3\xA9\" }\n");
  // A slow test is announced with the event "timeout", which is not a result: a test that breaks
  // its limit is reported as "failed" with the reason "time limit exceeded".
  EXPECT_EQ(render_json([](JsonReport& r) { r.on_test_slow(make_test("slow_one")); }),
            "{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"slow_one\" }\n");
}

// One call of on_test_result with the line it must write. The label names the case when the
// comparison fails, and show_output travels in the summary and not as an argument.
struct ResultCase {
  const char* label;
  TestDescriptor descriptor;
  TestOutcome outcome;
  // Without a value the event has no "exec_time" member, whereas a duration of zero is still
  // written, as 0.
  std::optional<Duration> duration;
  std::string output;
  bool show_output;
  std::string expected;
};

TEST(JsonReport, ResultEventsCarryTheirMembersInOrder) {
  const std::string head = "{ \"type\": \"test\", \"name\": \"t\", \"event\": ";
  // Seconds are written as plain decimals without exponent or trailing zeros: 10us becomes
  // 0.00001, 12345600ns becomes 0.0123456 and 90061500ms becomes 90061.5. Output of a passing test
  // needs show_output, that of a failing one does not, and empty output leaves the member out. A
  // benchmark event carries neither duration nor output, even though the first such case supplies
  // both, and a throughput of 0 drops "mib_per_second".
  const std::vector<ResultCase> cases = {
      {"passed", make_test("t"), TestOutcome::passed(), std::nullopt, "", false, head + "\"ok\" }\n"},
      {"passed output hidden", make_test("t"), TestOutcome::passed(), std::nullopt, "hi\n", false,
       head + "\"ok\" }\n"},
      {"passed output shown", make_test("t"), TestOutcome::passed(), std::nullopt, "hi\n", true,
       head + "\"ok\", \"stdout\": \"hi\\n\" }\n"},
      {"one second", make_test("t"), TestOutcome::passed(), 1s, "", false, head + "\"ok\", \"exec_time\": 1 }\n"},
      {"one millisecond", make_test("t"), TestOutcome::passed(), 1ms, "", false,
       head + "\"ok\", \"exec_time\": 0.001 }\n"},
      {"ten microseconds", make_test("t"), TestOutcome::passed(), 10us, "", false,
       head + "\"ok\", \"exec_time\": 0.00001 }\n"},
      {"odd duration", make_test("t"), TestOutcome::passed(), 12345600ns, "", false,
       head + "\"ok\", \"exec_time\": 0.0123456 }\n"},
      {"zero duration", make_test("t"), TestOutcome::passed(), 0ns, "", false, head + "\"ok\", \"exec_time\": 0 }\n"},
      {"long duration", make_test("t"), TestOutcome::passed(), 90061500ms, "", false,
       head + "\"ok\", \"exec_time\": 90061.5 }\n"},
      {"failed two lines", make_test("t"), TestOutcome::failed(), std::nullopt, "line one\nline two\n", false,
       head + "\"failed\", \"stdout\": \"line one\\nline two\\n\" }\n"},
      {"failed no output", make_test("t"), TestOutcome::failed(), std::nullopt, "", false, head + "\"failed\" }\n"},
      {"failed with message", make_test("t"), TestOutcome::failed_with_message("wanted \"x\"\n"), 250ms, "out",
       false, head + "\"failed\", \"exec_time\": 0.25, \"stdout\": \"out\", \"message\": \"wanted \\\"x\\\"\\n\" }\n"},
      {"time limit", make_test("t"), TestOutcome::time_limit_exceeded(), 1200ms, "late", false,
       head + "\"failed\", \"exec_time\": 1.2, \"stdout\": \"late\", \"reason\": \"time limit exceeded\" }\n"},
      {"ignored", make_ignored("t", std::nullopt), TestOutcome::ignored(), std::nullopt, "", false,
       head + "\"ignored\" }\n"},
      {"ignored with message", make_ignored("t", "needs \"net\""), TestOutcome::ignored(), std::nullopt, "", false,
       head + "\"ignored\", \"message\": \"needs \\\"net\\\"\" }\n"},
      {"invalid utf-8 output", make_test("t"), TestOutcome::failed(), std::nullopt, "bad\xFF\x01", false,
       head + "\"failed\", \"stdout\": \"bad" + std::string(fffd) + "\\u0001\" }\n"},
      {"benchmark", make_test("t", TestKind::Unit), TestOutcome::benchmarked({1234.5, 0.25, 17, 0}), 1s, "out", true,
       "{ \"type\": \"bench\", \"name\": \"t\", \"median\": 1234.5, \"deviation\": 0.25, \"mib_per_second\": 17 }\n"},
      {"benchmark no throughput", make_test("t", TestKind::Unit), TestOutcome::benchmarked({100, 3, 0, 0}),
       std::nullopt, "", false, "{ \"type\": \"bench\", \"name\": \"t\", \"median\": 100, \"deviation\": 3 }\n"},
  };
  for (const auto& c : cases) {
    const RunSummary summary = make_summary(c.show_output);
    // The descriptor, outcome and duration are the case's own, so the expected text can be read
    // against a single table row.
    EXPECT_EQ(render_json([&](JsonReport& r) { r.on_test_result(c.descriptor, c.outcome, c.duration, c.output, summary); }),
              c.expected)
        << c.label;
  }
}

TEST(JsonReport, SuiteResultEventsAndSuccessFlag) {
  StringOutputStream out;
  // The one report ends two runs, which shows that the closing event depends on the summary passed
  // in and not on anything kept from the first call.
  JsonReport report(out);
  RunSummary summary = make_summary();
  summary.passed = 7;
  summary.run_duration = 2500ms;
  // The result has two independent parts: value tells whether the run succeeded, and error whether
  // writing did.
  const IoResult<bool> ok = report.on_run_finish(summary);
  EXPECT_TRUE(ok.value);
  EXPECT_FALSE(ok.error);
  summary.passed = 4;
  summary.failed = 2;
  summary.ignored = 1;
  summary.measured = 3;
  summary.filtered_out = 5;
  // Without a run duration the event ends after "filtered_out" and has no "exec_time".
  summary.run_duration.reset();
  // The two failures make the value false and the event "failed". The first summary, without
  // failures, gave true and "ok".
  EXPECT_FALSE(report.on_run_finish(summary).value);
  EXPECT_EQ(out.text(),
            "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 7, \"failed\": 0, \"ignored\": 0, \"measured\": 0, "
            "\"filtered_out\": 0, \"exec_time\": 2.5 }\n"
            "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 4, \"failed\": 2, \"ignored\": 1, \"measured\": 3, "
            "\"filtered_out\": 5 }\n");
}

TEST(JsonReport, ListingEvents) {
  TestDescriptor listed = make_test("hook_idle_sets_ready");
  // The four positions are set to distinguishable values where possible, so swapped members would
  // show; the ignored descriptor leaves them at their default and prints zeros.
  listed.start_line = 12;
  listed.start_col = 4;
  listed.end_line = 12;
  listed.end_col = 24;
  TestDescriptor ignored = make_ignored(hostile_name, "slow \\ flaky");
  // Five tests, two benchmarks and one ignored. The report adds up the total of 7 itself, and the
  // numbers come from this summary and not from the two entries listed below.
  ListingSummary summary{5, 2, 1};
  const std::string text = render_json([&](JsonReport& r) {
    r.on_listing_start();
    r.on_test_listed(listed, ListedKind::Test);
    // The listed kind chooses the event's "type", so this descriptor appears as a benchmark
    // although its test kind is Integration.
    r.on_test_listed(ignored, ListedKind::Benchmark);
    r.on_listing_finish(summary);
  });
  EXPECT_EQ(text,
            "{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
            "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"hook_idle_sets_ready\", \"ignore\": false, "
            "\"ignore_message\": \"\", \"source_path\": \"tests\\\\hook_chain.cpp\", \"start_line\": 12, "
            "\"start_col\": 4, \"end_line\": 12, \"end_col\": 24 }\n"
            "{ \"type\": \"benchmark\", \"event\": \"discovered\", \"name\": \"q\\\"b\\\\c\\u0001d\\u007f\xC3\xA9\", "
            "\"ignore\": true, \"ignore_message\": \"slow \\\\ flaky\", \"source_path\": \"tests\\\\hook_chain.cpp\", "
            "\"start_line\": 0, \"start_col\": 0, \"end_line\": 0, \"end_col\": 0 }\n"
            "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 5, \"benchmarks\": 2, \"total\": 7, "
            "\"ignored\": 1 }\n");
}

// A whole scripted run: each event is one write, flushed, one line, and valid JSON whose strings read back.
TEST(JsonReport, EveryEventIsOneFlushedWriteOfOneParsableLine) {
  RecordingStream out;
  JsonReport report(out);
  const RunSummary summary = make_summary(true);
  // Everything here is valid UTF-8, so no character is replaced and the parsed string can be
  // compared with the original as a whole.
  const std::string output = "line one\nline \"two\" ]]> <?\n\x01\x7f\xC3\xA9\n";
  const TestDescriptor hostile = make_test(hostile_name);
  report.on_listing_start();
  report.on_test_listed(hostile, ListedKind::Test);
  report.on_listing_finish({1, 0, 0});
  report.on_run_start(2, 42);
  report.on_test_start(hostile);
  report.on_test_slow(hostile);
  report.on_test_result(hostile, TestOutcome::passed(), 3ms, output, summary);
  report.on_test_result(hostile, TestOutcome::failed_with_message("a\nb"), 3ms, output, summary);
  report.on_run_finish(summary);

  // Three listing events and six run events. An event written in pieces would raise the number of
  // writes, and one left unflushed would lower the number of flushes checked next. The ASSERT also
  // protects the index 7 used further down.
  ASSERT_EQ(out.writes.size(), 9u);
  EXPECT_EQ(out.flushes, 9);
  for (const std::string& event : out.writes) {
    // The first line feed must also be the last byte, so one that escaped quoting inside a name or
    // output would fail here.
    EXPECT_EQ(event.find('\n'), event.size() - 1) << event;
    const auto parsed = nlohmann::ordered_json::parse(event);  // throws on malformed JSON
    EXPECT_TRUE(parsed.is_object());
    // Compared as strings: printing a JSON value on failure recurses without end in the test framework.
    if (parsed.contains("name")) {
      EXPECT_EQ(parsed["name"].get<std::string>(), hostile_name);
    }
    if (parsed.contains("stdout")) {
      EXPECT_EQ(parsed["stdout"].get<std::string>(), output);
    }
  }
  std::vector<std::string> keys;
  // Index 7 is the eighth call above, the failed result with a message. ordered_json keeps the
  // members in the order they were written, which a plain nlohmann::json would sort by name.
  const auto failed_event = nlohmann::ordered_json::parse(out.writes[7]);
  for (const auto& item : failed_event.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "name", "event", "exec_time", "stdout", "message"}));
}

TEST(JsonReport, WriteErrorsAreReturned) {
  BrokenPipeStream out;
  JsonReport report(out);
  const RunSummary summary = make_summary();
  EXPECT_EQ(report.on_test_start(make_test("t")), std::errc::broken_pipe);
  // An empty output and a missing duration are enough, because the event line itself already has
  // to be written.
  EXPECT_EQ(report.on_test_result(make_test("t"), TestOutcome::passed(), std::nullopt, "", summary),
            std::errc::broken_pipe);
  const IoResult<bool> finish = report.on_run_finish(summary);
  EXPECT_EQ(finish.error, std::errc::broken_pipe);
  // The value reflects the test results alone: with no failure in the summary it is true although
  // nothing could be written, so a caller has to look at the error as well.
  EXPECT_TRUE(finish.value);
}

// ---- JUnit document ----

constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Ends with the document's one line feed. The empty elements are written as "<system-out/>", so a
// search for "<system-out>" finds just those inside a testcase.
constexpr std::string_view closing = "<system-out/><system-err/></testsuite></testsuites>\n";

// The arguments of one on_test_result call. A missing duration is written as time="0", since the
// attribute is present in either case.
struct JunitEntry {
  TestDescriptor descriptor;
  TestOutcome outcome;
  std::optional<Duration> duration;
  std::string output;
};

// Plays a complete run through the report. The counts in the suite's opening tag come from the
// summary and not from the entries, so the caller has to make the two agree, or let them differ on
// purpose as the fail_fast case does.
std::string render_junit(const std::vector<JunitEntry>& entries, RunSummary& summary) {
  StringOutputStream out;
  JunitReport report(out);
  report.on_run_start(summary.total, std::nullopt);
  for (const auto& entry : entries) {
    report.on_test_start(entry.descriptor);
    report.on_test_result(entry.descriptor, entry.outcome, entry.duration, entry.output, summary);
  }
  // The body of the document is written here; without this call the result would be the
  // declaration alone.
  report.on_run_finish(summary);
  return out.text();
}

// Takes the failures before the tests and the skipped ones, in the order of the attributes. The
// error count is a fixed 0, and the blank before the closing bracket belongs to the expected
// bytes.
std::string suite_start(std::size_t failures, std::size_t tests, std::size_t skipped) {
  return "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
         std::to_string(failures) + "\" tests=\"" + std::to_string(tests) + "\" skipped=\"" + std::to_string(skipped) +
         "\" >";
}

// Covers every outcome, every test kind's names, and output with "]]>", "<?" and several line feeds.
std::vector<JunitEntry> mixed_entries() {
  // beta, gamma and epsilon fail, delta is ignored, benches::speed is measured and the other seven
  // pass; mixed_summary has to be kept in step with these numbers.
  return {
      {make_test("alpha"), TestOutcome::passed(), 1500ms, ""},
      {make_test("beta"), TestOutcome::failed(), std::nullopt, "first\nsecond ]]> <?xml\n"},
      {make_test("gamma"), TestOutcome::failed_with_message("expected \"1\" < 2 & more\nnext\ttab"), 250ms, "x"},
      {make_ignored("delta", "not today"), TestOutcome::ignored(), std::nullopt, ""},
      {make_test("epsilon"), TestOutcome::time_limit_exceeded(), 1200ms, "lost"},
      {make_test("zeta"), TestOutcome::passed(), std::nullopt, "quiet please"},
      {make_test("benches::speed", TestKind::Unit), TestOutcome::benchmarked({1000, 2, 0, 2500.5}), std::nullopt, ""},
      {make_test("module::inner::case", TestKind::Unit), TestOutcome::passed(), std::nullopt, ""},
      {make_test("lonely", TestKind::Unit), TestOutcome::passed(), std::nullopt, ""},
      {make_test("src/lib.cpp - add (line 3)", TestKind::Documentation), TestOutcome::passed(), std::nullopt, ""},
      {make_test("a - b - c", TestKind::Documentation), TestOutcome::passed(), std::nullopt, ""},
      {make_test("odd", TestKind::Unknown), TestOutcome::passed(), std::nullopt, ""},
  };
}

// Counts for the twelve entries above: 7 passed + 3 failed + 1 ignored + 1 measured = 12.
RunSummary mixed_summary(bool show_output) {
  RunSummary summary = make_summary(show_output);
  summary.total = 12;
  summary.passed = 7;
  summary.failed = 3;
  summary.ignored = 1;
  summary.measured = 1;
  return summary;
}

// The kind decides how a name is divided. A unit test is cut at its last "::", or gets the class
// "root" when it has none, and a benchmark adds the prefix "benchmark::". A documentation test is
// cut at " - ", but "a - b - c" has two such places and keeps its whole name under the class
// "documentation".
TEST(JunitReport, MixedRunDocumentByteForByte) {
  RunSummary summary = mixed_summary(false);
  // delta counts as skipped but has no testcase. The outputs of epsilon, which ran into its time
  // limit, and of zeta, which passed without show_output, are left out. The benchmark's time is
  // the fourth number of its result, 2500.5. beta's output shows the wrapping rules together: its
  // inner line feed, its "]]>", its "<?" and its final line feed each end a section.
  EXPECT_EQ(render_junit(mixed_entries(), summary),
            std::string(declaration) + suite_start(3, 12, 1) +
                "<testcase classname=\"integration\" name=\"alpha\" time=\"1.5\"/>"
                "<testcase classname=\"integration\" name=\"beta\" time=\"0\"><failure type=\"assert\"/><system-out>"
                "<![CDATA[first]]>&#xA;<![CDATA[second ]]]]><![CDATA[> <]]><![CDATA[?xml]]>&#xA;<![CDATA[]]>"
                "</system-out></testcase>"
                "<testcase classname=\"integration\" name=\"gamma\" time=\"0.25\"><failure message=\"expected "
                "&quot;1&quot; &lt; 2 &amp; more&#xA;next&#x9;tab\" type=\"assert\"/><system-out><![CDATA[x]]>"
                "</system-out></testcase>"
                "<testcase classname=\"integration\" name=\"epsilon\" time=\"1.2\"><failure type=\"timeout\"/>"
                "</testcase>"
                "<testcase classname=\"integration\" name=\"zeta\" time=\"0\"/>"
                "<testcase classname=\"benchmark::benches\" name=\"speed\" time=\"2500.5\" />"
                "<testcase classname=\"module::inner\" name=\"case\" time=\"0\"/>"
                "<testcase classname=\"root\" name=\"lonely\" time=\"0\"/>"
                "<testcase classname=\"src/lib.cpp\" name=\"add (line 3)\" time=\"0\"/>"
                "<testcase classname=\"documentation\" name=\"a - b - c\" time=\"0\"/>"
                "<testcase classname=\"unknown\" name=\"odd\" time=\"0\"/>" +
                std::string(closing));
}

TEST(JunitReport, ShowOutputPutsPassedOutputInsideTheTestcase) {
  RunSummary summary = make_summary(true);
  summary.total = 2;
  summary.passed = 2;
  // Even with show_output, a test that printed nothing gets a self-closed testcase and no empty
  // system-out element.
  EXPECT_EQ(render_junit({{make_test("talks"), TestOutcome::passed(), std::nullopt, "hi\nthere"},
                          {make_test("silent"), TestOutcome::passed(), std::nullopt, ""}},
                         summary),
            std::string(declaration) + suite_start(0, 2, 0) +
                "<testcase classname=\"integration\" name=\"talks\" time=\"0\"><system-out><![CDATA[hi]]>&#xA;"
                "<![CDATA[there]]></system-out></testcase>"
                "<testcase classname=\"integration\" name=\"silent\" time=\"0\"/>" +
                std::string(closing));
}

TEST(JunitReport, HostileNamesMessagesAndOutputStayWellFormed) {
  RunSummary summary = make_summary();
  summary.total = 1;
  summary.failed = 1;
  // The full name goes into the name attribute: the quote, angle brackets, ampersand and line feed
  // become references, 0x01 becomes U+FFFD, and the backslash and 0x7F stay. A named local keeps
  // the string alive while the descriptor refers to it.
  const std::string name = std::string(hostile_name) + " <&>\nx";
  // Replacing the escape byte leaves the rest of a colour code behind as text, so the message
  // reads "[31mred" after the replacement character. In the output, 0x01 and 0xFF each give one
  // U+FFFD, for different reasons: the first is forbidden in XML, the second is not UTF-8.
  EXPECT_EQ(render_junit({{make_test(name), TestOutcome::failed_with_message("\x1b[31mred\x1b[0m"), std::nullopt,
                           "bad\x01\xFF"}},
                         summary),
            std::string(declaration) + suite_start(1, 1, 0) + "<testcase classname=\"integration\" name=\"q&quot;b\\c" +
                std::string(fffd) + "d\x7f\xC3\xA9 &lt;&amp;&gt;&#xA;x\" time=\"0\"><failure message=\"" +
                std::string(fffd) + "[31mred" + std::string(fffd) + "[0m\" type=\"assert\"/><system-out><![CDATA[bad" +
                std::string(fffd) + std::string(fffd) + "]]></system-out></testcase>" + std::string(closing));
}

TEST(JunitReport, WritesNothingButTheDeclarationUntilTheRunEnds) {
  RecordingStream out;
  JunitReport report(out);
  const RunSummary summary = make_summary();
  EXPECT_FALSE(report.on_run_start(1, 9));
  report.on_test_start(make_test("t"));
  report.on_test_slow(make_test("t"));
  report.on_test_result(make_test("t"), TestOutcome::passed(), std::nullopt, "", summary);
  // The suite's opening tag carries the final counts, so it cannot be written before the run is
  // over and the results have to be held back until then. The seed, the start, the slow notice and
  // the result therefore leave no trace yet.
  EXPECT_EQ(out.text(), declaration);
  EXPECT_GE(out.flushes, 1);
}

TEST(JunitReport, OnlyTheLastWriteHoldsALineFeedAndStoredResultsAreWrittenOnce) {
  RecordingStream out;
  JunitReport report(out);
  // show_output is on so that passing output with its text is written too and cannot slip a line
  // feed into an earlier write.
  RunSummary summary = mixed_summary(true);
  report.on_run_start(summary.total, std::nullopt);
  for (const auto& entry : mixed_entries()) {
    report.on_test_result(entry.descriptor, entry.outcome, entry.duration, entry.output, summary);
  }
  const IoResult<bool> first = report.on_run_finish(summary);
  EXPECT_FALSE(first.error);
  // False because of the three failures in the summary; the writing itself succeeded, as the line
  // above checks.
  EXPECT_FALSE(first.value);
  ASSERT_FALSE(out.writes.empty());
  // The line feed arrives as a write of its own, after the rest of the document, so a reader of
  // lines receives the document complete or not at all.
  EXPECT_EQ(out.writes.back(), "\n");
  for (std::size_t i = 0; i + 1 < out.writes.size(); ++i) EXPECT_EQ(out.writes[i].find('\n'), std::string::npos);

  // A second end of run finds nothing stored any more: an empty suite body.
  out.writes.clear();
  // The counts still come from the summary, hence the 3, 12 and 1, but the testcases are gone and
  // the declaration, written by on_run_start, is not repeated.
  report.on_run_finish(summary);
  EXPECT_EQ(out.text(), suite_start(3, 12, 1) + std::string(closing));
}

TEST(JunitReport, WriteErrorsAreReturned) {
  BrokenPipeStream out;
  JunitReport report(out);
  RunSummary summary = make_summary();
  // One failure makes the expected value false, so together with the JSON test this shows that a
  // write error does not alter the value in either direction.
  summary.failed = 1;
  EXPECT_EQ(report.on_run_start(1, std::nullopt), std::errc::broken_pipe);
  const IoResult<bool> finish = report.on_run_finish(summary);
  EXPECT_EQ(finish.error, std::errc::broken_pipe);
  EXPECT_FALSE(finish.value);
}

// ---- the documents against an XML parser and the JUnit schema ----

struct LintResult {
  // An empty status does not equal 0, so a check for a valid document also fails when the child
  // gave no exit code.
  std::optional<std::int32_t> status;
  std::string messages;
};

// Runs xmllint on `document`; with `schema`, also validates it against the JUnit schema. Status 0 means valid.
LintResult xmllint(const std::string& document, bool schema) {
  // Seeded once per process from the system, so repeated calls and test processes running side by
  // side get different file names.
  static std::mt19937_64 random{std::random_device{}()};
  const auto file = std::filesystem::temp_directory_path() / ("machine_report_" + std::to_string(random()) + ".xml");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it. Binary mode keeps the document's bytes free of line-ending
  // translation.
  std::ofstream(file, std::ios::binary) << document;
  std::vector<std::string> args = {"--noout"};
  if (schema) args.insert(args.end(), {"--schema", test_support::junit_schema_path().string()});
  args.push_back(file.string());
  platform::ChildOutput output = test_support::run_xmllint(args);
  // Removed once the child has finished, and before any expectation on the result can fail.
  std::filesystem::remove(file);
  return {output.exit_code, output.stdout_bytes + output.stderr_bytes};
}

class JunitSchema : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Returns from SetUp at once, so the requirement below is not checked on Windows, and a skip
    // during SetUp keeps the test body from running.
    GTEST_SKIP() << "xmllint runs on the Linux build only";
#endif
    // Elsewhere a missing xmllint is a failure and not a skip, so the schema checks cannot drop
    // out unnoticed.
    ASSERT_TRUE(test_support::find_xmllint()) << "xmllint (libxml2-utils) is required";
  }
};

// A control for the other schema tests: their status 0 means something only if the tool reports
// other documents as invalid.
TEST_F(JunitSchema, TheCheckRejectsABrokenDocument) {
  const std::string broken = std::string(declaration) + suite_start(0, 1, 0) +
                             "<testcase classname=\"a\" name=\"b\" time=\"0\"><system-out><![CDATA[\x01]]></system-out>"
                             "</testcase>" + std::string(closing);
  // The character 0x01 is forbidden in XML 1.0 even inside a CDATA section, so this fails before
  // any schema is involved.
  EXPECT_NE(xmllint(broken, false).status, 0);
  const std::string off_schema = std::string(declaration) + suite_start(0, 1, 0) + "<testcase time=\"0\"/>" +
                                 std::string(closing);
  // The testcase lacks its class name and name, which is fine as XML and wrong only under the
  // schema. Both results are needed to show that the schema argument takes effect.
  EXPECT_EQ(xmllint(off_schema, false).status, 0);
  EXPECT_NE(xmllint(off_schema, true).status, 0);
}

TEST_F(JunitSchema, ScriptedDocumentsAreWellFormedAndValid) {
  RunSummary mixed = mixed_summary(true);
  RunSummary hostile = make_summary(true);
  hostile.total = 3;
  hostile.failed = 2;
  const std::string name = std::string(hostile_name) + " <&>\n\"x\"";
  // The first entry puts CDATA markers, control bytes, invalid UTF-8 and a run of brackets into
  // message and output, the second prints nothing but line feeds, and the third has output that
  // looks like the end of its own element.
  const std::vector<JunitEntry> hostile_entries = {
      {make_test(name), TestOutcome::failed_with_message("<![CDATA[ \x1b[31m ]]> \"&\n"), 5ms,
       "]]>\n<?xml?>\n\n\x01\x02\x7f\xFF\xC3\xA9\r\n]]]]>"},
      {make_test("a::b", TestKind::Unit), TestOutcome::failed(), std::nullopt, "\n\n\n"},
      {make_test("passes & talks", TestKind::Unknown), TestOutcome::passed(), 1s, "<?php ?> </system-out>"},
  };
  RunSummary empty = make_summary();
  // Under fail_fast the run ends after the first failure: the document lists only what arrived.
  RunSummary fail_fast = make_summary();
  // Seven tests were announced but one result arrives, so the tests attribute exceeds the number
  // of testcase elements; the document still has to validate.
  fail_fast.total = 7;
  fail_fast.failed = 1;

  const std::vector<std::string> documents = {
      render_junit(mixed_entries(), mixed),
      render_junit(hostile_entries, hostile),
      render_junit({}, empty),
      render_junit({{make_test("first"), TestOutcome::failed(), std::nullopt, "boom\n"}}, fail_fast),
  };
  for (const auto& document : documents) {
    // Holds just when the sole line feed is the last byte, which also rejects a document without
    // one: find then returns npos.
    EXPECT_EQ(document.find('\n'), document.size() - 1);
    const LintResult lint = xmllint(document, true);
    EXPECT_EQ(lint.status, 0) << lint.messages << document;
  }
}


// ---- real runs of the fixture suite ----

struct FixtureRun {
  std::optional<std::int32_t> status;
  std::string out;
  std::string err;
};

// Runs the fixture with the experimental gate open, one worker, and no inherited runner settings.
FixtureRun run_fixture(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::Command command;
  command.program = MACHINE_REPORT_FIXTURE;
  // A single worker runs the tests one after another, so the order of events is fixed and can be
  // compared as a whole.
  command.args = {"-Z", "unstable-options", "--test-threads", "1"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  // Set explicitly so that the values in the environment of the test run do not leak into the
  // fixture and change its output or order.
  command.env = {{experimental_setting, "1"}, {nocapture_setting, "0"}, {shuffle_setting, "0"},
                 {"RUNNER_BACKTRACE", "0"}};
  // The caller's settings are added after these; the ones used in this document do not repeat a
  // default.
  command.env.insert(command.env.end(), env.begin(), env.end());
  command.stdin_mode = platform::StreamMode::Null;
  auto output = test_support::run_child(command);
  return {output.exit_code, std::move(output.stdout_bytes), std::move(output.stderr_bytes)};
}

// Must match the fixture's c_ entry byte for byte. It sorts third there, which is why its listing
// event has index 3.
constexpr std::string_view fixture_hostile_name = "c_fails \"quoted\" back\\slash \x01 del\x7f letter \xC3\xA9 <&>";
// Just the beginning is pinned, with the 0xFF byte further on checked by a separate search.
constexpr std::string_view fixture_hostile_output_start = "]]>\n<?xml version?>\n\nesc \x1b[31mred";

std::string text_of(const nlohmann::ordered_json& event, const char* member) {
  // Looks before indexing, because operator[] on a const JSON object must not be given a missing
  // key. The marker "<absent>" keeps a missing member apart from an empty string in the
  // comparisons.
  return event.contains(member) ? event[member].get<std::string>() : std::string("<absent>");
}

// The events as "type event name" lines, so a whole run compares in one expectation.
std::vector<std::string> outline(const std::vector<nlohmann::ordered_json>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    std::string line = text_of(event, "type") + " " + text_of(event, "event");
    // Suite events have no name and end after the second word. A name with a line feed stays
    // within one element of the result.
    if (event.contains("name")) line += " " + text_of(event, "name");
    lines.push_back(line);
  }
  return lines;
}

TEST(JsonRealRun, PassingRun) {
  // The filter matches part of a name: "passes" occurs in the a_, b_ and d_ entries and in no
  // other, which gives 2 x 3 + 2 = 8 events.
  const FixtureRun run = run_fixture({"--format", "json", "passes"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto events = parse_json_lines(run.out);
  EXPECT_EQ(outline(events), (std::vector<std::string>{
                                 "suite started", "test started a_passes_quietly", "test ok a_passes_quietly",
                                 "test started b_passes_talking", "test ok b_passes_talking",
                                 "test started d_passes_with\na line feed", "test ok d_passes_with\na line feed",
                                 "suite ok"}));
  // Guards the fixed indices below. Test number n, counted from 0, starts at event 1 + 2n and has
  // its result at 2 + 2n, so index 4 is the result of b_passes_talking.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0]["test_count"].get<int>(), 3);
  EXPECT_FALSE(events[4].contains("stdout")) << "passing output is shown only with --show-output";
  EXPECT_FALSE(events[4].contains("exec_time")) << "no duration without --report-time";
  EXPECT_TRUE(events[7]["exec_time"].is_number());
}

TEST(JsonRealRun, FailingAndIgnoredRunWithShowOutput) {
  // With no filter, the eight tests yield a start and a result each, ignored ones included, and
  // the two suite events bring the total to 18.
  const FixtureRun run = run_fixture({"--format", "json", "--show-output"});
  EXPECT_EQ(run.status, 101);
  const auto events = parse_json_lines(run.out);
  const std::string hostile(fixture_hostile_name);
  EXPECT_EQ(outline(events),
            (std::vector<std::string>{
                "suite started", "test started a_passes_quietly", "test ok a_passes_quietly",
                "test started b_passes_talking", "test ok b_passes_talking", "test started " + hostile,
                "test failed " + hostile, "test started d_passes_with\na line feed",
                "test ok d_passes_with\na line feed", "test started e_ignored_with_message",
                "test ignored e_ignored_with_message", "test started f_ignored_plain", "test ignored f_ignored_plain",
                "test started g_sleeps", "test ok g_sleeps", "test started h_panics_with_other_text",
                "test failed h_panics_with_other_text", "suite failed"}));
  ASSERT_EQ(events.size(), 18u);
  EXPECT_EQ(text_of(events[4], "stdout"), "talks <?xml ]]> & \"done\"\nsecond line\n");
  const std::string hostile_output = text_of(events[6], "stdout");
  // rfind with position 0 matches at the very beginning or not at all, so this is a prefix check.
  EXPECT_EQ(hostile_output.rfind(fixture_hostile_output_start, 0), 0u) << hostile_output;
  // The fixture's 0xFF byte arrives as U+FFFD, while the letter after it keeps its two bytes.
  EXPECT_NE(hostile_output.find("bad \xEF\xBF\xBD letter \xC3\xA9"), std::string::npos) << hostile_output;
  EXPECT_EQ(text_of(events[10], "message"), "needs \"net\" <&>\nsoon");
  EXPECT_FALSE(events[12].contains("message"));
  // h_panics_with_other_text does panic, but not with the text it announces, and the event's
  // message is where the reason is given. Its wording is left open here.
  EXPECT_TRUE(events[16].contains("message"));
  const auto& finish = events[17];
  // The a_, b_, d_ and g_ tests pass, c_ and h_ fail, and e_ and f_ are ignored.
  EXPECT_EQ(finish["passed"].get<int>(), 4);
  EXPECT_EQ(finish["failed"].get<int>(), 2);
  EXPECT_EQ(finish["ignored"].get<int>(), 2);
}

TEST(JsonRealRun, Listing) {
  const FixtureRun run = run_fixture({"--format", "json", "--list"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto events = parse_json_lines(run.out);
  // One discovery event, eight entries and one completion event, so entry number n, counted from
  // 1, has index n.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(outline(events).front(), "suite discovery");
  EXPECT_EQ(text_of(events[3], "name"), fixture_hostile_name);
  for (std::size_t i = 1; i <= 8; ++i) {
    EXPECT_EQ(text_of(events[i], "source_path"), "tests\\unit\\machine_report_fixture.cpp");
    // The width is counted in bytes: the string's size takes the two-byte letter of the hostile
    // name as 2 and its control characters as 1 each.
    EXPECT_EQ(events[i]["end_col"].get<std::size_t>(), 4 + text_of(events[i], "name").size());
  }
  EXPECT_TRUE(events[5]["ignore"].get<bool>());
  EXPECT_EQ(text_of(events[5], "ignore_message"), "needs \"net\" <&>\nsoon");
  EXPECT_EQ(text_of(events[6], "ignore_message"), "");
  // The total includes the two ignored tests. dump() writes compact text in the order received, so
  // this one comparison covers the order of the members too.
  EXPECT_EQ(events[9].dump(), R"({"type":"suite","event":"completed","tests":8,"benchmarks":0,"total":8,"ignored":2})");
}

TEST(JsonRealRun, TimeLimitAndShuffleSeed) {
  // g_sleeps takes at least 30 ms, well past the limits set through the environment, and so fails
  // although its body returns normally.
  const FixtureRun run = run_fixture({"--format", "json", "--ensure-time", "--shuffle-seed", "7", "g_sleeps"},
                                     {{"RUNNER_TIME_INTEGRATION", "1,2"}});
  EXPECT_EQ(run.status, 101);
  const auto events = parse_json_lines(run.out);
  // Suite start, test start, result and suite end; a "timeout" notice in between would raise the
  // count and shift the indices below.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].dump(), R"({"type":"suite","event":"started","test_count":1,"shuffle_seed":7})");
  EXPECT_EQ(text_of(events[2], "event"), "failed");
  EXPECT_TRUE(events[2]["exec_time"].is_number());
  // sleep_for blocks for at least the time asked, so 0.03 is a sound lower bound; an upper bound
  // would depend on the load of the machine.
  EXPECT_GE(events[2]["exec_time"].get<double>(), 0.03);
  EXPECT_EQ(text_of(events[2], "reason"), "time limit exceeded");
}

TEST(JsonRealRun, LogFileIsWrittenBesideTheEvents) {
  // A random suffix keeps test runs that share the temp directory from using the same log file.
  const auto log = std::filesystem::temp_directory_path() / ("machine_report_log_" + std::to_string(std::random_device{}()));
  const FixtureRun run = run_fixture({"--format", "json", "--logfile", log.string(), "passes"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The deprecation warning must not spoil the event stream: it goes to standard error as a line.
  EXPECT_EQ(run.err, "warning: `--logfile` is deprecated\n");
  // The same eight events as in PassingRun, so the log file neither replaces nor disturbs the
  // stream.
  EXPECT_EQ(parse_json_lines(run.out).size(), 8u);
  std::ifstream file(log, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration, and {} is the end-of-stream iterator.
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  // Closed before the removal, because Windows normally refuses to delete a file that is still
  // open.
  file.close();
  std::filesystem::remove(log);
  // The log holds the outcome and the name without any escaping, so the entry with a line feed in
  // its name takes up two lines.
  EXPECT_EQ(text, "ok a_passes_quietly\nok b_passes_talking\nok d_passes_with\na line feed\n");
}

// Inherits the skip on Windows and the requirement of xmllint, and gives the runs of the real
// fixture a suite name of their own.
class JunitRealRun : public JunitSchema {};

// Uses EXPECT checks only, so a caller goes on to its own comparisons after a failure and the
// output shows both.
void expect_valid_document(const FixtureRun& run) {
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  const LintResult lint = xmllint(run.out, true);
  EXPECT_EQ(lint.status, 0) << lint.messages << run.out;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  // Each search resumes one character after the last match. The parts searched for here begin with
  // "<" and contain no second one, so matches cannot overlap and are counted once.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(JunitRealRun, PassingRun) {
  const FixtureRun run = run_fixture({"--format", "junit", "passes"});
  EXPECT_EQ(run.status, 0) << run.err;
  expect_valid_document(run);
  // Without --report-time there is no duration and each time is 0, which makes the whole document
  // predictable. The output of b_passes_talking is missing because --show-output was not given.
  EXPECT_EQ(run.out, std::string(declaration) + suite_start(0, 3, 0) +
                         "<testcase classname=\"integration\" name=\"a_passes_quietly\" time=\"0\"/>"
                         "<testcase classname=\"integration\" name=\"b_passes_talking\" time=\"0\"/>"
                         "<testcase classname=\"integration\" name=\"d_passes_with&#xA;a line feed\" time=\"0\"/>" +
                         std::string(closing));
}

// A measured benchmark's time attribute is the sum of its samples' nanoseconds per iteration.
TEST_F(JunitRealRun, MeasuredBenchmarkCarriesTheSumOfItsSamples) {
  const FixtureRun run = run_fixture({"--format", "junit", "--bench"}, {{"MACHINE_REPORT_BENCHMARKS", "1"}});
  EXPECT_EQ(run.status, 0) << run.err;
  expect_valid_document(run);
  // The measured time differs from run to run, so the document is compared as a fixed start, a
  // fixed end and a number in between. The benchmark counts as one test in the suite's attributes.
  const std::string start = std::string(declaration) + suite_start(0, 1, 0) +
                            "<testcase classname=\"benchmark::benches\" name=\"sums\" time=\"";
  const std::string end = "\" />" + std::string(closing);
  ASSERT_EQ(run.out.rfind(start, 0), 0u) << run.out;
  // Strictly greater, so that at least one character lies between the two fixed parts; the
  // subtractions below then cannot wrap around, and the start and end cannot overlap.
  ASSERT_GT(run.out.size(), start.size() + end.size()) << run.out;
  ASSERT_EQ(run.out.substr(run.out.size() - end.size()), end) << run.out;
  // What remains is the content of the time attribute alone: the start ends just after its opening
  // quote and the end begins with the closing one.
  const std::string time = run.out.substr(start.size(), run.out.size() - start.size() - end.size());
  EXPECT_GT(std::stod(time), 0.0) << time;
}

TEST_F(JunitRealRun, HostileFailingRunsWithAndWithoutShowOutput) {
  for (const bool show_output : {false, true}) {
    std::vector<std::string> args = {"--format", "junit"};
    if (show_output) args.push_back("--show-output");
    const FixtureRun run = run_fixture(args);
    EXPECT_EQ(run.status, 101);
    expect_valid_document(run);
    // Two failures, eight tests and two skipped, independent of whether output is shown.
    EXPECT_NE(run.out.find(suite_start(2, 8, 2)), std::string::npos) << run.out;
    EXPECT_EQ(count_of(run.out, "<testcase "), 6u) << "ignored tests have no element";
    // The two failing tests show their output in either case, and --show-output adds
    // b_passes_talking. The other passing tests print nothing, and the suite's own "<system-out/>"
    // does not match this search.
    EXPECT_EQ(count_of(run.out, "<system-out>"), show_output ? 3u : 2u) << run.out;
  }
}

TEST_F(JunitRealRun, TimedFailFastAndLoggedRunsAreComplete) {
  const auto log = std::filesystem::temp_directory_path() / ("machine_report_log_" + std::to_string(std::random_device{}()));
  const FixtureRun timed = run_fixture({"--format", "junit", "--ensure-time", "g_sleeps"},
                                       {{"RUNNER_TIME_INTEGRATION", "1,2"}});
  EXPECT_EQ(timed.status, 101);
  expect_valid_document(timed);
  // The testcase closes directly after the failure element, so a timed-out test has no system-out.
  EXPECT_NE(timed.out.find("<failure type=\"timeout\"/></testcase>"), std::string::npos) << timed.out;

  const FixtureRun fail_fast = run_fixture({"--format", "junit", "--fail-fast"});
  EXPECT_EQ(fail_fast.status, 101);
  expect_valid_document(fail_fast);
  // In table order the a_ and b_ tests pass and c_ fails, which makes three elements; the suite's
  // opening tag is not compared here.
  EXPECT_EQ(count_of(fail_fast.out, "<testcase "), 3u) << "the run stops after the first failure: " << fail_fast.out;

  // The filter "ignored" matches the e_ and f_ entries, and --include-ignored runs them. Both use
  // the body that passes, so the log below reports them as ok.
  const FixtureRun logged = run_fixture({"--format", "junit", "--logfile", log.string(), "--include-ignored", "ignored"});
  // The warning goes to standard error for this format too, leaving standard output to the
  // document that is validated next.
  EXPECT_EQ(logged.err, "warning: `--logfile` is deprecated\n");
  expect_valid_document(logged);
  std::ifstream file(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  file.close();
  std::filesystem::remove(log);
  EXPECT_EQ(text, "ok e_ignored_with_message\nok f_ignored_plain\n");
}

}  // namespace
}  // namespace runner
