#include "tests/hook_chain_tool.h"

#include <nlohmann/json.hpp>

#include "runner/check.h"
#include "runner/escaping.h"
#include "tests/hook_chain_text.h"

namespace hook_chain {
namespace {

// The failure texts of one kind of run, each followed by ": " and the error's description.
struct RunFailureTexts {
  std::string_view spawn;
  std::string_view wait;
};

constexpr RunFailureTexts hook_check_failures{"failed to spawn hook-check", "failed to wait on hook-check"};
constexpr RunFailureTexts hook_idle_failures{"failed to spawn hook-idle", "failed to wait on hook-idle"};
constexpr RunFailureTexts deliver_failures{"deliver failed", "deliver failed"};

[[noreturn]] void fail_with(std::string_view prefix, const std::error_code& error, std::source_location where) {
  runner::fail(std::string(prefix) + ": " + platform::describe(error), where);
}

std::string compact(const nlohmann::ordered_json& value, std::source_location where) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    runner::fail_unexpected_error(error.what(), where);
  }
}

// Starts the child, hands it `input`, closes its standard input and collects everything it writes.
platform::ChildOutput run_with_input(const platform::Command& command, std::string_view input,
                                     const RunFailureTexts& failures, std::source_location where) {
  auto [child, spawn_error] = platform::Child::spawn(command);
  if (spawn_error || !child) fail_with(failures.spawn, spawn_error, where);
  if (!child->has_stdin()) {
    child->wait_with_output();
    runner::fail_missing_value(where);
  }
  if (auto write_error = child->write_stdin(input)) {
    // Reap the child before failing: it must not outlive the sandbox that is about to be removed.
    child->wait_with_output();
    runner::fail_unexpected_error(platform::describe(write_error), where);
  }
  auto [output, wait_error] = child->wait_with_output();
  if (wait_error) fail_with(failures.wait, wait_error, where);
  return std::move(output);
}

HookOutput run_hook(std::string_view zel_bin, const std::filesystem::path& home, std::string_view session_id,
                    std::string_view subcommand, const std::string& payload, const RunFailureTexts& failures,
                    std::source_location where) {
  platform::Command command = zel_command(zel_bin, home);
  command.args.emplace_back(subcommand);
  command.env.emplace_back("ZEL_SESSION_ID", std::string(session_id));
  platform::ChildOutput output = run_with_input(command, payload, failures, where);
  return HookOutput{runner::to_valid_utf8(output.stdout_bytes), runner::to_valid_utf8(output.stderr_bytes),
                    output.exit_code.value_or(-1)};
}

}  // namespace

std::string hook_check_payload(std::string_view session_id) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["session_id"] = std::string(session_id);
  return compact(payload, std::source_location::current());
}

std::string hook_idle_payload(std::string_view session_id) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["session_id"] = std::string(session_id);
  payload["hook_event_name"] = "Stop";
  return compact(payload, std::source_location::current());
}

platform::Command zel_command(std::string_view zel_bin, const std::filesystem::path& home) {
  platform::Command command;
  command.program = path_from_text(zel_bin);
  const std::string home_text = path_text(home);
  command.env = {{"HOME", home_text}, {"USERPROFILE", home_text}, {"QIM_HOME", path_text(home / ".qim")}};
  return command;
}

HookOutput run_hook_check(std::string_view zel_bin, const std::filesystem::path& home, std::string_view session_id,
                          std::source_location where) {
  return run_hook(zel_bin, home, session_id, "hook-check", hook_check_payload(session_id), hook_check_failures,
                  where);
}

HookOutput run_hook_idle(std::string_view zel_bin, const std::filesystem::path& home, std::string_view session_id,
                         std::source_location where) {
  return run_hook(zel_bin, home, session_id, "hook-idle", hook_idle_payload(session_id), hook_idle_failures, where);
}

platform::ChildOutput run_deliver(const platform::Command& command, std::string_view body,
                                  std::source_location where) {
  return run_with_input(command, body, deliver_failures, where);
}

}  // namespace hook_chain
