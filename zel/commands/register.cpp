// `zel register ID`: registers agent ID for the session of the hook payload on standard input.
#include "zel/agents.h"
#include "zel/commands/subcommand.h"
#include "zel/drain.h"
#include "zel/hook_payload.h"
#include "zel/layout.h"
#include "zel/utf8.h"

namespace zel {

// Ties an agent id from the command line to the session named in the hook payload, handing both to
// register_agent together with the payload's source and transcript path.
extern const Subcommand register_command;

namespace {

constexpr Parameter parameters[] = {{"ID", "agent"}};

ExitCode run(const std::vector<std::string>& arguments) {
  // Standard input is consumed before the argument count is checked, so even a wrong call reads
  // its payload.
  const HookPayload payload = lifecycle_payload_from_standard_input();
  const std::string session_id = hook_session_id(payload);
  if (arguments.size() != 1) reject_usage(register_command);
  const std::string& agent_id = arguments[0];
  check_agent_id(agent_id);
  // The state directory is requested only after the id has passed its check, so a refused id
  // creates none.
  register_agent(state_directory_made_if_missing(), agent_id, session_id, SessionStart{payload.source, payload.transcript_path});
  return ExitCode::Ok;
}

}  // namespace

const Subcommand register_command{"register", parameters, Input::HookPayload, Access::Writes,
                                  "register agent ID for the session (hook payload on stdin)", run, false};

}  // namespace zel
