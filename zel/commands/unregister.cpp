// `zel unregister`: the session of the hook payload on standard input stops resolving to its agent.
#include "zel/agents.h"
#include "zel/commands/subcommand.h"
#include "zel/file_ops.h"
#include "zel/hook_payload.h"
#include "zel/layout.h"
#include "zel/utf8.h"

namespace zel {

extern const Subcommand unregister_command;

namespace {

ExitCode run(const std::vector<std::string>& arguments) {
  const std::string session_id = session_from_standard_input();
  if (!arguments.empty()) reject_usage(unregister_command);
  if (!unregister_session(state_directory(), session_id)) {
    report("unregister: no agent is registered for session " + json_quoted(session_id));
  }
  return ExitCode::Ok;
}

}  // namespace

const Subcommand unregister_command{"unregister", {}, Input::HookPayload, Access::Writes,
                                    "unregister the session's agent (hook payload on stdin)", run, false};

}  // namespace zel
