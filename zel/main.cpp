// The reference zel tool: finds the subcommand in the table and runs it.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/standard_streams.h"
#include "zel/commands/subcommand.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/spool.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace {

using zel::Subcommand;

// What was asked for, on standard output: exit 0, or 1 when it could not be written.
int print(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  return written ? 0 : static_cast<int>(zel::ExitCode::Failed);
}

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
  const bool output_closed = platform::null_device_on_closed_standard_streams();
  platform::use_binary_standard_streams();
  platform::use_binary_standard_input();
  platform::ignore_broken_pipe_signal();  // a host that stops reading must not kill a hook
  zel::use_sqlite_from_one_thread();        // the tool starts no thread

  // The platform gives the arguments as UTF-8 (the narrow argv is in the ANSI code page on Windows).
  std::vector<std::string> arguments = platform::process_arguments(argc, argv);
  if (arguments.empty()) arguments.assign(argv, argv + argc);
  if (!arguments.empty()) arguments.erase(arguments.begin());  // the program path
  if (arguments.empty()) {
    zel::report(std::string("no subcommand given\n") + zel::usage_text());
    return static_cast<int>(zel::ExitCode::Rejected);
  }
  if (arguments[0] == "--help" || arguments[0] == "help") return print(zel::usage_text());
  if (arguments[0] == "--version") return print(zel::version_text() + "\n");
  const Subcommand* found = zel::find_subcommand(arguments[0]);
  if (found == nullptr) {
    zel::report("unknown subcommand " + zel::json_quoted(arguments[0]) + "\n" + zel::usage_text());
    return static_cast<int>(zel::ExitCode::Rejected);
  }
  const Subcommand& subcommand = *found;
  zel::fault_point(zel::FaultPoint::subcommand_started, subcommand.name);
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
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  return zel::fault_exit_status(subcommand.name, run(subcommand, rest));
}
