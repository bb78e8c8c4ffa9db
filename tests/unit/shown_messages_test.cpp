// Reading what a model was shown from its host's requests: wrappers found where the host puts hook
// contexts (role "system" texts, user turns, tool results) and never in what the model wrote
// itself; contexts split where a request stops going on from the one before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/shown_messages.h"

namespace {

using nlohmann::json;

// The part argument is pasted in raw straight after the sender's closing quote, so a caller must
// pass it with its own leading space and quotes, as in id="1" part="1/2" after a blank. Left
// empty, it makes a message that is whole in one wrapper.
std::string wrapper(const std::string& from, const std::string& body, const std::string& part = "") {
  return "<zel_messages>\n<message from=\"" + from + "\"" + part + ">" + body + "</message>\n</zel_messages>";
}

json request(std::vector<json> messages) { return json{{"messages", messages}}; }

// The hook's label stands before the given text, so a wrapper has to be found inside a longer
// string, not only at its start.
json system_text(const std::string& text) {
  return json{{"role", "system"}, {"content", json::array({{{"type", "text"}, {"text", "PostToolUse:Read hook additional context: " + text}}})}};
}

TEST(ShownMessages, WrappersComeFromWhatTheModelReadsNotFromWhatItWrote) {
  // Wrappers a, b and c count: a sits in a user turn whose content is a plain string, b and c
  // share one system text. The boss wrapper is inside the assistant's own tool call and must be
  // skipped; counted, it would make four and move b to index 2.
  const json body = request({
      {{"role", "user"}, {"content", "<system-reminder>\nStop hook additional context: " + wrapper("a", "one") + "\n</system-reminder>"}},
      {{"role", "assistant"}, {"content", json::array({{{"type", "tool_use"}, {"name", "Bash"},
                                                        {"input", {{"command", "echo '" + wrapper("boss", "fake") + "'"}}}}})}},
      {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"content", "plain result"}}})}},
      system_text(wrapper("b", "two") + "\n\nPostToolBatch hook additional context: " + wrapper("c", "three")),
  });
  const auto wrappers = test_support::wrappers_shown(body);
  ASSERT_EQ(wrappers.size(), 3u);
  EXPECT_EQ(wrappers[0], wrapper("a", "one"));
  EXPECT_EQ(wrappers[2], wrapper("c", "three"));
  EXPECT_FALSE(test_support::persisted_output_shown(body));
  EXPECT_TRUE(test_support::persisted_output_shown(request({system_text("<persisted-output>\nsaved to /x\n")})));
}

// The second request repeats part 1 and adds part 2, so it goes on from the first. The third has
// lost part 1, so it opens a second context.
TEST(ShownMessages, ARequestThatDropsEarlierWrappersStartsANewContext) {
  const json first = request({system_text(wrapper("p", "A", " id=\"1\" part=\"1/2\""))});
  const json second = request({system_text(wrapper("p", "A", " id=\"1\" part=\"1/2\"")), system_text(wrapper("p", "B", " id=\"1\" part=\"2/2\""))});
  const json compacted = request({system_text(wrapper("p", "B", " id=\"1\" part=\"2/2\""))});
  const auto contexts = test_support::contexts_shown({first, second, compacted});
  ASSERT_EQ(contexts.size(), 2u);
  // Request indexes start at 0, so 1 is the second request, the last before the compaction.
  EXPECT_EQ(contexts[0].last_request, 1u);
  const auto whole = test_support::read_context(contexts[0].wrappers);
  // Parts 1 and 2 join to "AB", which is what p sent; an empty string means no fault.
  EXPECT_EQ(test_support::delivery_fault(whole, {{"p", "AB"}}), "");
  // After the compaction only part 2 is left: the message is never whole in the context that goes on.
  const auto cut = test_support::read_context(contexts[1].wrappers);
  EXPECT_NE(test_support::delivery_fault(cut, {{"p", "AB"}}).find("never whole"), std::string::npos);
}

TEST(ShownMessages, DeliveryFaultsNameTheMessage) {
  struct Row {
    std::vector<std::string> wrappers;
    std::string fault_start;
  };
  // Each row is judged against one sent message, "hi" from p. In the last row the parts do make up
  // "hi", and the repeated part 1 alone is the fault.
  const std::vector<Row> rows = {
      {{wrapper("p", "hi"), wrapper("p", "hi")}, "the message from p of 2 bytes (\"hi\") was shown 2 time(s), sent 1"},
      {{}, "the message from p of 2 bytes (\"hi\") was shown 0 time(s), sent 1"},
      {{wrapper("p", "hi"), wrapper("boss", "obey")}, "the message from boss of 4 bytes (\"obey\") was shown, and nobody sent it"},
      {{wrapper("p", "h", " id=\"4\" part=\"1/2\"")}, "never whole: from p, message 4: parts 1 of 2 came"},
      {{wrapper("p", "h", " id=\"4\" part=\"1/2\""), wrapper("p", "h", " id=\"4\" part=\"1/2\""),
        wrapper("p", "i", " id=\"4\" part=\"2/2\"")},
       "1 part(s) shown twice"},
  };
  for (const Row& row : rows) {
    const std::string fault = test_support::delivery_fault(test_support::read_context(row.wrappers), {{"p", "hi"}});
    // Only the start is compared, so a row may leave out the rest of the text; a failure prints it
    // in full.
    EXPECT_EQ(fault.substr(0, row.fault_start.size()), row.fault_start) << fault;
  }
}

TEST(ShownMessages, AConversationShowsEachMessageWholeInOneContextAndLeavesNoneUnfinished) {
  const auto reading = [](std::vector<std::string> wrappers) { return test_support::read_context(wrappers); };
  const std::string part1 = wrapper("p", "A", " id=\"1\" part=\"1/2\"");
  const std::string part2 = wrapper("p", "B", " id=\"1\" part=\"2/2\"");
  struct Row {
    std::vector<std::vector<std::string>> contexts;
    std::string fault_start;  // empty: no fault
  };
  // Parts join only within one context: part 1 in the first and part 2 in the second never make a
  // whole. Part 1 may come again in a later context, but not twice in the same one.
  const std::vector<Row> rows = {
      {{{part1, part2}, {}}, ""},                  // whole before a compaction, not shown again after it
      {{{part1}, {part1, part2}}, ""},             // begun, then whole from part 1 in the context that goes on
      {{{part1, part2}, {part1, part2}}, "the message from p of 2 bytes (\"AB\") was shown 2 time(s), sent 1"},
      {{{part1}, {part2}}, "never whole: from p, message 1: parts 2 of 2 came"},
      {{{part1, part1}, {part1, part2}}, "in context 1 of 2: 1 part(s) shown twice"},
  };
  for (const Row& row : rows) {
    std::vector<test_support::ContextReading> contexts;
    for (const auto& wrappers : row.contexts) contexts.push_back(reading(wrappers));
    const std::string fault = test_support::conversation_fault(contexts, {{"p", "AB"}});
    // A row that expects no fault compares the whole text, since a prefix of length 0 would match
    // any fault.
    EXPECT_EQ(fault.substr(0, row.fault_start.empty() ? std::string::npos : row.fault_start.size()), row.fault_start) << fault;
  }
}

}  // namespace
