// One subcommand of the tool: its usage line and its work. Each lives in its own file here, over
// the tool's library; main's table lists them, and both the dispatch and the usage text come from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zel/tool_error.h"

namespace zel {

struct Subcommand {
  std::string_view name;
  std::string_view arguments;  // as the usage shows them after the name; empty when it takes none
  std::string_view summary;    // what it does, in the usage text
  // Reads standard input to the end first, then does its work; failures are raised as ToolError.
  ExitCode (*run)(const std::vector<std::string>& arguments);
  bool is_hook;  // hooks never fail the host's turn: they report on stderr and exit 0
};

extern const Subcommand hook_check_command;
extern const Subcommand hook_idle_command;
extern const Subcommand deliver_command;
extern const Subcommand register_command;
extern const Subcommand unregister_command;
extern const Subcommand status_command;

}  // namespace zel
