// The cases a suite lists, read from its plain `--list` output ("NAME: test" lines), so that a test
// judging a whole run follows the suite's own table instead of a count kept beside it.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/child_run.h"

namespace test_support {

inline std::vector<std::string> listed_cases(const std::string& suite) {
  platform::Command command;
  command.program = suite;
  command.args = {"--list"};
  command.stdin_mode = platform::StreamMode::Null;
  const platform::ChildOutput output = run_child(command);
  EXPECT_EQ(output.exit_code, 0) << suite << " --list: " << output.stderr_bytes;
  std::vector<std::string> cases;
  constexpr std::string_view kind = ": test";
  std::istringstream lines(output.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > kind.size() && line.ends_with(kind)) cases.push_back(line.substr(0, line.size() - kind.size()));
  }
  EXPECT_FALSE(cases.empty()) << suite << " lists no case:\n" << output.stdout_bytes;
  return cases;
}

// The summary line of a run of `suite` in which every listed case passed, up to its counts of failures.
inline std::string all_listed_passed(const std::string& suite) {
  return "test result: ok. " + std::to_string(listed_cases(suite).size()) + " passed; 0 failed;";
}

}  // namespace test_support
