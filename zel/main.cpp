// The reference zel tool: hook-check, hook-idle, deliver, register and unregister.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/process.h"
#include "zel/commands.h"
#include "zel/fault_injection.h"
#include "zel/file_ops.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace {

constexpr std::string_view usage_text =
    "usage: zel <subcommand>\n"
    "  hook-check              print pending messages for the host (hook payload on stdin)\n"
    "  hook-idle               mark the agent idle (hook payload on stdin)\n"
    "  deliver RECEIVER SENDER queue the message on stdin for RECEIVER\n"
    "  register ID             register agent ID for the session (hook payload on stdin)\n"
    "  unregister              unregister the session's agent (hook payload on stdin)\n";

struct Subcommand {
  std::string_view name;
  zel::ExitCode (*run)(const std::vector<std::string>&);
  bool is_hook;  // hooks never fail the host's turn: they report on stderr and exit 0
};

constexpr Subcommand subcommands[] = {
    {"hook-check", zel::run_hook_check, true},
    {"hook-idle", zel::run_hook_idle, true},
    {"deliver", zel::run_deliver, false},
    {"register", zel::run_register, false},
    {"unregister", zel::run_unregister, false},
};

int run(const Subcommand& subcommand, const std::vector<std::string>& arguments) {
  const std::string prefix = std::string(subcommand.name) + ": ";
  try {
    const zel::ExitCode code = subcommand.run(arguments);
    return subcommand.is_hook ? 0 : static_cast<int>(code);
  } catch (const zel::ToolError& error) {
    zel::report(prefix + error.what());
    return subcommand.is_hook ? 0 : static_cast<int>(error.code());
  } catch (const std::exception& error) {
    zel::report(prefix + "unexpected failure: " + error.what());
    return subcommand.is_hook ? 0 : static_cast<int>(zel::ExitCode::Failed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool output_closed = zel::fill_closed_standard_streams();
  platform::use_binary_standard_streams();
  zel::use_binary_standard_input();
  platform::ignore_broken_pipe_signal();  // a host that stops reading must not kill a hook

  // The platform gives the arguments as UTF-8 (the narrow argv is in the ANSI code page on Windows).
  std::vector<std::string> arguments = platform::process_arguments(argc, argv);
  if (arguments.empty()) arguments.assign(argv, argv + argc);
  if (!arguments.empty()) arguments.erase(arguments.begin());  // the program path
  if (arguments.empty()) {
    zel::report(std::string("no subcommand given\n") + std::string(usage_text));
    return static_cast<int>(zel::ExitCode::Rejected);
  }
  if (arguments[0] == "--help" || arguments[0] == "help") {
    std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
    return 0;
  }
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  for (const auto& subcommand : subcommands) {
    if (arguments[0] != subcommand.name) continue;
    zel::fault_at_start(subcommand.name);
    if (output_closed && subcommand.name == "hook-check") {
      // Printing into nothing and marking the messages delivered would lose them. The payload is
      // still read to its end, as every run does, so the host's write never fails.
      try {
        zel::read_standard_input(0);
      } catch (const zel::ToolError&) {
      }
      zel::report("hook-check: standard output is closed, so no message can reach the host; they stay pending");
      return 0;
    }
    return zel::fault_at_exit(subcommand.name, run(subcommand, rest));
  }
  zel::report("unknown subcommand " + zel::json_quoted(arguments[0]) + "\n" + std::string(usage_text));
  return static_cast<int>(zel::ExitCode::Rejected);
}
