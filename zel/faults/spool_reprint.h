// What "idle-reprints-messages" prints: every message of the agent's spool, delivered or not.
#pragma once

#include <filesystem>
#include <vector>

#include "zel/hook_output.h"

namespace zel {

// Every row of the spool in the perch, in arrival order; none when it has no messages table.
// Throws ToolError when the spool cannot be read.
std::vector<OutgoingMessage> every_spool_message(const std::filesystem::path& perch);

}  // namespace zel
