// The suite built against a faulty tool still reports the fault, with its text, under Windows.
#include <gtest/gtest.h>

#include "probe_child.h"

namespace {

// Runs a single case of the suite in a child process and checks that its failure shows in both the
// exit code and the printed report.
TEST(FaultyTool, HookCheckThatDrainsNothingFailsTheCaseWithItsText) {
  platform::Command command;
  command.program = probe_child_path().parent_path() / L"hook_chain_faulty_tool.exe";
  command.args = {"hook_check_drains_pending_message", "--exact", "--test-threads", "1"};
  platform::ChildOutput output = run_probe(command);
  EXPECT_EQ(output.exit_code, 101);
  const std::string& report = output.stdout_bytes;
  EXPECT_NE(report.find("test hook_check_drains_pending_message ... FAILED\n"), std::string::npos) << report;
  // The newline right after "got: " makes this match only when the reported tool output is empty.
  EXPECT_NE(report.find("hook-check should output hookSpecificOutput JSON, got: \n"), std::string::npos) << report;
  // One case runs out of seven, so adding a case to that suite changes the filtered count.
  EXPECT_NE(report.find("test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 6 filtered out;"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find('\r'), std::string::npos) << "binary standard output";
}

}  // namespace
