// The suites' registries as the runner lists them: hook_chain's seven cases in name order with their
// fixed positions; host_contract's cases at the lines they are written on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "tests/support/child_run.h"
#include "tests/support/json_lines.h"

// Reads the Linux build's executable; the cross build lists its table through CTest entries of its own.
#ifndef _WIN32
namespace {

platform::ChildOutput json_listing_of(const char* suite) {
  platform::Command command;
  command.program = suite;
  command.args = {"-Z", "unstable-options", "--list", "--format", "json"};
  command.env = {{"RUNNER_EXPERIMENTAL", ""}};
  command.stdin_mode = platform::StreamMode::Null;
  return test_support::run_child(command);
}

TEST(HookChainTable, ListsTheSevenCasesWithTheirFixedSourcePositions) {
  const auto output = json_listing_of(HOOK_CHAIN_SUITE);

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

// Each case's entry in the source, found the way a reader finds it: its name as the first argument
// of contract_case, and the line it is written on.
std::vector<std::pair<std::string, unsigned>> contract_cases_in_source() {
  std::ifstream source(SOURCE_ROOT "/tests/host_contract.cpp");
  EXPECT_TRUE(source) << "cannot read tests/host_contract.cpp";
  const std::string opening = "contract_case(\"";
  std::vector<std::pair<std::string, unsigned>> cases;
  unsigned line_number = 0;
  for (std::string line; std::getline(source, line);) {
    ++line_number;
    const std::size_t at = line.find(opening);
    if (at == std::string::npos) continue;
    const std::size_t name_start = at + opening.size();
    cases.emplace_back(line.substr(name_start, line.find('"', name_start) - name_start), line_number);
  }
  return cases;
}

TEST(HostContractTable, ListsEachCaseAtTheLineItIsWrittenOn) {
  const auto output = json_listing_of(HOST_CONTRACT_SUITE);
  ASSERT_EQ(output.exit_code, 0);
  std::vector<std::pair<std::string, unsigned>> listed;
  for (const auto& event : test_support::parse_json_lines(output.stdout_bytes)) {
    if (event.value("event", "") != "discovered") continue;
    EXPECT_EQ(event.value("source_path", ""), "tests\\host_contract.cpp");
    EXPECT_EQ(event.value("start_line", 0u), event.value("end_line", 0u));
    listed.emplace_back(event.value("name", ""), event.value("start_line", 0u));
  }
  const auto written = contract_cases_in_source();
  ASSERT_FALSE(written.empty()) << "no contract case found in the source";
  EXPECT_EQ(listed, written);
}

}  // namespace
#endif  // _WIN32
