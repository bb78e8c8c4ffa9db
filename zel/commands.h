// The tool's subcommands. Each reads its standard input to the end first, then does its work;
// failures are raised as ToolError.
#pragma once

#include <string>
#include <vector>

#include "zel/tool_error.h"

namespace zel {

// Hands the agent of the payload's session every pending message as hook output, marks them
// delivered, and clears the agent's `.has-messages` and `.idle-ready` sentinels.
ExitCode run_hook_check(const std::vector<std::string>& arguments);

// Marks the agent of the payload's session idle (`.idle-ready`); prints nothing, drains nothing.
ExitCode run_hook_idle(const std::vector<std::string>& arguments);

// `deliver RECEIVER SENDER`: queues standard input as a message and sets `.has-messages`.
ExitCode run_deliver(const std::vector<std::string>& arguments);

// `register ID`: registers agent ID for the session of the hook payload on standard input.
ExitCode run_register(const std::vector<std::string>& arguments);

// `unregister`: the session of the hook payload on standard input stops resolving to its agent.
ExitCode run_unregister(const std::vector<std::string>& arguments);

}  // namespace zel
