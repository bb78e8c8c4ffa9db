// The runner under pressure, run as a process: huge output, threads that print while other tests
// finish, ten thousand tests on 64 threads, and tests that end the process. Each run must end with
// the right status and report, and never hang (CTest's timeout bounds that).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/child_run.h"

namespace {

struct FixtureRun {
  std::optional<std::int32_t> status;  // nullopt: ended by a signal
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

FixtureRun run_fixture(std::vector<std::string> args) {
  platform::Command command;
  command.program = FIXTURE_PATH;
  command.args = std::move(args);
  command.env = {{"RUNNER_NOCAPTURE", "0"}, {"RUNNER_BACKTRACE", "0"}, {"RUNNER_TEST_THREADS", "4"}};
  const auto start = std::chrono::steady_clock::now();
  auto output = test_support::run_child(command);
  return FixtureRun{output.exit_code, std::move(output.stdout_bytes), std::move(output.stderr_bytes),
                    std::chrono::steady_clock::now() - start};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// The text of one failed test's block in the failures section.
std::string failure_block(const std::string& out, const std::string& test) {
  const std::string header = "---- " + test + " stdout ----\n";
  const auto start = out.find(header);
  if (start == std::string::npos) return {};
  const auto end = out.find("\n---- ", start + header.size());
  const auto stop = std::min(end, out.find("\nfailures:\n    ", start));
  return out.substr(start + header.size(), stop == std::string::npos ? std::string::npos : stop - start - header.size());
}

TEST(RunnerPressure, HundredMebibytesOfOutputAreReportedWholeForAFailedTest) {
  const FixtureRun run = run_fixture({"big_output"});
  EXPECT_EQ(run.status, 101) << run.err;
  const std::string block = failure_block(run.out, "prints_100_mib_then_fails");
  ASSERT_GE(block.size(), std::size_t{100} * 1024 * 1024) << run.out.substr(0, 2000);
  EXPECT_EQ(block.rfind("0xxx", 0), 0u) << "the output starts with its first line";
  EXPECT_NE(block.find("\n102399xxx"), std::string::npos) << "the last numbered line is there";
  EXPECT_NE(block.find("end of the big output\n"), std::string::npos);
  EXPECT_NE(block.find("failed after printing 100 MiB"), std::string::npos);
  EXPECT_NE(run.out.find("\ntest result: FAILED. 1 passed; 1 failed;"), std::string::npos);
}

TEST(RunnerPressure, ThreadsPrintingWhileOtherTestsFinishLoseNoLineAndDoNotHoldUpTheRun) {
  const FixtureRun run = run_fixture({"threads", "--test-threads", "4"});
  EXPECT_EQ(run.status, 101) << run.err;
  EXPECT_NE(run.out.find("\ntest result: FAILED. 41 passed; 1 failed;"), std::string::npos) << run.out;
  const std::string block = failure_block(run.out, "threads_print_then_fail");
  for (int t = 0; t < 8; ++t) {
    for (int line = 0; line < 2000; ++line) {
      const std::string text = "<t" + std::to_string(t) + "-l" + std::to_string(line) + ">\n";
      ASSERT_EQ(count_of(block, text), 1u) << text;
    }
  }
  EXPECT_EQ(count_of(block, "still printing"), 0u) << "another test's thread printed into this test";
  EXPECT_EQ(run.out.find("still printing"), std::string::npos) << "a passed test's output reached the console";
}

TEST(RunnerPressure, TenThousandTestsOnSixtyFourThreadsAreEachReportedOnce) {
  const FixtureRun run = run_fixture({"many", "--test-threads", "64"});
  EXPECT_EQ(run.status, 101) << run.err;
  EXPECT_NE(run.out.find("running 10000 tests\n"), std::string::npos);
  EXPECT_NE(run.out.find("\ntest result: FAILED. 9993 passed; 7 failed;"), std::string::npos);

  const std::regex result_line("^test (many_[0-9]{5}) \\.\\.\\. (ok|FAILED)$");
  std::set<std::string> reported;
  std::vector<std::string> failed;
  std::size_t start = 0;
  for (auto end = run.out.find('\n'); end != std::string::npos; start = end + 1, end = run.out.find('\n', start)) {
    std::smatch match;
    const std::string line = run.out.substr(start, end - start);
    if (!std::regex_match(line, match, result_line)) continue;
    EXPECT_TRUE(reported.insert(match[1]).second) << "reported twice: " << match[1];
    if (match[2] == "FAILED") failed.push_back(match[1]);
  }
  EXPECT_EQ(reported.size(), 10000u);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"many_00000", "many_01429", "many_02858", "many_04287",
                                              "many_05716", "many_07145", "many_08574"}));
}

// A test that ends the process takes the run with it; what matters is that the process ends, with a
// failure status, after reporting the tests that finished before.
TEST(RunnerPressure, ATestThatEndsTheProcessEndsTheRunWithAFailureStatus) {
  for (const char* scenario : {"exit", "signal"}) {
    SCOPED_TRACE(scenario);
    const FixtureRun run = run_fixture({scenario, "--test-threads", "3"});
    EXPECT_NE(run.status, std::optional<std::int32_t>(0)) << "a run whose test ended it must not pass\n" << run.out;
    EXPECT_NE(run.out.find("test a_passes ... ok\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("test result: ok."), std::string::npos) << run.out;
    EXPECT_LT(run.took, std::chrono::seconds(60));
  }
}

// The result of a test is sent after its body returned; a thread left without memory must still
// get it to the dispatcher, which would otherwise wait for it for good.
TEST(RunnerPressure, AResultIsSentFromAThreadThatCannotAllocate) {
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    const FixtureRun run = run_fixture({"no_memory", "--test-threads", threads});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("test a_passes_leaving_no_memory ... ok\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\ntest result: ok. 2 passed; 0 failed;"), std::string::npos) << run.out;
  }
}

}  // namespace
