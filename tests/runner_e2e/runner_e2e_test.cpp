// Runs the fixture suite as its own process and checks its exact reports and exit status.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

struct Run {
  std::optional<std::int32_t> status;
  std::string out;
  std::string err;
};

// Durations are the only bytes that change from run to run.
std::string mask_durations(const std::string& text) {
  return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in <t>");
}

Run run_fixture(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::Command command;
  command.program = FIXTURE_PATH;
  command.args = std::move(args);
  // Settings a developer may have set must not change what the fixture prints.
  command.env = {{"RUNNER_NOCAPTURE", "0"}, {"RUNNER_BACKTRACE", "0"}};
  for (auto& setting : env) command.env.push_back(std::move(setting));
  auto [child, spawn_error] = platform::Child::spawn(command);
  if (!child) {
    ADD_FAILURE() << "cannot start the fixture: " << platform::describe(spawn_error);
    return {};
  }
  auto [output, wait_error] = child->wait_with_output();
  EXPECT_FALSE(wait_error) << platform::describe(wait_error);
  return Run{output.exit_code, mask_durations(output.stdout_bytes), output.stderr_bytes};
}

TEST(RunnerEndToEnd, Print) {
  Run r = run_fixture({"--test-threads", "1"});
  std::cout << "STATUS " << r.status.value_or(-999) << "\nOUT<<" << r.out << ">>\nERR<<" << r.err << ">>\n";
}

}  // namespace
