/*
 * Runs the tool as a child process with given input and turns each way a run can go wrong into a
 * failed test case. The public run functions build a command and pass it to run_with_input, which
 * sets the limits, spawns, waits and then judges the result in a fixed order. A nonzero exit
 * status is not a failure here; it goes back to the caller to check. Apart from run_deliver, which
 * returns the raw output, the run functions decode both streams to valid UTF-8.
 */
#include "tests/hook_chain_tool.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <limits>

#include "platform/console.h"
#include "runner/suite.h"
#include "tests/hook_chain_text.h"

namespace hook_chain {
namespace {

using namespace std::chrono_literals;

// The failure texts of one kind of run, each followed by ": " and the error's description.
struct RunFailureTexts {
  // These are views only, so the texts behind them must live until the run has returned.
  std::string_view subcommand;
  std::string_view spawn;
  std::string_view wait;
};

constexpr RunFailureTexts hook_check_failures{"hook-check", "failed to spawn hook-check",
                                              "failed to wait on hook-check"};
constexpr RunFailureTexts hook_idle_failures{"hook-idle", "failed to spawn hook-idle", "failed to wait on hook-idle"};
constexpr RunFailureTexts deliver_failures{"deliver", "deliver failed", "deliver failed"};

// How often a wait looks whether the runner has given up on the test.
constexpr std::chrono::milliseconds abandonment_check_interval{25};

[[noreturn]] void fail_with(std::string_view prefix, const std::error_code& error, std::source_location where) {
  runner::fail(std::string(prefix) + ": " + platform::describe(error), where);
}

// Writes the JSON without added white space. dump() throws on a string that is not valid UTF-8, so
// a malformed session id fails the case here instead of reaching the tool.
std::string compact(const nlohmann::ordered_json& value, std::source_location where) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    runner::fail_unexpected_error(error.what(), where);
  }
}

platform::WaitLimits tool_run_limits(std::optional<std::chrono::seconds> time_limit) {
  platform::WaitLimits limits;
  // The deadline is a fixed point in time taken before the child is spawned, so starting the child
  // counts against the limit too. Without a limit it is left unset.
  if (time_limit) limits.deadline = std::chrono::steady_clock::now() + *time_limit;
  limits.stop_requested = &runner::current_test_abandoned;
  limits.check_interval = abandonment_check_interval;
  limits.output_grace = output_grace;
  limits.kept_per_stream = kept_output_bytes;
  // The tail kept of an overlong stream is as long as one side of an excerpt, so output_excerpt
  // can show the true end of the output.
  limits.kept_tail = excerpt_side_bytes;
  return limits;
}

// Builds the closing part of a failure text. `until` is put in right after "standard output": "
// until then" for a killed run, empty for one that ended by itself.
std::string printed(const platform::ChildOutput& output, std::string_view until) {
  return "; its standard output" + std::string(until) + ": \"" +
         output_excerpt(output.stdout_bytes, output.stdout_excess) + "\"; its standard error: \"" +
         output_excerpt(output.stderr_bytes, output.stderr_excess) + "\"";
}

// A signal is looked at first; a child with neither a signal nor an exit code still gets a
// readable text.
std::string exit_status_text(const platform::ChildOutput& output) {
  if (output.end_signal) return "was ended by signal " + std::to_string(*output.end_signal);
  if (!output.exit_code) return "ended without an exit status";
  return "exited with status " + std::to_string(*output.exit_code);
}

[[noreturn]] void fail_killed(const platform::ChildOutput& output, std::optional<std::chrono::seconds> time_limit,
                              const RunFailureTexts& failures, std::source_location where) {
  std::string text(failures.subcommand);
  // Every other kill reason is reported as the time limit, which is why the caller must rule out
  // KillReason::None first.
  if (output.killed == platform::KillReason::StopRequested) {
    text += " was killed: the run gave up on this test";
  } else {
    text += " was killed after running past the limit of " + std::to_string(time_limit.value_or(0s).count()) +
            " s set by " + tool_timeout_setting;
  }
  runner::fail(text + printed(output, " until then"), where);
}

// A tool that leaves work behind races the host's next hook; one that leaves its output held
// keeps the host waiting. Either fails the case; the processes were ended by the wait.
void check_group_ended_with_tool(const platform::ChildOutput& output, const RunFailureTexts& failures,
                                 std::source_location where) {
  const std::string tool(failures.subcommand);
  // Tested before left_running, so when both hold, the case fails with the text about the held
  // output.
  if (output.output_held) {
    runner::fail(tool + " " + exit_status_text(output) +
                     ", but a process it started still held its output " + std::to_string(output_grace.count()) +
                     " ms later; its process group was ended" + printed(output, ""),
                 where);
  }
  if (output.left_running > 0) {
    const std::size_t count = output.left_running;
    runner::fail(tool + " " + exit_status_text(output) + " but left " + std::to_string(count) +
                     (count == 1 ? " process it started running; it was ended"
                                 : " processes it started running; they were ended") +
                     " (a hook must finish its work before it exits)" + printed(output, ""),
                 where);
  }
}

void check_output_within_bound(const platform::ChildOutput& output, const RunFailureTexts& failures,
                               std::source_location where) {
  if (!output.stdout_excess.any() && !output.stderr_excess.any()) return;
  // The full size of a stream is what was kept, plus what was dropped, plus the tail. With 1048576
  // bytes kept, 100 dropped and a tail of 2048, it reports 1050724.
  auto size_of = [](const std::string& kept, const platform::StreamExcess& excess) {
    return std::to_string(kept.size() + excess.dropped + excess.tail.size());
  };
  runner::fail(std::string(failures.subcommand) + " printed " + size_of(output.stdout_bytes, output.stdout_excess) +
                   " bytes to its standard output and " + size_of(output.stderr_bytes, output.stderr_excess) +
                   " to its standard error, past the " + std::to_string(kept_output_bytes) +
                   " bytes the suite keeps of a stream" + printed(output, ""),
               where);
}

// Starts the child and feeds it `input` while collecting everything it writes, within the limits
// of a tool run. The child and its whole group are always ended before this returns or fails:
// nothing of it may outlive the sandbox that is about to be removed.
platform::ChildOutput run_with_input(const platform::Command& command, std::string_view input,
                                     const RunFailureTexts& failures, std::source_location where) {
  // Read anew for each run and before the spawn, so a malformed setting fails the case without
  // starting a child.
  const auto time_limit = tool_time_limit(platform::environment_variable(tool_timeout_setting), where);
  const platform::WaitLimits limits = tool_run_limits(time_limit);
  auto [child, spawn_error] = platform::Child::spawn(command);
  if (spawn_error || !child) fail_with(failures.spawn, spawn_error, where);
  if (!child->has_stdin()) {
    // The case fails either way, but the child is waited for first so that it does not outlive the
    // failure. The result is not needed.
    child->wait_with_output({}, limits);
    runner::fail_missing_value(where);
  }
  auto [output, wait_error] = child->wait_with_output(input, limits);
  // The order of these checks decides which fault is named. A kill comes first because cutting the
  // child off can also break the writing of its input, and that would otherwise be reported
  // instead of the cause. Errors of the input and of the wait itself come last.
  if (output.killed != platform::KillReason::None) fail_killed(output, time_limit, failures, where);
  check_group_ended_with_tool(output, failures, where);
  check_output_within_bound(output, failures, where);
  if (output.input_error) runner::fail_unexpected_error(platform::describe(output.input_error), where);
  if (wait_error) fail_with(failures.wait, wait_error, where);
  // `output` is a structured binding, which a plain return would copy; the move avoids copying the
  // collected streams.
  return std::move(output);
}

// Shared by both hook runs. Unlike run_tool it also puts the session into the environment, so the
// tool is given it there as well as in the payload.
HookOutput run_hook(std::string_view zel_bin, const std::filesystem::path& home, std::string_view session_id,
                    std::string_view subcommand, const std::string& payload, const RunFailureTexts& failures,
                    std::source_location where) {
  platform::Command command = zel_command(zel_bin, home);
  command.args.emplace_back(subcommand);
  command.env.emplace_back("ZEL_SESSION_ID", std::string(session_id));
  platform::ChildOutput output = run_with_input(command, payload, failures, where);
  // Decoding happens only after the checks have passed, so the byte counts in failure texts refer
  // to the raw output.
  return HookOutput{runner::to_valid_utf8(output.stdout_bytes), runner::to_valid_utf8(output.stderr_bytes),
                    output.exit_code.value_or(-1)};
}

}  // namespace

std::optional<std::chrono::seconds> tool_time_limit(const std::optional<std::string>& setting,
                                                    std::source_location where) {
  if (!setting || setting->empty()) return std::nullopt;
  // Digits alone: from_chars takes no sign, space or other text, and refuses a value past 64 bits.
  std::uint64_t seconds = 0;
  const char* end = setting->data() + setting->size();
  const auto [stop, error] = std::from_chars(setting->data(), end, seconds);
  // `stop != end` rejects trailing text: "30s" parses as 30 but stops at the "s". The last test
  // rejects 4294967296, which fits 64 bits but lies above the allowed range.
  if (error != std::errc() || stop != end || seconds == 0 || seconds > std::numeric_limits<std::uint32_t>::max()) {
    runner::fail(std::string(tool_timeout_setting) +
                     " must be a whole number of seconds from 1 to 4294967295, or unset for no limit; got \"" +
                     runner::to_valid_utf8(*setting) + "\"",
                 where);
  }
  return std::chrono::seconds(seconds);
}

std::string hook_check_payload(std::string_view session_id) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["session_id"] = std::string(session_id);
  // This function takes no location, so a failure to write the JSON is reported at this line and
  // not at the caller's.
  return compact(payload, std::source_location::current());
}

// ordered_json keeps members in the order they were added, so session "s1" gives
// {"session_id":"s1","hook_event_name":"Stop"}.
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
  // Sets the whole list, so further variables must be appended afterwards, as run_hook does.
  command.env = {{"HOME", home_text}, {"USERPROFILE", home_text}, {"QIM_HOME", path_text(home / ".qim")}};
  // Lets the wait end the processes the tool started along with the tool. run_deliver takes its
  // command ready-made, so a caller that builds one without this function has to set it itself.
  command.own_group = true;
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

// The caller gets the undecoded output and has to look at the exit status, which may be missing if
// a signal ended the child.
platform::ChildOutput run_deliver(const platform::Command& command, std::string_view body,
                                  std::source_location where) {
  return run_with_input(command, body, deliver_failures, where);
}

HookOutput run_tool(std::string_view zel_bin, const std::filesystem::path& home, const std::vector<std::string>& args,
                    std::string_view input, std::source_location where) {
  // These three strings are locals because RunFailureTexts only points at them. For the arguments
  // {"register", "joiner"} a failed start reads "failed to spawn register: ..."; with no arguments
  // the name is "zel".
  const std::string subcommand = args.empty() ? std::string("zel") : args.front();
  const std::string spawn = "failed to spawn " + subcommand;
  const std::string wait = "failed to wait on " + subcommand;
  platform::Command command = zel_command(zel_bin, home);
  // The arguments are passed on unchanged, with the subcommand as the first of them.
  command.args.insert(command.args.end(), args.begin(), args.end());
  platform::ChildOutput output = run_with_input(command, input, RunFailureTexts{subcommand, spawn, wait}, where);
  return HookOutput{runner::to_valid_utf8(output.stdout_bytes), runner::to_valid_utf8(output.stderr_bytes),
                    output.exit_code.value_or(-1)};
}

}  // namespace hook_chain
