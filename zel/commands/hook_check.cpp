// `zel hook-check`: hands the agent of the payload's session every pending message as hook output,
// marks them delivered, and clears the agent's `.has-messages` and `.idle-ready` sentinels.
#include "zel/commands/subcommand.h"
#include "zel/drain.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/hook_context.h"
#include "zel/layout.h"
#include "zel/utf8.h"

namespace zel {

extern const Subcommand hook_check_command;

namespace {

// Used when the payload does not say which event runs the hook: the event after each tool call.
constexpr const char* default_event_name = "PostToolUse";

ExitCode run(const std::vector<std::string>& arguments) {
  const auto context = read_hook_context(arguments, "hook-check");
  if (!context) return ExitCode::Ok;
  const auto& [payload, perch] = *context;
  const std::string event = payload.hook_event_name.value_or(default_event_name);
  if (!event_injects(event)) {
    report("hook-check: the host shows the session's agent no additionalContext from a " + json_quoted(event) +
           " hook, so nothing is printed and every message stays pending");
    fault_point_at(FaultPoint::event_refused, perch);
    return ExitCode::Ok;
  }

  // The agent is busy again. A damaged sentinel must not keep its messages from it.
  if (!fault_skips(FaultPoint::clear_idle_ready)) {
    remove_file_reporting(perch / idle_ready_sentinel, "the agent still looks idle");
  }
  fault_point_at(FaultPoint::hook_check_drains, perch);
  std::optional<SessionStart> start;
  if (event == "SessionStart") start = SessionStart{payload.source, payload.transcript_path};
  drain_messages(perch, event, start);
  return ExitCode::Ok;
}

}  // namespace

const Subcommand hook_check_command{"hook-check", {}, Input::HookPayload, Access::Writes,
                                    "print pending messages for the host (hook payload on stdin)", run, true};

}  // namespace zel
