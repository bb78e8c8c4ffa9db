// The runner's core, seen through a recording formatter: selection, order, threads, capture,
// judging, slow warnings, fail-fast and the environment's worker count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "runner/abandonment.h"
#include "runner/bencher.h"
#include "runner/capture.h"
#include "runner/check.h"
#include "runner/execution.h"
#include "runner/shuffle.h"
#include "runner/test_thread.h"

namespace {

using runner::DispatchSettings;
using runner::Panic;
using runner::RunOptions;
using runner::ShouldPanicMode;
using runner::TestDescriptor;
using runner::TestOutcome;
using Kind = runner::TestOutcome::Kind;
using namespace std::chrono_literals;

// One reported result, copied out of the callback's arguments. Name and output are owned strings,
// because on_test_result receives the output as a view and the tests read it after the run has
// returned.
struct Result {
  std::string name;
  TestOutcome outcome;
  std::optional<runner::Duration> duration;
  std::string output;
};

// Writes down every call in order; can be told to fail one operation, and to call back on results.
class RecordingFormatter final : public runner::ReportFormatter {
 public:
  // Holds the exact texts that the tests compare, in call order. The texts built in the overrides
  // below are therefore part of each test's expectation: changing one wording breaks the event
  // lists further down.
  std::vector<std::string> events;
  std::vector<Result> results;
  // Stays empty until on_run_finish is called, so a run that ends early with an error leaves it
  // unset. Check it before reading through it.
  std::optional<runner::RunSummary> final_summary;
  std::string fail_on;  // an event text whose call returns an I/O error
  // Called from inside record(), on whichever thread called the formatter, after the event has
  // been stored. The callback can therefore find its own event at the end of `events`, and the
  // formatter call does not return until the callback has.
  std::function<void(const std::string&)> on_event;

  std::error_code on_listing_start() override { return record("listing start"); }
  std::error_code on_test_listed(const TestDescriptor& d, runner::ListedKind kind) override {
    return record("listed " + std::string(d.name) + (kind == runner::ListedKind::Test ? " test" : " benchmark"));
  }
  std::error_code on_listing_finish(const runner::ListingSummary& s) override {
    return record("listing finish " + std::to_string(s.tests) + "/" + std::to_string(s.benchmarks) + "/" +
                  std::to_string(s.ignored));
  }
  // The seed is appended when there is one: five tests with seed 42 give "run start 5 seed 42",
  // and without a seed just "run start 5".
  std::error_code on_run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
    return record("run start " + std::to_string(count) + (seed ? " seed " + std::to_string(*seed) : ""));
  }
  std::error_code on_test_start(const TestDescriptor& d) override { return record("start " + std::string(d.name)); }
  std::error_code on_test_slow(const TestDescriptor& d) override { return record("slow " + std::string(d.name)); }
  std::error_code on_test_result(const TestDescriptor& d, const TestOutcome& outcome,
                                 std::optional<runner::Duration> duration, std::string_view output,
                                 const runner::RunSummary& summary) override {
    // Checked before the push_back, so the first result must arrive with a summary that has seen 0
    // results, the second with 1, and so on. Swapping these two statements would put the
    // comparison off by one.
    EXPECT_EQ(summary.results_seen(), results.size()) << "the summary must not count this result yet";
    results.push_back(Result{std::string(d.name), outcome, duration, std::string(output)});
    return record("result " + std::string(d.name));
  }
  runner::IoResult<bool> on_run_finish(const runner::RunSummary& summary) override {
    // The summary is copied field by field into a fresh object. A field that is not listed here
    // keeps its default value in final_summary, so a test that wants to look at another field must
    // have it copied here first.
    final_summary.emplace();
    final_summary->total = summary.total;
    final_summary->passed = summary.passed;
    final_summary->failed = summary.failed;
    final_summary->ignored = summary.ignored;
    final_summary->filtered_out = summary.filtered_out;
    final_summary->run_duration = summary.run_duration;
    final_summary->failures = summary.failures;
    final_summary->time_failures = summary.time_failures;
    // The value is the verdict: true when nothing failed, whether or not tests were ignored or
    // filtered out. The error half comes from record(), so fail_on can hit this call as well.
    return {summary.failed == 0, record("run finish")};
  }

  // Returns the first result with that name; table names should be unique within a run. A missing
  // name throws instead of returning null, so the test fails with the name in its message. The
  // reference points into `results` and is invalidated when a later result makes the vector grow.
  const Result& result(std::string_view name) const {
    for (const Result& r : results) {
      if (r.name == name) return r;
    }
    throw std::runtime_error("no result for " + std::string(name));
  }

 private:
  // The order matters: store, call back, then compare with fail_on. An event that is told to fail
  // is therefore still recorded, which is why a test can expect "start b" as the last event of a
  // run that this very call ended.
  std::error_code record(std::string event) {
    events.push_back(event);
    if (on_event) on_event(event);
    if (event == fail_on) return std::make_error_code(std::errc::io_error);
    return {};
  }
};

TestDescriptor make_test(std::string_view name, runner::StaticTestFn body) {
  TestDescriptor d;
  d.name = name;
  d.source_path = "tests\\fixture.cpp";
  d.start_line = 10;
  d.start_col = 4;
  d.test_kind = runner::TestKind::Integration;
  d.test_fn = runner::TestFn::static_test(body);
  return d;
}

// An empty result means the test succeeded; these three bodies cover success, a panic and a
// returned failure.
runner::TestResult passes() { return std::nullopt; }
// check() panics on a false condition, so the return after it is not reached here. The text "boom"
// is looked for in the report.
runner::TestResult fails() { runner::check(false, "boom"); return std::nullopt; }
// Fails without panicking: a returned string is itself the failure text, and the runner is
// expected to report it as it does a panic message.
runner::TestResult returns_failure_text() { return std::string("returned text"); }

// Guards the map below, since test bodies run on threads of their own and not on the thread that
// inspects the map.
std::mutex names_mutex;
std::map<std::string, std::string> thread_names_seen;
// Stores the name under itself, so a test can ask by key whether a body ran on a thread of that
// name.
runner::TestResult record_thread_name() {
  std::lock_guard lock(names_mutex);
  std::string name = runner::current_thread_name();
  thread_names_seen[name] = name;
  return std::nullopt;
}

// Counts calls of the body below. It is shared by several tests, so each of them sets it to 0
// before its first run; it is atomic because the body increments it on a test thread.
std::atomic<int> ignored_body_calls{0};
runner::TestResult counts_calls() {
  ++ignored_body_calls;
  return std::nullopt;
}

runner::TestResult prints_from_itself_and_a_thread() {
  std::cout << "to stdout\n";
  std::cerr << "to stderr\n";
  // The helper is started through the runner so that its output belongs to the same capture as the
  // test's own. Joining it before returning fixes the order of the three lines and makes sure the
  // last one is written before the result is taken.
  std::thread helper = runner::spawn_captured_thread([] { std::cout << "from helper\n"; });
  helper.join();
  return std::nullopt;
}

// Runs a table with the standard streams set up for capture. The streams object is declared first
// so that it covers the whole of execute_run and is taken down once the run is over. Callers that
// leave out the settings get the dispatcher's defaults, which the one-worker tests build on.
runner::IoResult<bool> run(const std::vector<TestDescriptor>& tests, RecordingFormatter& formatter,
                           RunOptions options = {}, DispatchSettings settings = {}) {
  runner::CapturedStandardStreams streams;
  return runner::execute_run(options, tests, formatter, settings);
}

std::vector<std::string> names_of(const std::vector<TestDescriptor>& tests) {
  std::vector<std::string> names;
  for (const TestDescriptor& t : tests) names.emplace_back(t.name);
  return names;
}

// The selection holds pointers to descriptors, not descriptors, hence the second overload.
std::vector<std::string> names_of(const runner::TestSelection& selection) {
  std::vector<std::string> names;
  for (const TestDescriptor* t : selection.tests) names.emplace_back(t->name);
  return names;
}

// ---- selection ---------------------------------------------------------------------------------

TEST(Selection, FiltersSkipsShouldPanicAndIgnoredModes) {
  // The ignored test goes last in the table, at index 3, and the should-panic one at index 1. The
  // checks after the case table use these positions.
  TestDescriptor ignored = make_test("hook_idle_sets_idle_ready", passes);
  ignored.ignore = true;
  TestDescriptor panicking = make_test("hook_check_clears_idle_ready", passes);
  panicking.should_panic.mode = ShouldPanicMode::Yes;
  std::vector<TestDescriptor> table = {make_test("full_hook_chain", passes), panicking,
                                       make_test("hook_idle_leaves", passes), ignored};
  struct Case {
    const char* label;
    RunOptions options;
    std::vector<std::string> expected;
  };
  // Starts from default options and applies one change, so each case states just what differs from
  // a plain run.
  auto with = [](auto change) {
    RunOptions o;
    change(o);
    return o;
  };
  // Results are expected in table order whatever the order of the filters: {"leaves", "full"}
  // still yields full_hook_chain first. A filter must match as one piece, so "hook_idle" does not
  // select hook_check_clears_idle_ready, although that name contains both words. With `exact`, the
  // same filter selects nothing, because no test has that whole name.
  std::vector<Case> cases = {
      {"no options keeps all in order", {},
       {"full_hook_chain", "hook_check_clears_idle_ready", "hook_idle_leaves", "hook_idle_sets_idle_ready"}},
      {"substring filter", with([](RunOptions& o) { o.filters = {"hook_idle"}; }),
       {"hook_idle_leaves", "hook_idle_sets_idle_ready"}},
      {"exact filter matches whole names only", with([](RunOptions& o) { o.filters = {"hook_idle"}; o.exact = true; }),
       {}},
      {"any of several filters", with([](RunOptions& o) { o.filters = {"leaves", "full"}; }),
       {"full_hook_chain", "hook_idle_leaves"}},
      {"filters are case-sensitive", with([](RunOptions& o) { o.filters = {"HOOK"}; }), {}},
      {"skip drops", with([](RunOptions& o) { o.skip = {"hook_check", "full"}; }),
       {"hook_idle_leaves", "hook_idle_sets_idle_ready"}},
      {"exact skip", with([](RunOptions& o) { o.skip = {"hook_idle_leaves"}; o.exact = true; }),
       {"full_hook_chain", "hook_check_clears_idle_ready", "hook_idle_sets_idle_ready"}},
      {"exclude should panic", with([](RunOptions& o) { o.exclude_should_panic = true; }),
       {"full_hook_chain", "hook_idle_leaves", "hook_idle_sets_idle_ready"}},
      {"only ignored", with([](RunOptions& o) { o.ignored_mode = runner::IgnoredMode::Only; }),
       {"hook_idle_sets_idle_ready"}},
  };
  for (const Case& c : cases) EXPECT_EQ(names_of(runner::select_tests(c.options, table)), c.expected) << c.label;

  RunOptions only;
  only.ignored_mode = runner::IgnoredMode::Only;
  // The temporary selection lives until the end of the full expression, so reading through the
  // pointer is valid here. Storing the pointer and reading it on a later line might not be, as a
  // changed test is the selection's own copy.
  EXPECT_FALSE(runner::select_tests(only, table).tests.at(0)->ignore) << "--ignored clears the flag of what it keeps";
  RunOptions include;
  include.ignored_mode = runner::IgnoredMode::Yes;
  // Looping directly over `.tests` works because binding the range to a member of a temporary
  // keeps the whole selection alive for the loop. Reaching the vector through an accessor function
  // would not extend its life in the same way before C++23.
  for (const TestDescriptor* t : runner::select_tests(include, table).tests) EXPECT_FALSE(t->ignore) << t->name;
  // With default options the ignored test is kept and stays marked as ignored; it is up to the run
  // to report it without calling it.
  EXPECT_TRUE(runner::select_tests({}, table).tests.at(3)->ignore);
  EXPECT_TRUE(table.at(3).ignore) << "the run changes its own copy, never the table";
  // Compares addresses, not contents: a copy of an unchanged descriptor would fail here even with
  // equal fields.
  EXPECT_EQ(runner::select_tests({}, table).tests.at(0), &table.at(0)) << "an unchanged test is read in place";
}

// ---- one worker ---------------------------------------------------------------------------------

TEST(OneWorker, RunsInTableOrderEachOnAThreadNamedAfterTheTest) {
  // The map is global and keeps its entries between tests and repeated runs, so old names have to
  // go first.
  thread_names_seen.clear();
  std::vector<TestDescriptor> table = {make_test("alpha", record_thread_name), make_test("beta", record_thread_name),
                                       make_test("gamma", fails)};
  RunOptions options;
  options.filters = {"a"};  // all three contain an "a"
  options.skip = {"gamma"};
  RecordingFormatter formatter;
  auto outcome = run(table, formatter, options);
  ASSERT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.value);
  // The count in the start event is the number selected, 2, and not the table's 3. With one
  // worker, each result comes before the next start.
  std::vector<std::string> expected = {"run start 2", "start alpha", "result alpha", "start beta", "result beta",
                                       "run finish"};
  EXPECT_EQ(formatter.events, expected);
  EXPECT_EQ(thread_names_seen.count("alpha"), 1u);
  EXPECT_EQ(thread_names_seen.count("beta"), 1u);
  ASSERT_TRUE(formatter.final_summary);
  EXPECT_EQ(formatter.final_summary->total, 2u);
  EXPECT_EQ(formatter.final_summary->passed, 2u);
  // gamma passes the filter but is dropped by skip; a skipped test counts as filtered out, giving
  // 2 in total plus 1 filtered out for a table of 3.
  EXPECT_EQ(formatter.final_summary->filtered_out, 1u);
  EXPECT_TRUE(formatter.final_summary->run_duration.has_value());
  EXPECT_FALSE(formatter.result("alpha").duration) << "durations are measured only with timing";
}

TEST(OneWorker, ASeedShufflesTheSelectedTestsAndIsReported) {
  std::vector<TestDescriptor> table;
  for (std::string_view name : {"a1", "b2", "c3", "d4", "e5", "f6"}) table.push_back(make_test(name, passes));
  RunOptions options;
  options.shuffle_seed = 42;
  options.skip = {"f6"};
  // Leaves out f6, the last entry, before shuffling. Selection has to come before the shuffle:
  // shuffling all six and then dropping f6 could put the other five in a different order.
  std::vector<TestDescriptor> expected_order(table.begin(), table.end() - 1);
  // Uses the runner's own shuffle with the same seed, so the test checks that the run applies it
  // to the selected tests, not which permutation seed 42 gives.
  runner::shuffle_tests(expected_order, 42, [](const TestDescriptor& d) { return d; });
  std::vector<std::string> expected = {"run start 5 seed 42"};
  for (const TestDescriptor& d : expected_order) {
    expected.push_back("start " + std::string(d.name));
    expected.push_back("result " + std::string(d.name));
  }
  expected.push_back("run finish");
  // Two formatters, because events pile up in each; the second run must repeat the first one's
  // order exactly.
  RecordingFormatter first, second;
  run(table, first, options);
  run(table, second, options);
  EXPECT_EQ(first.events, expected);
  EXPECT_EQ(second.events, expected);
  // Guards the test itself: if seed 42 happened to leave the five names in their original order,
  // the checks above would pass even without any shuffling.
  EXPECT_NE(names_of(expected_order), (std::vector<std::string>{"a1", "b2", "c3", "d4", "e5"}));
}

// No match is not a failure: the run still reports its start with 0 tests, finishes, and has a
// true verdict. Both tests of the table count as filtered out.
TEST(OneWorker, EmptySelectionStillStartsAndFinishesTheRun) {
  RunOptions options;
  options.filters = {"nothing matches this"};
  RecordingFormatter formatter;
  auto outcome = run({make_test("a", passes), make_test("b", passes)}, formatter, options);
  EXPECT_TRUE(outcome.value);
  EXPECT_EQ(formatter.events, (std::vector<std::string>{"run start 0", "run finish"}));
  EXPECT_EQ(formatter.final_summary->filtered_out, 2u);
}

TEST(OneWorker, IgnoredTestsAreReportedWithoutRunningTheirBody) {
  ignored_body_calls = 0;
  TestDescriptor ignored = make_test("skipped", counts_calls);
  ignored.ignore = true;
  ignored.ignore_message = "slow";
  RecordingFormatter formatter;
  auto outcome = run({ignored, make_test("plain", passes)}, formatter);
  EXPECT_TRUE(outcome.value);
  // The event list would look the same if the body had been called, so the counter is what shows
  // that it was not.
  EXPECT_EQ(ignored_body_calls.load(), 0);
  const Result& r = formatter.result("skipped");
  EXPECT_EQ(r.outcome.kind, Kind::Ignored);
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(r.duration);
  EXPECT_EQ(formatter.final_summary->ignored, 1u);

  // The same descriptor runs now, since this mode clears the ignore flag in the selection. The
  // counter goes from 0 to 1.
  RunOptions include;
  include.ignored_mode = runner::IgnoredMode::Yes;
  RecordingFormatter second;
  run({ignored}, second, include);
  EXPECT_EQ(ignored_body_calls.load(), 1) << "--include-ignored runs it";

  // With run_tests off, a plain test is still selected and reported, but as ignored. The counter
  // stays at the 1 left by the run before.
  RunOptions bench_only;
  bench_only.run_tests = false;
  RecordingFormatter third;
  run({make_test("plain", counts_calls)}, third, bench_only);
  EXPECT_EQ(third.result("plain").outcome.kind, Kind::Ignored) << "plain tests are not run when only benchmarks are";
  EXPECT_EQ(ignored_body_calls.load(), 1);
}

TEST(OneWorker, CapturesOutputOfTheTestAndOfThreadsItStarts) {
  RecordingFormatter formatter;
  run({make_test("printer", prints_from_itself_and_a_thread)}, formatter);
  // Standard output, standard error and the helper thread all feed one buffer, so the pieces
  // appear in the order they were written and not grouped by stream.
  EXPECT_EQ(formatter.result("printer").output, "to stdout\nto stderr\nfrom helper\n");
}

// Pieces from the test's thread and from a thread it started, past the size where the buffer
// switches to its large-output growth: every byte from before each growth must survive it.
std::string large_output_piece(int n) {
  // Each piece is just under 64 KiB: piece 0 is "0:", 65528 times 'a' and a newline, 65531 bytes
  // in all. The letters repeat after 26 pieces, so the number in front is what tells piece 0 from
  // piece 26.
  return std::to_string(n) + ":" + std::string(64 * 1024 - 8, static_cast<char>('a' + n % 26)) + "\n";
}
// Must be even, since the body below writes pieces in pairs; an odd count would make it write one
// piece more than the test expects. With 160 pieces the output comes to 10485170 bytes.
constexpr int large_output_pieces = 160;  // about 10 MiB

// Even pieces come from the test's thread through std::cout, odd ones from a helper through
// std::cerr. Each helper is joined before the next round, so the buffer must hold pieces 0, 1, 2
// and so on without interleaving, although two threads and two streams took turns writing.
runner::TestResult prints_more_than_four_mebibytes() {
  for (int n = 0; n < large_output_pieces; n += 2) {
    std::cout << large_output_piece(n);
    runner::spawn_captured_thread([n] { std::cerr << large_output_piece(n + 1); }).join();
  }
  return std::nullopt;
}

TEST(OneWorker, CapturesOutputPastFourMebibytesByteForByte) {
  RecordingFormatter formatter;
  run({make_test("large", prints_more_than_four_mebibytes)}, formatter);
  std::string expected;
  for (int n = 0; n < large_output_pieces; ++n) expected += large_output_piece(n);
  const std::string& output = formatter.result("large").output;
  // Has to be an assertion that stops the test: the std::mismatch call below takes no end for the
  // expected text and would read past it if the output were longer.
  ASSERT_EQ(output.size(), expected.size());
  // Compares inside EXPECT_TRUE so that a failure prints an offset and not two texts of about 10
  // MiB each. The subtraction binds tighter than <<, so the offset is worked out before it is
  // streamed.
  EXPECT_TRUE(output == expected) << "first difference at byte "
                                  << std::mismatch(output.begin(), output.end(), expected.begin()).first - output.begin();
}

runner::TestResult exits_its_thread() {
  std::cout << "before the exit\n";
  // Ends just the calling thread, so the body never returns a result. The line printed before must
  // still reach the report.
  pthread_exit(nullptr);
  return std::nullopt;  // not reached; winpthreads does not declare pthread_exit noreturn
}

TEST(OneWorker, ATestWhoseThreadExitsFailsWithANoteSayingSo) {
  RecordingFormatter formatter;
  // The second test shows that losing one test thread does not end the run or hold up the worker.
  run({make_test("exits", exits_its_thread), make_test("after", passes)}, formatter);
  const Result& exited = formatter.result("exits");
  EXPECT_EQ(exited.outcome.kind, Kind::FailedWithMessage);
  EXPECT_EQ(exited.outcome.message, "the test's thread exited before the test returned");
  EXPECT_EQ(exited.output, "before the exit\n");
  EXPECT_EQ(formatter.result("after").outcome.kind, Kind::Passed);
  ASSERT_TRUE(formatter.final_summary);
  ASSERT_EQ(formatter.final_summary->failures.size(), 1u);
  // The failures list joins the captured output and the note. The output here already ends with a
  // newline, so the note follows directly on its own line, while the outcome and the result's
  // output above keep the two apart.
  EXPECT_EQ(formatter.final_summary->failures[0].output,
            "before the exit\nnote: the test's thread exited before the test returned");
}

TEST(OneWorker, NoCaptureLeavesOutputEmpty) {
  RunOptions options;
  options.no_capture = true;
  RecordingFormatter formatter;
  // Catches the process's own standard output, where uncaptured text ends up. It has to start
  // before the run and be collected after it; standard error is not redirected and goes to the
  // console.
  testing::internal::CaptureStdout();
  run({make_test("printer", prints_from_itself_and_a_thread)}, formatter, options);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(formatter.result("printer").output, "");
  EXPECT_NE(printed.find("to stdout\n"), std::string::npos);
}

TEST(OneWorker, FailuresCarryTheirReportAndMessagesGoToTheFailuresList) {
  // Its body returns normally, so being marked as should-panic is what makes it fail.
  TestDescriptor expects_panic = make_test("quiet", passes);
  expects_panic.should_panic.mode = ShouldPanicMode::Yes;
  RecordingFormatter formatter;
  auto outcome = run({make_test("broken", fails), expects_panic, make_test("text", returns_failure_text)}, formatter);
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(outcome.value);

  const Result& broken = formatter.result("broken");
  EXPECT_EQ(broken.outcome.kind, Kind::Failed);
  // rfind with position 0 looks at the start of the string alone, so this is a "starts with" test.
  // The thread id after the parenthesis and the source location vary, which is why the next line
  // checks the tail separately.
  EXPECT_EQ(broken.output.rfind("\nthread 'broken' (", 0), 0u) << broken.output;
  EXPECT_NE(broken.output.find(":\nboom\n"), std::string::npos) << broken.output;

  EXPECT_EQ(formatter.result("text").outcome.kind, Kind::Failed);
  // Returned text is reported in the same shape as a panic: after a colon and a newline, on a line
  // of its own.
  EXPECT_NE(formatter.result("text").output.find(":\nreturned text\n"), std::string::npos);

  const Result& quiet = formatter.result("quiet");
  ASSERT_EQ(quiet.outcome.kind, Kind::FailedWithMessage);
  EXPECT_EQ(quiet.outcome.message, "test did not panic as expected at tests\\fixture.cpp:10:4");
  const auto& failures = formatter.final_summary->failures;
  ASSERT_EQ(failures.size(), 3u);
  // Index 1 is "quiet", because one worker reports failures in table order. It printed nothing, so
  // its entry consists of the note alone. The location is the one make_test fills in.
  EXPECT_EQ(failures[1].output, "note: test did not panic as expected at tests\\fixture.cpp:10:4");
  EXPECT_EQ(formatter.final_summary->failed, 3u);
}

TEST(OneWorker, FailFastStopsAfterTheFirstFailure) {
  ignored_body_calls = 0;
  RunOptions options;
  options.fail_fast = true;
  RecordingFormatter formatter;
  auto outcome = run({make_test("a", passes), make_test("b", fails), make_test("c", counts_calls)}, formatter, options);
  EXPECT_FALSE(outcome.value);
  // The start event still announces all 3 selected tests, although "c" is never started; the run
  // finishes in the normal way after the failure.
  EXPECT_EQ(formatter.events, (std::vector<std::string>{"run start 3", "start a", "result a", "start b", "result b",
                                                        "run finish"}));
  EXPECT_EQ(ignored_body_calls.load(), 0);
}

TEST(OneWorker, NoSlowWarningWithOneWorker) {
  DispatchSettings settings;
  // A limit of 1ns against a body that sleeps 20ms would surely trigger a warning if one worker
  // gave any, so the absence of a "slow" event means something.
  settings.slow_after = 1ns;
  RecordingFormatter formatter;
  run({make_test("sleeper", []() -> runner::TestResult {
         std::this_thread::sleep_for(20ms);
         return std::nullopt;
       })},
      formatter, {}, settings);
  for (const std::string& event : formatter.events) EXPECT_EQ(event.rfind("slow", 0), std::string::npos) << event;
}

TEST(OneWorker, AFormatterErrorEndsTheRunThere) {
  ignored_body_calls = 0;
  RecordingFormatter formatter;
  // The error comes back from the call made before the body of "b" runs. Neither "b" nor "c" is
  // then executed, and there is no result or finish event after it; the caller gets the
  // formatter's own error code.
  formatter.fail_on = "start b";
  auto outcome = run({make_test("a", passes), make_test("b", counts_calls), make_test("c", counts_calls)}, formatter);
  EXPECT_EQ(outcome.error, std::make_error_code(std::errc::io_error));
  EXPECT_EQ(ignored_body_calls.load(), 0);
  EXPECT_EQ(formatter.events.back(), "start b");
}

TEST(OneWorker, ALogFileThatCannotBeCreatedEndsTheRunBeforeAnyEvent) {
  RunOptions options;
  // The parent directory does not exist, so opening the file fails. The empty event list below
  // also fixes the order: the log is opened before the formatter hears of the run.
  options.log_file = std::filesystem::path(BUILD_ROOT) / "no such directory" / "log.txt";
  RecordingFormatter formatter;
  auto outcome = run({make_test("a", passes)}, formatter, options);
  EXPECT_TRUE(outcome.error);
  EXPECT_TRUE(formatter.events.empty());
}

TEST(OneWorker, TheLogFileGetsOneLinePerResultInArrivalOrder) {
  auto path = std::filesystem::path(BUILD_ROOT) / "execution_test_log.txt";
  RunOptions options;
  options.log_file = path;
  RecordingFormatter formatter;
  run({make_test("a", passes), make_test("b", fails)}, formatter, options);
  // Read in binary mode so that line endings are compared as written; in text mode Windows would
  // turn "\r\n" into "\n" and hide a difference. Reading right after the run also requires that
  // the log has been flushed by then.
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "ok a\nfailed b\n");
}

// ---- several workers ----------------------------------------------------------------------------

// Coordination between test bodies and the recording formatter, reset by each test below.
std::promise<void> release_first;
// Shared, so that more than one body can wait for the same release.
std::shared_future<void> first_released;

// Each waiter holds its own copy of the future: a thread abandoned by fail-fast may still be returning
// from wait() when the process exits and destroys the globals.
runner::TestResult waits_for_release() {
  const std::shared_future<void> released = first_released;
  released.wait();
  return std::nullopt;
}

// Fails after being released. In the fail-fast test this happens once the run has returned, so the
// "late" failure must not show up in any event or count.
runner::TestResult waits_then_fails() {
  const std::shared_future<void> released = first_released;
  released.wait();
  runner::check(false, "late");
  return std::nullopt;
}

// Call it before the run starts, since the bodies copy first_released when they begin. A promise
// can be set just once, so a second release without a reset would throw. Replacing a promise that
// was never set also wakes whoever still waits on it, as its shared state then becomes ready with
// a broken-promise error.
void reset_release() {
  release_first = std::promise<void>();
  first_released = release_first.get_future().share();
}

DispatchSettings workers(std::size_t count) {
  DispatchSettings settings;
  settings.workers = count;
  return settings;
}

// "slowpoke" is held until the result of "quick" has been recorded, so the order does not depend
// on timing. A dispatcher that reported results in starting order would wait here forever instead
// of failing an expectation.
TEST(SeveralWorkers, ResultsArriveInFinishingOrder) {
  reset_release();
  RecordingFormatter formatter;
  formatter.on_event = [](const std::string& event) {
    if (event == "result quick") release_first.set_value();
  };
  auto outcome = run({make_test("slowpoke", waits_for_release), make_test("quick", passes)}, formatter, {}, workers(2));
  EXPECT_TRUE(outcome.value);
  EXPECT_EQ(formatter.events, (std::vector<std::string>{"run start 2", "start slowpoke", "start quick",
                                                        "result quick", "result slowpoke", "run finish"}));
}

// "first" blocks until the result of "second" arrives, so one of the two workers stays occupied.
// "third" can then start just after "second" has freed the other. The callback checks this at the
// moment of the start event, using the events recorded so far.
TEST(SeveralWorkers, NoMoreThanTheWorkerCountRunAtOnce) {
  reset_release();
  RecordingFormatter formatter;
  // "third" may start only after one of the first two has finished.
  formatter.on_event = [&formatter](const std::string& event) {
    if (event == "start third") {
      EXPECT_NE(std::find(formatter.events.begin(), formatter.events.end(), "result second"), formatter.events.end());
    }
    if (event == "result second") release_first.set_value();
  };
  auto outcome = run({make_test("first", waits_for_release), make_test("second", passes), make_test("third", passes)},
                     formatter, {}, workers(2));
  EXPECT_TRUE(outcome.value);
  // After the release "first" and "third" may finish in either order, so the number of results is
  // compared and not their sequence.
  EXPECT_EQ(formatter.results.size(), 3u);
}

// The body ends when its own warning arrives, so the test needs no guess about how long to sleep.
// If no warning came, the run would not end; if a second came, set_value would throw.
TEST(SeveralWorkers, ASlowTestIsWarnedAboutExactlyOnce) {
  reset_release();
  // Two workers for a single test: the warning belongs to runs with several workers, as the
  // one-worker test above shows.
  DispatchSettings settings = workers(2);
  settings.slow_after = 5ms;
  RecordingFormatter formatter;
  formatter.on_event = [](const std::string& event) {
    if (event == "slow slowpoke") release_first.set_value();
  };
  auto outcome = run({make_test("slowpoke", waits_for_release)}, formatter, {}, settings);
  EXPECT_TRUE(outcome.value);
  EXPECT_EQ(std::count(formatter.events.begin(), formatter.events.end(), "slow slowpoke"), 1);
  EXPECT_EQ(formatter.events.back(), "run finish");
}

TEST(SeveralWorkers, FailFastAbandonsRunningTests) {
  reset_release();
  RunOptions options;
  options.fail_fast = true;
  DispatchSettings settings = workers(2);
  settings.abandon_grace = 50ms;  // "hangs" does not look at its abandon flag: it is left running
  RecordingFormatter formatter;
  auto outcome = run({make_test("hangs", waits_then_fails), make_test("breaks", fails), make_test("never", passes)},
                     formatter, options, settings);
  EXPECT_FALSE(outcome.value);
  // "never" is not started and "hangs" has no result event. The total below still counts all 3
  // selected tests, while just the 1 reported failure counts as failed.
  EXPECT_EQ(formatter.events, (std::vector<std::string>{"run start 3", "start hangs", "start breaks", "result breaks",
                                                        "run finish"}));
  EXPECT_EQ(formatter.final_summary->failed, 1u);
  EXPECT_EQ(formatter.final_summary->total, 3u);
  release_first.set_value();  // the abandoned thread ends on its own, unobserved
}

// Written by the test thread at its very end and read after the run has returned, so it tells both
// that the body noticed the flag and that the run waited for it.
std::atomic<bool> saw_abandonment{false};

runner::TestResult ends_once_abandoned() {
  // Bounds the wait: if the flag is never raised, the body ends after 30 seconds and stores false,
  // which fails the expectation and does not hang the test program.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!runner::current_test_abandoned() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  // Makes a run that returns too early visible: it would read the flag while this sleep is still
  // going on and find false. The default grace period, which this test uses, has to be longer than
  // this sleep.
  std::this_thread::sleep_for(100ms);  // ending what it started takes a moment
  saw_abandonment.store(runner::current_test_abandoned());
  return std::nullopt;
}

TEST(SeveralWorkers, FailFastTellsRunningTestsAndWaitsForThemBeforeReturning) {
  saw_abandonment.store(false);
  RunOptions options;
  options.fail_fast = true;
  RecordingFormatter formatter;
  EXPECT_FALSE(runner::current_test_abandoned()) << "no test runs on this thread";
  auto outcome = run({make_test("cleans_up", ends_once_abandoned), make_test("breaks", fails)}, formatter, options,
                     workers(2));
  EXPECT_FALSE(outcome.value);
  EXPECT_TRUE(saw_abandonment.load()) << "the abandoned test had not ended when the run returned";
  // "cleans_up" ended properly and returned success, yet there is no result event for it: once
  // abandoned, a test is waited for but not reported.
  EXPECT_EQ(formatter.events,
            (std::vector<std::string>{"run start 2", "start cleans_up", "start breaks", "result breaks", "run finish"}));
}

// ---- judging ------------------------------------------------------------------------------------

TEST(Judging, EveryShouldPanicFormAndTheTimeLimit) {
  // Location 10:4 comes from make_test; the path is a parameter so that one case can leave it
  // empty and check that the message then drops its whole " at ..." part.
  auto descriptor = [](ShouldPanicMode mode, std::string_view expected = {}, std::string_view path = "src\\t.cpp") {
    TestDescriptor d = make_test("t", passes);
    d.should_panic = {mode, expected};
    d.source_path = path;
    return d;
  };
  runner::TimingOptions ensure;
  ensure.error_on_excess = true;
  runner::TimingOptions report_only;
  // An empty panic means the body returned. Empty timing and duration mean the run was not timed,
  // so no limit can apply.
  struct Case {
    const char* label;
    TestDescriptor d;
    std::optional<Panic> panic;
    std::optional<runner::TimingOptions> timing;
    std::optional<runner::Duration> duration;
    Kind kind;
    std::string message;
  };
  // The panic's flag says whether its payload was text; if not, the string names the type, as
  // "int" does. Plain should-panic accepts either kind, but expected text needs a text payload
  // containing it: "ban" is found in "a bang!", "bang" is not in "boom". The time limit is
  // inclusive, so 1000ms exceeds it and 999ms does not, and it applies just when excess is an
  // error. A test that panicked after 5s stays Failed.
  std::vector<Case> cases = {
      {"no, returned", descriptor(ShouldPanicMode::No), {}, {}, {}, Kind::Passed, ""},
      {"no, panicked", descriptor(ShouldPanicMode::No), Panic{true, "x"}, {}, {}, Kind::Failed, ""},
      {"yes, panicked", descriptor(ShouldPanicMode::Yes), Panic{false, "int"}, {}, {}, Kind::Passed, ""},
      {"yes, returned", descriptor(ShouldPanicMode::Yes), {}, {}, {}, Kind::FailedWithMessage,
       "test did not panic as expected at src\\t.cpp:10:4"},
      {"yes, returned, no path", descriptor(ShouldPanicMode::Yes, {}, ""), {}, {}, {}, Kind::FailedWithMessage,
       "test did not panic as expected"},
      {"expected text, returned", descriptor(ShouldPanicMode::YesWithMessage, "bang"), {}, {}, {},
       Kind::FailedWithMessage, "test did not panic as expected at src\\t.cpp:10:4"},
      {"expected text found", descriptor(ShouldPanicMode::YesWithMessage, "ban"), Panic{true, "a bang!"}, {}, {},
       Kind::Passed, ""},
      {"expected text missing", descriptor(ShouldPanicMode::YesWithMessage, "bang"), Panic{true, "boom"}, {}, {},
       Kind::FailedWithMessage,
       "panic did not contain expected string\n      panic message: \"boom\"\n expected substring: \"bang\""},
      {"non-text payload", descriptor(ShouldPanicMode::YesWithMessage, "bang"), Panic{false, "int"}, {}, {},
       Kind::FailedWithMessage,
       "expected panic with string value,\n found non-string value: `int`\n     expected substring: \"bang\""},
      {"integration at its critical time", descriptor(ShouldPanicMode::No), {}, ensure, 1000ms,
       Kind::TimeLimitExceeded, ""},
      {"integration just under", descriptor(ShouldPanicMode::No), {}, ensure, 999ms, Kind::Passed, ""},
      {"report-time alone never fails", descriptor(ShouldPanicMode::No), {}, report_only, 5s, Kind::Passed, ""},
      {"a failure stays a failure", descriptor(ShouldPanicMode::No), Panic{true, "x"}, ensure, 5s, Kind::Failed, ""},
  };
  for (const Case& c : cases) {
    TestOutcome outcome = runner::judge_outcome(c.d, c.panic, c.timing, c.duration);
    EXPECT_EQ(outcome.kind, c.kind) << c.label;
    EXPECT_EQ(outcome.message, c.message) << c.label;
  }
}

TEST(Judging, QuotedEscapedForm) {
  EXPECT_EQ(runner::quoted_escaped("boom"), "\"boom\"");
  // Quotes and backslashes get a backslash, newline, return and tab their short forms, and other
  // control bytes four hex digits, 0x7f included. In the source literal, "\x01g" is safe to read
  // as one byte plus 'g', because 'g' is not a hex digit; a letter from 'a' to 'f' there would
  // become part of the escape.
  EXPECT_EQ(runner::quoted_escaped("a\"b\\c\nd\re\tf\x01g\x7f"), "\"a\\\"b\\\\c\\nd\\re\\tf\\u0001g\\u007f\"");
  // Bytes above 0x7f pass through unchanged, so UTF-8 text stays readable.
  EXPECT_EQ(runner::quoted_escaped("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

constexpr std::size_t default_stack = 2 * 1024 * 1024;

// join() returns true when the thread's entry ended by a panic. That turns a reported success into
// a failure with its own message, while an outcome that had already failed is kept as it is.
TEST(Judging, ThreadsThatPanicAfterReportingSuccessFail) {
  EXPECT_EQ(runner::outcome_after_join(TestOutcome::passed(), true).message, "panicked after reporting success");
  EXPECT_EQ(runner::outcome_after_join(TestOutcome::passed(), false).kind, Kind::Passed);
  EXPECT_EQ(runner::outcome_after_join(TestOutcome::failed(), true).kind, Kind::Failed);

  // Throws an int, so the thread has to catch anything and not just types derived from
  // std::exception. An exception that escaped a thread would end the whole process.
  auto [thread, error] = runner::TestThread::start("thrower", [] { throw 1; }, default_stack);
  ASSERT_FALSE(error);
  EXPECT_TRUE(thread->join());
  auto [quiet, quiet_error] = runner::TestThread::start("quiet", [] {}, default_stack);
  ASSERT_FALSE(quiet_error);
  EXPECT_FALSE(quiet->join());

#ifndef _WIN32  // winpthreads ends a thread without unwinding it, so its entry never sees the exit
  // A thread that has sent its result and then exits still counts as one that panicked.
  auto [exiting, exiting_error] = runner::TestThread::start("exiter", [] { pthread_exit(nullptr); }, default_stack);
  ASSERT_FALSE(exiting_error);
  EXPECT_EQ(runner::outcome_after_join(TestOutcome::passed(), exiting->join()).message,
            "panicked after reporting success");
#endif
}

TEST(Judging, ChildExitCodes) {
  EXPECT_EQ(runner::child_outcome(50).kind, Kind::Passed);
  // The constant does not fit a signed 32-bit value, and the cast turns it into -1073740791. It is
  // a failure like an absent code, while the codes below are quoted in the message.
  EXPECT_EQ(runner::child_outcome(static_cast<std::int32_t>(0xC0000409u)).kind, Kind::Failed);
  EXPECT_EQ(runner::child_outcome(std::nullopt).kind, Kind::Failed);
  EXPECT_EQ(runner::child_outcome(101).message, "got unexpected return code 101");
  EXPECT_EQ(runner::child_outcome(-3).message, "got unexpected return code -3");
}

// ---- threads and workers ------------------------------------------------------------------------

TEST(TestThreads, ThreadsGetTheFullNameAndIncreasingIds) {
  // Captured by reference and written on the new threads. Reading them is valid because each
  // thread is joined first.
  std::string seen_name;
  std::uint64_t first_id = 0, second_id = 0;
  auto [first, e1] = runner::TestThread::start("a_name_much_longer_than_fifteen_bytes", [&] {
    seen_name = runner::current_thread_name();
    first_id = runner::current_thread_id();
  }, default_stack);
  first->join();
  // Started after the first thread has been joined, with no other thread started in between; the
  // exact "first plus one" below relies on that. Id 1 belongs to the main thread, so the ids seen
  // here are greater.
  auto [second, e2] = runner::TestThread::start("next", [&] { second_id = runner::current_thread_id(); }, default_stack);
  second->join();
  // Linux keeps at most 15 bytes of a thread's name, so the full name cannot come from the system
  // there and must be held by the runner.
  EXPECT_EQ(seen_name, "a_name_much_longer_than_fifteen_bytes");
  EXPECT_GT(first_id, 1u);
  EXPECT_EQ(second_id, first_id + 1);
}

TEST(TestThreads, StackSizeSettingMustBeADecimalByteCountAStackCanHave) {
  constexpr std::size_t page = 4096;
  // The smallest stack differs between platforms, so it is asked for here and bounded: whole
  // pages, from 4096 to 65536 bytes. The table then uses it for "0" and "10", which are both
  // raised to it.
  const std::optional<std::size_t> smallest = runner::test_thread_stack_size("0");
  ASSERT_TRUE(smallest);
  EXPECT_EQ(*smallest % page, 0u);
  EXPECT_GE(*smallest, page);
  EXPECT_LE(*smallest, 64u * 1024);
  struct Case {
    std::optional<std::string_view> setting;
    std::optional<std::size_t> size;
  };
  // An empty size means the setting is refused. 1000000 bytes are 244.1 pages of 4096, so 245
  // pages or 1003520 bytes. The largest whole-page value in 64 bits is 18446744073709547520; the
  // two refused numbers above it that still fit would wrap when rounded up. One leading plus is
  // accepted, but not a sign alone, a minus, a unit, an exponent or a space.
  const Case cases[] = {
      {std::nullopt, 2u * 1024 * 1024},
      {"0", smallest},
      {"10", smallest},
      {"1048576", 1048576},
      {"+65536", 65536},
      {"1000000", 1003520},  // rounded up to whole pages
      {"18446744073709551615", std::nullopt},  // rounding up would wrap around to 0
      {"18446744073709550000", std::nullopt},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"2MiB", std::nullopt},
      {"1e6", std::nullopt},
      {" 4096", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting.value_or("<absent>")));
    EXPECT_EQ(runner::test_thread_stack_size(c.setting), c.size);
  }
}

// These take the place of the environment lookup: default_thread_count gets the function to ask,
// so the tests can fix the answer without touching the process's environment. Each ignores the
// variable name it is given.
std::optional<std::string> threads_plus_three(const char*) { return "+3"; }
std::optional<std::string> threads_absent(const char*) { return std::nullopt; }
std::optional<std::string> threads_zero(const char*) { return "0"; }
std::optional<std::string> threads_negative(const char*) { return "-1"; }
std::optional<std::string> threads_word(const char*) { return "two"; }

TEST(WorkerCount, FromTheSettingOrTheMachine) {
  EXPECT_EQ(runner::default_thread_count(&threads_plus_three), 3u);
  // Without a setting the count comes from the machine, so the one thing that can be expected
  // everywhere is at least one worker.
  EXPECT_GE(runner::default_thread_count(&threads_absent), 1u);
}

TEST(WorkerCountDeathTest, MalformedSettingStopsTheProcess) {
  // In this style the child process runs the test program again from the start instead of
  // continuing from a fork, which matters because earlier tests may have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runner::default_thread_count(&threads_zero), testing::ExitedWithCode(101),
              "RUNNER_TEST_THREADS is `0`, should be a positive integer.");
  EXPECT_EXIT(runner::default_thread_count(&threads_negative), testing::ExitedWithCode(101),
              "RUNNER_TEST_THREADS is `-1`, should be a positive integer.");
  // Adopting the main thread happens in the child process and leaves this one as it was. A word
  // that is no number at all ends in a panic report naming that thread, "thread 'main' (1)
  // panicked at ", where the two dots of the pattern match the parentheses.
  EXPECT_EXIT(
      {
        runner::adopt_main_thread();
        runner::default_thread_count(&threads_word);
      },
      testing::ExitedWithCode(101),
              "thread 'main' .1. panicked at ");  // the simple regex of some platforms has no groups
}

// ---- capture ------------------------------------------------------------------------------------

// A console that refuses every byte, as a closed standard output does.
class RefusingStreambuf final : public std::streambuf {
 protected:
  // Together the three overrides refuse each way a stream hands over data: single characters,
  // blocks and the final flush.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  int sync() override { return -1; }
};

// std::cout is one object for all tests: a failed console write must not set its badbit, which
// would drop every later write, captured ones included.
TEST(Capture, AFailedConsoleWriteDoesNotSilenceTheStream) {
  RefusingStreambuf refusing;
  // Swapped in before the capture streams are built below, so that they find this buffer as the
  // console. The old one is kept for putting back at the end.
  std::streambuf* const console = std::cout.rdbuf(&refusing);
  auto buffer = std::make_shared<runner::CaptureBuffer>();
  {
    runner::CapturedStandardStreams streams;
    // No capture is active on this thread yet, so the text goes on to the refusing console, and
    // the flush fails there too.
    std::cout << "refused by the console" << std::flush;
    EXPECT_TRUE(std::cout.good());
    // Declared after the streams object and so destroyed before it, which ends the capture while
    // the streams are still in place.
    runner::ScopedCapture capture(buffer);
    std::cout << "captured";
  }
  // Has to wait until the block above has closed and the capture streams are gone. `refusing` is a
  // local object, and std::cout must not keep pointing at it after this test returns.
  std::cout.rdbuf(console);
  std::cout.clear();
  EXPECT_EQ(buffer->contents(), "captured");
}

// ---- benchmarks ---------------------------------------------------------------------------------

TEST(Benchmarks, TheSummaryCarriesTheSumOfItsSamples) {
  runner::Bencher bencher(runner::Bencher::Mode::Measure);
  // Volatile, so that the compiler cannot drop the increments and leave an empty loop with nothing
  // to measure.
  volatile unsigned sink = 0;
  bencher.iter([&] { sink = sink + 1; });
  const std::optional<runner::BenchSummary> summary = bencher.summary();
  ASSERT_TRUE(summary);
  EXPECT_GT(summary->median, 0);
  // Of the 25 samples at least the 13 from the median up are at least the median, and none is
  // above the smallest plus the spread.
  EXPECT_GE(summary->sum, 13 * summary->median);
  // With a median of 10 and a spread of 4, for example, the sum must lie between 130 and 350: 13
  // samples of at least 10, and 25 samples of at most 14.
  EXPECT_LE(summary->sum, 25 * (summary->median + summary->deviation));
}

// ---- listing ------------------------------------------------------------------------------------

runner::TestResult a_bench(runner::Bencher&) { return std::nullopt; }

TEST(Listing, ListsTheSelectionWithKindsAndCounts) {
  TestDescriptor bench = make_test("bench_one", passes);
  // Replacing the function is what makes this a benchmark in the listing; the rest of the
  // descriptor stays that of a plain test.
  bench.test_fn = runner::TestFn::static_bench(a_bench);
  TestDescriptor ignored = make_test("later", passes);
  ignored.ignore = true;
  RunOptions options;
  options.skip = {"dropped"};
  RecordingFormatter formatter;
  const std::vector<TestDescriptor> table = {make_test("dropped", passes), bench, ignored};
  auto error = runner::execute_listing(options, table, formatter);
  EXPECT_FALSE(error);
  // The numbers are tests, benchmarks and ignored. "later" counts twice, as a test and as ignored,
  // while "dropped" appears nowhere, since the listing uses the same selection options as a run.
  EXPECT_EQ(formatter.events, (std::vector<std::string>{"listing start", "listed bench_one benchmark",
                                                        "listed later test", "listing finish 1/1/1"}));
}

}  // namespace
