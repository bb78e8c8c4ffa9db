// The suite's registry as the runner lists it: seven cases in name order with their fixed positions.
#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "tests/support/child_run.h"

// Reads the Linux build's executable; the cross build lists its table through CTest entries of its own.
#ifndef _WIN32
namespace {

TEST(HookChainTable, ListsTheSevenCasesWithTheirFixedSourcePositions) {
  platform::Command command;
  command.program = HOOK_CHAIN_SUITE;
  command.args = {"-Z", "unstable-options", "--list", "--format", "json"};
  command.env = {{"RUNNER_EXPERIMENTAL", ""}};
  command.stdin_mode = platform::StreamMode::Null;
  const auto output = test_support::run_child(command);

  auto entry = [](const char* name, int line, int end_col) {
    return std::string(R"({ "type": "test", "event": "discovered", "name": ")") + name +
           R"(", "ignore": false, "ignore_message": "", "source_path": "tests\\hook_chain.cpp", "start_line": )" +
           std::to_string(line) + R"(, "start_col": 4, "end_line": )" + std::to_string(line) +
           R"(, "end_col": )" + std::to_string(end_col) + " }\n";
  };
  const std::string expected = std::string(R"({ "type": "suite", "event": "discovery" })") + "\n" +
                               entry("full_hook_chain_deliver_check_idle", 379, 38) +
                               entry("hook_check_clears_idle_ready", 252, 32) +
                               entry("hook_check_drains_pending_message", 184, 37) +
                               entry("hook_check_no_messages_returns_empty", 166, 40) +
                               entry("hook_idle_leaves_messages_for_poll", 291, 38) +
                               entry("hook_idle_sets_idle_ready", 272, 29) +
                               entry("session_cache_populated_on_lookup", 341, 37) +
                               R"({ "type": "suite", "event": "completed", "tests": 7, "benchmarks": 0, "total": 7, "ignored": 0 })" + "\n";
  EXPECT_EQ(output.stdout_bytes, expected);
  EXPECT_EQ(output.exit_code, 0);
}

}  // namespace
#endif  // _WIN32
