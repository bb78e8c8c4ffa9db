// Runs the fixture suite as its own process and checks its exact reports and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/child_run.h"

namespace {

// An empty status equals no number, so a comparison with 101 or 0 fails on it, while
// EXPECT_NE(status, 0) also holds when there is no exit code at all. out has its durations masked;
// err is kept exactly as it was read.
struct FixtureRun {
  std::optional<std::int32_t> status;
  std::string out;
  std::string err;
};

// Durations are the only bytes that change from run to run.
std::string mask_durations(const std::string& text) {
  // "finished in 0.03s" becomes "finished in <t>". The pattern insists on two decimals, so a
  // duration written in another form stays as it is and fails the exact comparisons.
  return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in <t>");
}

FixtureRun run_fixture(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::Command command;
  command.program = FIXTURE_PATH;
  command.args = std::move(args);
  // Settings a developer may have set must not change what the fixture prints.
  command.env = {{"RUNNER_NOCAPTURE", "0"}, {"RUNNER_BACKTRACE", "0"}};
  // The caller's settings go in after the two defaults, in the order given.
  for (auto& setting : env) command.env.push_back(std::move(setting));
  auto output = test_support::run_child(command);
  return FixtureRun{output.exit_code, mask_durations(output.stdout_bytes), std::move(output.stderr_bytes)};
}

// With one worker the thread ids are fixed: main is 1, then each launched test takes the next one.
const std::string failures_and_result = "\nfailures:\n\n"
    "---- fails_equality stdout ----\n"
    "\nthread 'fails_equality' (2) panicked at tests/runner_e2e/fixture.cpp:39:19:\n"
    "assertion `left == right` failed: numbers differ\n"
    "  left: 1\n"
    " right: 2\n"
    "note: set `RUNNER_BACKTRACE=1` to display a backtrace\n"
    "\n"
    "---- should_panic_not_panicking stdout ----\n"
    "note: test did not panic as expected at tests\\runner_e2e\\fixture.cpp:26:4\n"
    "---- should_panic_wrong_text stdout ----\n"
    "\nthread 'should_panic_wrong_text' (8) panicked at tests/runner_e2e/fixture.cpp:51:16:\n"
    "boom\n"
    "note: panic did not contain expected string\n"
    "      panic message: \"boom\"\n"
    " expected substring: \"bang\"\n"
    "---- thread_prints_then_fails stdout ----\n"
    "hello from a helper thread\n"
    "\nthread 'thread_prints_then_fails' (9) panicked at tests/runner_e2e/fixture.cpp:58:21:\n"
    "assertion failed: helper.succeeded()\n"
    "\n"
    "\nfailures:\n"
    "    fails_equality\n"
    "    should_panic_not_panicking\n"
    "    should_panic_wrong_text\n"
    "    thread_prints_then_fails\n"
    "\ntest result: FAILED. 4 passed; 4 failed; 1 ignored; 0 measured; 0 filtered out; finished in <t>\n\n";

// These lines serve two tests, so their order matters twice: it is the order of the fixture's
// table, which one worker follows, and also ascending byte order, which the run with several
// workers sorts into. A new entry has to fit both, and the counts in failures_and_result change
// with it: here 4 ok, 4 FAILED and 1 ignored.
const std::vector<std::string> pretty_result_lines = {
    "test abort_after_printing ... ignored, ends the process on purpose",
    "test fails_equality ... FAILED",
    "test passes ... ok",
    "test prints_and_passes ... ok",
    "test should_panic_any - should panic ... ok",
    "test should_panic_matching_text - should panic ... ok",
    "test should_panic_not_panicking - should panic ... FAILED",
    "test should_panic_wrong_text - should panic ... FAILED",
    "test thread_prints_then_fails ... FAILED",
};

// Returns the matching lines in their original order, without their newlines.
std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    // rfind with position 0 can match only at the very start, so this is a prefix test that
    // doesn't search the rest of the line.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(RunnerEndToEnd, PrettyReportWithOneWorker) {
  // The ignored test takes no thread id, so fails_equality is thread 2, the four passing tests and
  // should_panic_not_panicking take ids up to 7, and the last two failures are 8 and 9, as
  // failures_and_result expects.
  FixtureRun r = run_fixture({"--test-threads", "1"});
  std::string expected = "\nrunning 9 tests\n";
  for (const std::string& line : pretty_result_lines) expected += line + "\n";
  expected += failures_and_result;
  EXPECT_EQ(r.out, expected);
  // The helper thread writes to std::cerr, yet its text belongs to the captured block on standard
  // output, so nothing may appear here.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 101);
}

TEST(RunnerEndToEnd, TerseReportWithOneWorker) {
  FixtureRun r = run_fixture({"-q", "--test-threads", "1"});
  // A row of marks ends with the number of tests done so far, and a failure breaks the row and
  // gets a line of its own without a counter. The ignored test gives "i 1/9"; the failure after it
  // is the second test, so the next four passes close their row at 6/9. The last three tests all
  // fail, so no further row appears.
  std::string expected =
      "\nrunning 9 tests\n"
      "i 1/9\n"
      "fails_equality --- FAILED\n"
      ".... 6/9\n"
      "should_panic_not_panicking --- FAILED\n"
      "should_panic_wrong_text --- FAILED\n"
      "thread_prints_then_fails --- FAILED\n";
  EXPECT_EQ(r.out, expected + failures_and_result);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 101);
}

TEST(RunnerEndToEnd, SeveralWorkersReportEveryTestOnOneLine) {
  FixtureRun r = run_fixture({"--test-threads", "3"});
  std::vector<std::string> lines = lines_starting_with(r.out, "test ");
  // The summary line starts with "test " too and would otherwise count as a tenth test.
  std::erase_if(lines, [](const std::string& line) { return line.rfind("test result: ", 0) == 0; });
  // Three workers finish in no fixed order, so only the set of lines can be compared. Thread ids
  // vary for the same reason, which is why the failure blocks are not checked here.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, pretty_result_lines) << r.out;
  EXPECT_NE(r.out.find("\ntest result: FAILED. 4 passed; 4 failed; 1 ignored; 0 measured; 0 filtered out;"),
            std::string::npos);
  EXPECT_EQ(r.status, 101);
}

TEST(RunnerEndToEnd, PassingSelectionShowsOutputOnRequestAndExitsZero) {
  // Of the nine tests two are named exactly, which leaves 7 filtered out. The test that printed
  // nothing gets no output block and appears only in the closing list of names.
  FixtureRun r = run_fixture({"--test-threads", "1", "--show-output", "--exact", "passes", "prints_and_passes"});
  EXPECT_EQ(r.out,
            "\nrunning 2 tests\n"
            "test passes ... ok\n"
            "test prints_and_passes ... ok\n"
            "\nsuccesses:\n"
            "\n---- prints_and_passes stdout ----\nhello from the test\n\n"
            "\nsuccesses:\n"
            "    passes\n"
            "    prints_and_passes\n"
            "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 7 filtered out; finished in <t>\n\n");
  EXPECT_EQ(r.status, 0);
}

TEST(RunnerEndToEnd, ListingsInBothFormsExitZero) {
  std::string names =
      "abort_after_printing: test\n"
      "fails_equality: test\n"
      "passes: test\n"
      "prints_and_passes: test\n"
      "should_panic_any: test\n"
      "should_panic_matching_text: test\n"
      "should_panic_not_panicking: test\n"
      "should_panic_wrong_text: test\n"
      "thread_prints_then_fails: test\n";
  // A listing runs no test and names the ignored one like the others. The quiet form drops the
  // closing count, so it is the bare list of names.
  FixtureRun pretty = run_fixture({"--list"});
  EXPECT_EQ(pretty.out, names + "\n9 tests, 0 benchmarks\n");
  EXPECT_EQ(pretty.status, 0);
  FixtureRun terse = run_fixture({"--list", "-q"});
  EXPECT_EQ(terse.out, names);
  EXPECT_EQ(terse.status, 0);
  // Without --exact a filter matches any part of a name, which selects four of the nine here, and
  // the count covers only those.
  FixtureRun filtered = run_fixture({"--list", "should_panic"});
  EXPECT_EQ(filtered.out,
            "should_panic_any: test\nshould_panic_matching_text: test\nshould_panic_not_panicking: test\n"
            "should_panic_wrong_text: test\n\n4 tests, 0 benchmarks\n");
}

TEST(RunnerEndToEnd, NothingSelectedIsASuccess) {
  // A filter that matches nothing is no error: all nine tests count as filtered out and the status
  // stays 0.
  FixtureRun r = run_fixture({"--test-threads", "1", "no_such_test"});
  EXPECT_EQ(r.out,
            "\nrunning 0 tests\n"
            "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 9 filtered out; finished in <t>\n\n");
  EXPECT_EQ(r.status, 0);
}

TEST(RunnerEndToEnd, ErrorsGoToStandardErrorWithStatus101) {
  FixtureRun bogus = run_fixture({"--bogus"});
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, "error: Unrecognized option: 'bogus'\n");
  EXPECT_EQ(bogus.status, 101);

  FixtureRun threads = run_fixture({}, {{"RUNNER_TEST_THREADS", "0"}});
  EXPECT_EQ(threads.out, "") << "the worker count is checked before any report";
  EXPECT_EQ(threads.err.rfind("\nthread 'main' (1) panicked at ", 0), 0u) << threads.err;
  // The source position before the message is left out of the comparison, so moving code in the
  // runner doesn't break this test.
  EXPECT_NE(threads.err.find(":\nRUNNER_TEST_THREADS is `0`, should be a positive integer.\n"), std::string::npos);
  EXPECT_EQ(threads.status, 101);

  // A leading plus sign is accepted. The filter also matches prints_and_passes, and since both
  // tests pass the status is 0.
  FixtureRun plus = run_fixture({"passes"}, {{"RUNNER_TEST_THREADS", "+3"}});
  EXPECT_EQ(plus.status, 0);

  // A stack size too large to round up to whole pages used to wrap to 0 and fail the first test's thread.
  for (const char* stack : {"18446744073709551615", "18446744073709551000", "2MiB", "-1", ""}) {
    SCOPED_TRACE(stack);
    FixtureRun r = run_fixture({"passes"}, {{"RUNNER_MIN_STACK", stack}});
    EXPECT_EQ(r.out, "") << "the stack size is checked before any report";
    // The message must quote the value exactly as it was set, not a parsed or rounded form of it.
    EXPECT_NE(r.err.find(":\nRUNNER_MIN_STACK is `" + std::string(stack) + "`, should be a stack size in bytes.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 101);
  }
  // Values with zero digits run (the smallest sizes are left to the unit test: too small for a sanitizer build).
  for (const char* stack : {"1048576", "1000000", "+2097152", "10000000"}) {
    SCOPED_TRACE(stack);
    // With pages of 4096 bytes, 1048576 and 2097152 are whole multiples (256 and 512 pages), while
    // 1000000 and 10000000 are not and have to be rounded, so both paths are covered.
    FixtureRun r = run_fixture({"--exact", "passes", "prints_and_passes"}, {{"RUNNER_MIN_STACK", stack}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  FixtureRun log = run_fixture({"--logfile", "/no/such/directory/log.txt", "passes"});
  // The warning is compared whole and has no newline at its end. It goes to standard output, while
  // the error that follows goes to standard error, where only the fixed start is compared because
  // the rest depends on the system.
  EXPECT_EQ(log.out, "warning: `--logfile` is deprecated");
  EXPECT_EQ(log.err.rfind("error: io error when listing tests: ", 0), 0u) << log.err;
  EXPECT_EQ(log.status, 101);

  // Asking for help wins over the other option: the usage text comes out and the status is 0.
  FixtureRun help = run_fixture({"-h", "--color", "blue"});
  EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u);
  EXPECT_EQ(help.status, 0);
}

TEST(RunnerEndToEnd, AFailureThatCannotUnwindFlushesTheTestsOutputFirst) {
  // --ignored is what makes this test run at all, since the table marks it as ignored.
  FixtureRun r = run_fixture({"--test-threads", "1", "--ignored", "--exact", "abort_after_printing"});
  // The line is left open after "... " until a verdict is known. The process dies before that, so
  // the test's own output lands on the same line and no summary follows.
  EXPECT_EQ(r.out, "\nrunning 1 test\ntest abort_after_printing ... printed before the abort\n");
  EXPECT_NE(r.status, 0);
}

TEST(RunnerEndToEnd, ChildProcessStrategyJudgesByExitCode) {
  // The setting makes the fixture's main start the runner with the child-process strategy, so each
  // of these bodies runs in a process of its own.
  FixtureRun r = run_fixture({"--test-threads", "1", "--exact", "fails_equality", "passes", "should_panic_any"},
                             {{"RUNNER_E2E_PANIC_ABORT", "1"}});
  // Only the part before the failure section is compared exactly. If that section were absent,
  // find would return npos and substr the whole output, which then fails the comparison.
  EXPECT_EQ(r.out.substr(0, r.out.find("\nfailures:")),
            "\nrunning 3 tests\n"
            "test fails_equality ... FAILED\n"
            "test passes ... ok\n"
            "test should_panic_any - should panic ... ok\n");
  // The child's standard output (empty), its standard error with the failure report, then the verdict.
  std::string block_start = "---- fails_equality stdout ----\n---- fails_equality stderr ----\n"
                            "\nthread 'main' (1) panicked at tests/runner_e2e/fixture.cpp:39:19:\n"
                            "assertion `left == right` failed: numbers differ\n";
  // In the child the test runs on the main thread, hence 'main' (1) where the in-process report
  // has 'fails_equality' (2).
  EXPECT_NE(r.out.find(block_start), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note: got unexpected return code 101\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 101);
}

TEST(RunnerEndToEnd, MachineFormatsAreWired) {
  FixtureRun json = run_fixture({"-Z", "unstable-options", "--format", "json", "--test-threads", "1"},
                                {{"RUNNER_EXPERIMENTAL", "1"}});
  EXPECT_EQ(json.out.rfind("{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 9 }\n", 0), 0u) << json.out;
  // 1 + 9 * 2 + 1 = 20, so the ignored test has its pair as well. Newlines inside captured output
  // must be escaped, or they would raise the count.
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 20) << "suite start, 9 pairs, suite end";
  EXPECT_EQ(json.status, 101);
  FixtureRun junit = run_fixture({"-Z", "unstable-options", "--format", "junit", "--exact", "passes"},
                                 {{"RUNNER_EXPERIMENTAL", "1"}});
  EXPECT_EQ(junit.out.rfind("<?xml", 0), 0u) << junit.out;
  EXPECT_EQ(junit.status, 0);
}

// ---- scenarios: tests that misbehave ----

FixtureRun run_scenario(const char* name, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
  env.emplace_back("RUNNER_E2E_SCENARIO", name);
  env.emplace_back("RUNNER_EXPERIMENTAL", "1");
  // The pair goes in front of the caller's arguments, so {"--test-threads", "1"} becomes -Z
  // unstable-options --test-threads 1.
  args.insert(args.begin(), {"-Z", "unstable-options"});
  return run_fixture(std::move(args), std::move(env));
}

// A file name of its own in the temp directory, removed when the test ends.
class ScratchFile {
 public:
  // Only a name is made up here; the file itself appears when the fixture writes it. The clock's
  // tick count keeps the names of successive rounds apart.
  explicit ScratchFile(const std::string& stem)
      : path_(std::filesystem::temp_directory_path() /
              (stem + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {}
  ~ScratchFile() {
    // The overload with an error code doesn't report failure by throwing, which a destructor must
    // not do, and a file that was never created is no error.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // A missing file reads as empty text, so a mark that was never written fails the comparison in
  // the test instead of raising an error.
  std::string contents() const {
    std::ifstream file(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  std::filesystem::path path_;
};

// A fail-fast stop tells the tests still running that they were abandoned and gives them time to end
// before the process does; what they print meanwhile, or later, never reaches the console.
TEST(RunnerEndToEnd, FailFastReleasesRunningTestsAndKeepsTheirOutputOffTheConsole) {
  // The output check races with the end of the process when it fails, so it gets a few chances.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The fixture appends to the mark, so each round needs a new file; a leftover one would hold
    // the line twice.
    ScratchFile mark("runner-e2e-abandon");
    const auto start = std::chrono::steady_clock::now();
    // Three workers let all three tests run at once. The first fails after about 300 ms, while the
    // second is waiting to be abandoned and the third has been printing since about 250 ms.
    FixtureRun r = run_scenario("abandon", {"--fail-fast", "--test-threads", "3"},
                                {{"RUNNER_E2E_MARK_FILE", mark.path().string()}});
    EXPECT_EQ(r.status, 101) << r.err;
    // The abandoned test sleeps 200 ms before it writes, so the mark exists only if the process
    // waited for it, and equality also rules out a second write.
    EXPECT_EQ(mark.contents(), "abandoned and finished\n") << "the abandoned test ended before the process";
    EXPECT_EQ(r.out.find("output of an abandoned test"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("output of an abandoned test"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("test a_fails_soon ... FAILED\n"), std::string::npos) << r.out;
    // The two abandoned tests count neither as passed nor as failed.
    EXPECT_NE(r.out.find("\ntest result: FAILED. 0 passed; 1 failed; 0 ignored;"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("test b_records_abandonment ..."), std::string::npos) << "an abandoned test is not reported";
    // A test that is never released loops for 30 seconds, so a limit of 20 tells a real release
    // from a loop that ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// The standard streams are single objects: a null text sets their error state and std::hex their
// format, and neither may carry over into the next test's captured output.
TEST(RunnerEndToEnd, ATestsStreamStateDoesNotCarryIntoTheNextTest) {
  // One worker runs the three tests one after another, so the last one meets whatever the first
  // two left behind.
  FixtureRun r = run_scenario("stream_state", {"--test-threads", "1"});
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_NE(r.out.find("test a_writes_a_null_text ... ok\ntest b_changes_the_format ... ok\n"
                       "test c_prints_numbers_then_fails ... FAILED\n"),
            std::string::npos)
      << r.out;
  // With leftover state the line would differ: 255 would print as 0XFF, 3.14159 as 3.1, and the
  // width of 12 would pad "numbers " to "****numbers ". A stream still in its error state would
  // print nothing.
  EXPECT_NE(r.out.find("---- c_prints_numbers_then_fails stdout ----\nnumbers 255 3.14159\nerror stream 42\n"),
            std::string::npos)
      << r.out;
}

// A thread exit ends the test's thread in the middle of it (on glibc by unwinding, which must not be
// swallowed): the test fails with its output, and the run goes on.
TEST(RunnerEndToEnd, AThreadExitFailsTheTestAndTheRunGoesOn) {
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    FixtureRun r = run_scenario("thread_exit", {"--test-threads", threads});
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_NE(r.out.find("test a_exits_its_thread ... FAILED\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test b_passes ... ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("---- a_exits_its_thread stdout ----\nprinted before the thread exit\n"), std::string::npos)
        << r.out;
    // The second test passes after the first lost its thread, and both are counted, so the lost
    // thread still delivered a result.
    EXPECT_NE(r.out.find("\ntest result: FAILED. 1 passed; 1 failed;"), std::string::npos) << r.out;
  }
}

// Once a failure that cannot unwind has written the dying test's output, nothing follows it: not
// even the dispatcher's report of tests that finished meanwhile.
TEST(RunnerEndToEnd, NothingFollowsTheOutputOfATestThatCannotUnwind) {
  // One worker holds the dying test, which terminates after 100 ms, while the other works through
  // 400 tests of at least 2 ms each, 800 ms or more in all. The handler then keeps the process
  // alive for another 500 ms, so results go on arriving while nothing more may be printed.
  FixtureRun r = run_scenario("terminate_while_reporting", {"--test-threads", "2"});
  const std::string last_words = "last words of the dying test\n";
  // This has to stop the test, because the subtraction below is unsigned: on shorter output it
  // would wrap round and substr would throw.
  ASSERT_GE(r.out.size(), last_words.size()) << r.out;
  // On failure only the second half of the long report is shown, as the end is what matters.
  EXPECT_EQ(r.out.substr(r.out.size() - last_words.size()), last_words) << r.out.substr(r.out.size() / 2);
  EXPECT_NE(r.status, 0);
}

}  // namespace
