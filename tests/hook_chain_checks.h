// The hook-chain cases' checks and tool runs under names that stay when the source moves. Each one,
// before it judges, notes its case, its name and its line in the file the setting names (nothing when
// unset), so that the fault catalogue names the check a fault must fail and a test learns from a run
// which line the report must point at, without reading the suite's source.
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "runner/check.h"
#include "tests/hook_chain_tool.h"

namespace hook_chain {

// The suite's own setting: the file the noted checks are appended to, one line each:
// "<case>\t<name>\t<line>\n". A tool run is noted as "run <subcommand>".
inline constexpr const char* check_log_setting = "HOOK_CHAIN_CHECK_LOG";

// The name a tool run of `subcommand` is noted under.
inline std::string run_check_name(std::string_view subcommand) { return "run " + std::string(subcommand); }

// Appends the note of check `name` at `where` for the calling test thread's case.
void note_check(std::string_view name, std::source_location where);

inline void check(std::string_view name, bool condition, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  note_check(name, where);
  runner::check(condition, message, where);
}

inline void check_that(std::string_view name, bool condition, std::string_view condition_text,
                       std::source_location where = std::source_location::current()) {
  note_check(name, where);
  runner::check_that(condition, condition_text, where);
}

template <class L, class R>
void check_eq(std::string_view name, const L& left, const R& right, std::string_view message,
              std::source_location where = std::source_location::current()) {
  note_check(name, where);
  runner::check_eq(left, right, message, where);
}

template <class L, class R>
void check_eq(std::string_view name, const L& left, const R& right,
              std::source_location where = std::source_location::current()) {
  note_check(name, where);
  runner::check_eq(left, right, where);
}

// The tool runs of the cases, noted as "run hook-check", "run hook-idle" and "run deliver".
inline HookOutput noted_hook_check(std::string_view zel_bin, const std::filesystem::path& home,
                                   std::string_view session_id,
                                   std::source_location where = std::source_location::current()) {
  note_check(run_check_name("hook-check"), where);
  return run_hook_check(zel_bin, home, session_id, where);
}

inline HookOutput noted_hook_idle(std::string_view zel_bin, const std::filesystem::path& home,
                                  std::string_view session_id,
                                  std::source_location where = std::source_location::current()) {
  note_check(run_check_name("hook-idle"), where);
  return run_hook_idle(zel_bin, home, session_id, where);
}

inline platform::ChildOutput noted_deliver(const platform::Command& command, std::string_view body,
                                           std::source_location where = std::source_location::current()) {
  note_check(run_check_name("deliver"), where);
  return run_deliver(command, body, where);
}

}  // namespace hook_chain
