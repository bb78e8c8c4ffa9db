// The reference zel on the events of a session besides its main agent's tool calls: the hooks of a
// subagent the model starts, and Stop, whose context makes the model take another turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/zel_tool_home.h"
#include "zel/hook_payload.h"
#include "zel/tool_error.h"

namespace {

using namespace zel_tests;
using OrderedJson = nlohmann::ordered_json;

ToolRun hook_check(const ToolHome& home, const OrderedJson& payload) { return home.run({"hook-check"}, payload.dump()); }

void send(const ToolHome& home, const std::string& receiver, const std::string& body) {
  const ToolRun sent = home.deliver(receiver, "peer", body);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
}

OrderedJson event_payload(const std::string& session_id, const std::string& event) {
  return OrderedJson{{"session_id", session_id}, {"hook_event_name", event}};
}

OrderedJson stop_payload(const std::string& session_id, bool continued) {
  OrderedJson payload = event_payload(session_id, "Stop");
  payload["stop_hook_active"] = continued;
  return payload;
}

// The bodies of the messages a hook output hands the model, whole messages only.
std::vector<std::string> bodies_shown(const ToolRun& run) {
  std::vector<std::string> bodies;
  for (const auto& element : test_support::hook_elements(printed_context(run))) bodies.push_back(element.body);
  return bodies;
}

std::string event_named_by(const ToolRun& run) {
  const Json output = Json::parse(run.out, nullptr, false);
  if (output.is_discarded() || !output.contains("hookSpecificOutput")) return {};
  return output["hookSpecificOutput"].value("hookEventName", "");
}

// ---------------------------------------------------------------------------------------------
// A subagent's hooks

// Inside a subagent the host runs the tool hooks with the parent's session id plus the subagent's
// `agent_id`, and shows their context to the subagent only; SubagentStart and SubagentStop are the
// subagent's too. Whatever such a run printed would be lost to the session's agent.
TEST(ZelSubagentHooks, DeliverNothingAndKeepEveryMessageForTheAgentsOwnNextEvent) {
  const OrderedJson subagent = {{"agent_id", "a1"}, {"agent_type", "general-purpose"}};
  struct Case {
    const char* name;
    OrderedJson payload;
  };
  const auto with = [](OrderedJson payload, const OrderedJson& more) {
    for (const auto& [key, value] : more.items()) payload[key] = value;
    return payload;
  };
  const std::vector<Case> cases = {
      {"a subagent's PostToolUse",
       OrderedJson::parse(R"({"session_id":"S1","hook_event_name":"PostToolUse","tool_name":"Read","agent_id":"a1","agent_type":"general-purpose"})")},
      {"a subagent's PreToolUse", with(event_payload("S1", "PreToolUse"), subagent)},
      {"a subagent's PostToolUseFailure", with(event_payload("S1", "PostToolUseFailure"), subagent)},
      {"an agent id alone", with(event_payload("S1", "PostToolUse"), {{"agent_id", "a1"}})},
      {"SubagentStart", with(event_payload("S1", "SubagentStart"), subagent)},
      {"SubagentStop", with(event_payload("S1", "SubagentStop"), subagent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHome home;
    const fs::path perch = home.register_agent("parent", "S1");
    send(home, "parent", "for the session's own agent");
    write_bytes(perch / "inbox" / "1700000000-writer.msg", "__REPLY_TO__:writer\nfrom the inbox");

    const ToolRun run = hook_check(home, c.payload);

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(fs::exists(perch / "inbox" / "1700000000-writer.msg")) << "the inbox is not the subagent's to read";
    const ToolRun own = hook_check(home, event_payload("S1", "PostToolUse"));
    EXPECT_EQ(bodies_shown(own), (std::vector<std::string>{"for the session's own agent", "from the inbox"})) << own.out;
  }
}

// A subagent runs while its parent waits on the Agent call: the parent is busy, and a subagent's
// hook says nothing about it either way.
TEST(ZelSubagentHooks, LeaveTheAgentsIdleStateAlone) {
  ToolHome home;
  const fs::path perch = home.register_agent("parent", "S1");
  OrderedJson payload = event_payload("S1", "Stop");
  payload["agent_id"] = "a1";

  const ToolRun nothing_pending = hook_check(home, payload);
  EXPECT_EQ(nothing_pending.out, "");
  EXPECT_FALSE(fs::exists(perch / ".idle-ready")) << "a subagent's Stop does not make the agent idle";

  write_bytes(perch / ".idle-ready", "");
  payload["hook_event_name"] = "PostToolUse";
  hook_check(home, payload);
  EXPECT_TRUE(fs::exists(perch / ".idle-ready")) << "a subagent's tool call does not make the agent busy";
}

// ---------------------------------------------------------------------------------------------
// Stop

TEST(ZelStopHook, DeliversWhatIsPendingAndMarksTheAgentIdleOnlyWhenItPrintsNothing) {
  ToolHome home;
  const fs::path perch = home.register_agent("stopper", "s-stop");

  const ToolRun empty = hook_check(home, stop_payload("s-stop", false));
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(fs::exists(perch / ".idle-ready")) << "an agent that stops with nothing pending is idle";

  send(home, "stopper", "arrived during the turn");
  const ToolRun woken = hook_check(home, stop_payload("s-stop", false));
  EXPECT_EQ(event_named_by(woken), "Stop") << woken.out;
  EXPECT_EQ(bodies_shown(woken), std::vector<std::string>{"arrived during the turn"});
  EXPECT_FALSE(fs::exists(perch / ".idle-ready")) << "the model takes another turn: the agent is busy";

  const ToolRun after = hook_check(home, event_payload("s-stop", "UserPromptSubmit"));
  EXPECT_EQ(after.out, "") << "a message shown on Stop is delivered";
}

// The host lets Stop hooks continue the model at most 8 times in a row (stop_hook_active marks a
// continuation), then ends the session, and a 9th Stop's context is never shown. The tool counts
// the continuations it sees, whoever caused them; tool calls inside a continuation are part of it.
TEST(ZelStopHook, PrintsOnNoStopTheHostWouldNotContinue) {
  enum class Step { message_arrives, tool_call, stop, stop_continued };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> stops_printing;  // for each Stop in order: whether it prints
  };
  // `first`, then `block` seven times, then `last`: nine Stops when each holds one.
  const auto chain = [](std::vector<Step> first, std::vector<Step> block, std::vector<Step> last) {
    std::vector<Step> steps = first;
    for (int i = 0; i < 7; ++i) steps.insert(steps.end(), block.begin(), block.end());
    steps.insert(steps.end(), last.begin(), last.end());
    return steps;
  };
  using enum Step;
  const std::vector<bool> eight_then_kept = {true, true, true, true, true, true, true, true, false};
  const std::vector<Case> cases = {
      {"a message before every Stop",
       chain({message_arrives, stop}, {message_arrives, stop_continued}, {message_arrives, stop_continued}),
       eight_then_kept},
      {"tool calls inside every continuation",
       chain({tool_call, message_arrives, stop}, {tool_call, message_arrives, stop_continued},
             {tool_call, message_arrives, stop_continued}),
       eight_then_kept},
      {"continuations another Stop hook caused", chain({stop}, {stop_continued}, {message_arrives, stop_continued}),
       std::vector<bool>(9, false)},
      {"a Stop the host does not mark starts a new count",
       chain({message_arrives, stop}, {message_arrives, stop_continued},
             {message_arrives, stop_continued, message_arrives, stop, message_arrives, stop_continued}),
       {true, true, true, true, true, true, true, true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHome home;
    const fs::path perch = home.register_agent("stopper", "s-cap");
    std::vector<bool> printed;
    int sent = 0;
    for (const Step step : c.steps) {
      if (step == message_arrives) send(home, "stopper", "message " + std::to_string(++sent));
      if (step == tool_call) {
        EXPECT_EQ(hook_check(home, event_payload("s-cap", "PostToolUse")).out, "");
      }
      if (step == stop || step == stop_continued) {
        const ToolRun run = hook_check(home, stop_payload("s-cap", step == stop_continued));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        printed.push_back(!run.out.empty());
      }
    }
    EXPECT_EQ(printed, c.stops_printing);
    if (!printed.back()) {
      EXPECT_TRUE(fs::exists(perch / ".idle-ready")) << "the agent has stopped";
      const ToolRun next_turn = hook_check(home, event_payload("s-cap", "UserPromptSubmit"));
      EXPECT_FALSE(bodies_shown(next_turn).empty()) << "what no Stop could show waits for the next turn";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The payload's members for them

TEST(ZelPayloadReader, ReadsTheSubagentAndTheContinuationMarks) {
  struct Case {
    const char* payload;
    std::optional<std::string> agent_id;
    bool stop_hook_active;
  };
  const Case cases[] = {
      {R"({"session_id":"S1","agent_id":"a1","agent_type":"general-purpose"})", "a1", false},
      {R"({"session_id":"S1","tool_input":{"agent_id":"nested","stop_hook_active":true}})", std::nullopt, false},
      {R"({"session_id":"S1","agent_id":null,"stop_hook_active":null})", std::nullopt, false},
      {R"({"session_id":"S1","hook_event_name":"Stop","stop_hook_active":true})", std::nullopt, true},
      {R"({"session_id":"S1","hook_event_name":"Stop","stop_hook_active":false})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const zel::HookPayload payload = zel::parse_hook_payload(c.payload);
    EXPECT_EQ(payload.agent_id, c.agent_id);
    EXPECT_EQ(payload.stop_hook_active, c.stop_hook_active);
  }
  for (const char* refused : {R"({"agent_id":7})", R"({"stop_hook_active":"yes"})"}) {
    EXPECT_THROW(zel::parse_hook_payload(refused), zel::ToolError) << refused;
  }
}

}  // namespace
