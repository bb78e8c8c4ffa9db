// `zel hook-idle`: marks the agent of the payload's session idle (`.idle-ready`); prints nothing,
// drains nothing.
#include "zel/commands/subcommand.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/hook_context.h"
#include "zel/layout.h"

namespace zel {

extern const Subcommand hook_idle_command;

namespace {

// The inbox and the spool are left alone: messages that arrive while the agent is idle wait for a
// poll, and whatever hook-check already printed is marked and never printed again.
ExitCode run(const std::vector<std::string>& arguments) {
  const auto context = read_hook_context(arguments, "hook-idle");
  if (!context) return ExitCode::Ok;
  const auto& perch = context->perch;
  fault_point_at(FaultPoint::hook_idle_marks, perch);
  if (!fault_skips(FaultPoint::set_idle_ready)) create_marker_file(perch / idle_ready_sentinel);
  return ExitCode::Ok;
}

}  // namespace

const Subcommand hook_idle_command{"hook-idle", {}, Input::HookPayload, Access::Writes,
                                   "mark the agent idle (hook payload on stdin)", run, true};

}  // namespace zel
