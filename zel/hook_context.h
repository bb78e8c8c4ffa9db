// What both hooks start from: the payload read from standard input and the perch of its session's agent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zel/hook_payload.h"

namespace zel {

struct HookContext {
  HookPayload payload;
  std::filesystem::path perch;
};

// Reads the whole payload, then checks the arguments, the size and the session; raises ToolError.
HookContext read_hook_context(const std::vector<std::string>& arguments, std::string_view subcommand);

}  // namespace zel
