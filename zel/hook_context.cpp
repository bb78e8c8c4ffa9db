#include "zel/hook_context.h"

#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/agents.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace zel {

std::optional<HookContext> read_hook_context(const std::vector<std::string>& arguments,
                                             std::string_view subcommand) {
  // Read to the end first: the host writes the payload, and a hook that stops early races with it.
  const ReadPayload input = read_standard_input_payload(fault_size(FaultPoint::payload_limit, unlimited_payload_bytes));
  if (!arguments.empty()) reject(std::string(subcommand) + " takes no arguments");
  HookPayload payload = input.take();
  const auto session_id = hook_session_id(payload);
  const auto state = state_directory();
  const auto agent_id = find_agent_for_session(state, session_id);
  if (!agent_id) {
    report(std::string(subcommand) + ": no agent is registered for session " + json_quoted(session_id));
    return std::nullopt;
  }
  return HookContext{std::move(payload), perch_path(state, *agent_id)};
}

}  // namespace zel
