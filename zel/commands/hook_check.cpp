// `zel hook-check`: hands the agent of the payload's session every pending message as hook output,
// marks them delivered, and clears the agent's `.has-messages` and `.idle-ready` sentinels. On Stop
// it marks the agent idle instead when it prints nothing.
#include "zel/commands/subcommand.h"
#include "zel/drain.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/hook_context.h"
#include "zel/layout.h"
#include "zel/stop_chain.h"
#include "zel/utf8.h"

namespace zel {

extern const Subcommand hook_check_command;

namespace {

// Used when the payload does not say which event runs the hook: the event after each tool call.
constexpr const char* default_event_name = "PostToolUse";

void mark_busy(const std::filesystem::path& perch) {
  if (!fault_skips(FaultPoint::clear_idle_ready)) {
    remove_file_reporting(perch / idle_ready_sentinel, "the agent still looks idle");
  }
}

// A Stop's context makes the model take another turn: what is pending is shown there, within the
// host's limit of continuations; a Stop that shows nothing lets the agent stop, idle.
void check_on_stop(const HookPayload& payload, const std::filesystem::path& perch) {
  bool printed = false;
  if (stop_context_reaches_the_model(perch, payload.stop_hook_active)) {
    printed = drain_messages(perch, "Stop", std::nullopt, payload.transcript_path);
  } else {
    report("hook-check: the host has continued this agent " + std::to_string(max_stop_continuations) +
           " times in a row and ends the session rather than show another Stop's context, so nothing is printed "
           "and every message waits for the agent's next turn");
  }
  if (printed) {
    mark_busy(perch);
    return;
  }
  fault_point_at(FaultPoint::stop_printed_nothing, perch);
  if (!fault_skips(FaultPoint::set_idle_ready)) create_marker_file(perch / idle_ready_sentinel);
}

ExitCode run(const std::vector<std::string>& arguments) {
  const auto context = read_hook_context(arguments, "hook-check");
  if (!context) return ExitCode::Ok;
  const auto& [payload, perch] = *context;
  // The host shows a subagent's hook context to that subagent only, never to the session's agent.
  if (payload.agent_id && !fault_skips(FaultPoint::refuse_subagent_hooks)) {
    report("hook-check: subagent " + json_quoted(*payload.agent_id) +
           " of the session runs this hook and the host shows its context to that subagent only, so nothing "
           "is printed and every message stays pending");
    return ExitCode::Ok;
  }
  const std::string event = payload.hook_event_name.value_or(default_event_name);
  if (!event_injects(event)) {
    report("hook-check: the host shows the session's agent no additionalContext from a " + json_quoted(event) +
           " hook, so nothing is printed and every message stays pending");
    fault_point_at(FaultPoint::event_refused, perch);
    return ExitCode::Ok;
  }
  if (event == "Stop") {
    check_on_stop(payload, perch);
    return ExitCode::Ok;
  }

  // The agent is busy again. A damaged sentinel must not keep its messages from it.
  mark_busy(perch);
  fault_point_at(FaultPoint::hook_check_drains, perch);
  std::optional<SessionStart> start;
  if (event == "SessionStart") start = SessionStart{payload.source, payload.transcript_path};
  drain_messages(perch, event, start, payload.transcript_path);
  return ExitCode::Ok;
}

}  // namespace

const Subcommand hook_check_command{"hook-check", {}, Input::HookPayload, Access::Writes,
                                    "print pending messages for the host (hook payload on stdin)", run, true};

}  // namespace zel
