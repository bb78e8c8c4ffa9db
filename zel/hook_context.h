// What both hooks start from: the payload read from standard input and the perch of its session's agent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/hook_payload.h"

namespace zel {

struct HookContext {
  HookPayload payload;
  std::filesystem::path perch;
};

// Reads the whole payload, then checks the arguments, the payload and the session; raises ToolError.
// A session with no registered agent is reported on standard error and gives nothing: hooks run
// in every session of the host, most of them without an agent, and a thrown exception is the
// costliest part of such a short run (its first throw sorts the program's unwind tables).
std::optional<HookContext> read_hook_context(const std::vector<std::string>& arguments, std::string_view subcommand);

}  // namespace zel
