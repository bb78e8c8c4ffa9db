// Running the tool under test as a child process against a sandbox home, as the host would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace hook_chain {

// The result of one hook run. Texts are UTF-8 with invalid sequences replaced by U+FFFD.
struct HookOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = -1;  // -1 when the child ended without an exit code
};

// The suite's own setting: the bound on each tool run, in whole seconds; unset or empty means no bound.
inline constexpr const char* tool_timeout_setting = "HOOK_CHAIN_TOOL_TIMEOUT";

// The bound a value of the setting gives (nullopt: none). A value that is not a whole number of
// seconds from 1 to 4294967295 fails the case with a text naming the setting.
std::optional<std::chrono::seconds> tool_time_limit(const std::optional<std::string>& setting,
                                                    std::source_location where = std::source_location::current());

// Bytes kept of each of a tool run's output streams. No case makes a correct tool print more than
// a few hundred bytes, and the host shows a hook's output inline only up to 10,000 characters, so
// output past this is a fault whatever it holds; it bounds what seven parallel cases hold to 14 MiB,
// so that no verdict depends on the memory available.
inline constexpr std::size_t kept_output_bytes = std::size_t{1} << 20;

// How long a tool's output may stay open after the tool exited: a process it started still holds it.
inline constexpr std::chrono::milliseconds output_grace{500};

// Each tool runs as a group of its own (a process group; on Windows a job object) and every tool
// run below ends that whole group whenever it ends the tool. The run fails the case, with a
// bounded excerpt of what the tool had printed, when
// - the run passes the bound of the setting (the group is killed);
// - the runner has abandoned the test (a fail-fast stop; the group is killed), so that the case
//   unwinds and removes its sandbox home;
// - the tool exited but a process it started still holds its output after `output_grace`;
// - the tool exited leaving processes of its group running (they are ended first);
// - the tool printed more than `kept_output_bytes` to a stream (the rest is read and counted).

// The compact hook payloads handed to hook-check and hook-idle on standard input.
std::string hook_check_payload(std::string_view session_id);
std::string hook_idle_payload(std::string_view session_id);

// A not yet started tool child: program `zel_bin`, no arguments, HOME, USERPROFILE and QIM_HOME
// pointing into `home`, all three standard streams on pipes.
platform::Command zel_command(std::string_view zel_bin, const std::filesystem::path& home);

// Runs `zel hook-check` with the session in its payload and environment.
HookOutput run_hook_check(std::string_view zel_bin, const std::filesystem::path& home, std::string_view session_id,
                          std::source_location where = std::source_location::current());

// Runs `zel hook-idle` for the host's Stop event with the session in its payload and environment.
HookOutput run_hook_idle(std::string_view zel_bin, const std::filesystem::path& home, std::string_view session_id,
                         std::source_location where = std::source_location::current());

// Starts `command`, writes `body` to its standard input and collects its raw output ("deliver failed" on error).
platform::ChildOutput run_deliver(const platform::Command& command, std::string_view body,
                                  std::source_location where = std::source_location::current());

// Runs `zel ARGS...` with `input` on its standard input and no session variable (the payload
// names the session, as the host's does); the failure texts of starting and waiting name ARGS[0].
HookOutput run_tool(std::string_view zel_bin, const std::filesystem::path& home, const std::vector<std::string>& args,
                    std::string_view input, std::source_location where = std::source_location::current());

}  // namespace hook_chain
