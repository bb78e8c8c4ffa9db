// The pretty and terse console reports, rendered into strings and compared byte for byte; colour
// requests are recorded as markers ("<2>ok</>") by a fake terminal.
#include "runner/pretty_report.h"
#include "runner/terse_report.h"
#include "runner/log_report.h"
#include "runner/report_figures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace runner {
namespace {

using namespace std::chrono_literals;

// The kind defaults to Integration, and that choice matters wherever a duration is coloured,
// because the limits differ by kind: a test built without a kind turns red at 1s, while one of
// kind Unknown stays plain at 59s.
TestDescriptor named(std::string_view name, TestKind kind = TestKind::Integration) {
  TestDescriptor descriptor;
  descriptor.name = name;
  descriptor.test_kind = kind;
  return descriptor;
}

// Sets up the descriptor alone. The report learns that a test was skipped from the outcome, so a
// test using this still has to pass TestOutcome::ignored() to get the "ignored, message" text.
TestDescriptor ignored_because(std::string_view name, std::string_view message) {
  TestDescriptor descriptor = named(name);
  descriptor.ignore = true;
  descriptor.ignore_message = message;
  return descriptor;
}

// PadOnRight is what makes a report fill the name up to its width argument. With width 6, "bm"
// gets four spaces before " ... ", while the same name from named() gets none.
TestDescriptor padded_benchmark(std::string_view name) {
  TestDescriptor descriptor = named(name);
  descriptor.padding = NamePadding::PadOnRight;
  return descriptor;
}

// Writes everything through; colour requests become "<n>" and "</>".
class RecordingTerminal final : public ColorTerminal {
 public:
  std::error_code write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  // Remembers how much text existed at the flush, so that unflushed() can return the tail. The
  // text only grows, so this offset stays within it.
  std::error_code flush() override {
    ++flushes_;
    flushed_size_ = text_.size();
    return {};
  }
  // The failure check comes before the marker is added, so a refused colour leaves no trace in the
  // text. reset_colors() does not look at the flag and keeps succeeding.
  IoResult<bool> set_foreground(unsigned color) override {
    if (fail_colors_) return {false, std::make_error_code(std::errc::io_error)};
    text_ += "<" + std::to_string(color) + ">";
    return {true, {}};
  }
  IoResult<bool> reset_colors() override {
    text_ += "</>";
    return {true, {}};
  }
  const std::string& text() const { return text_; }
  int flushes() const { return flushes_; }
  // What was written after the last flush: still sitting in a buffer.
  std::string_view unflushed() const { return std::string_view(text_).substr(flushed_size_); }
  void fail_colors() { fail_colors_ = true; }

 private:
  std::string text_;
  int flushes_ = 0;
  std::size_t flushed_size_ = 0;
  bool fail_colors_ = false;
};

// Accepts `healthy_writes` writes, then fails every write (or every flush) with a broken pipe.
class BrokenStream final : public OutputStream {
 public:
  enum class Fails { Write, Flush };
  // The count of healthy writes has no effect with Fails::Flush, where writes succeed however many
  // there are.
  BrokenStream(int healthy_writes, Fails what) : healthy_writes_(healthy_writes), what_(what) {}
  std::error_code write(std::string_view) override {
    // The count is tested before it is lowered: starting from 2, the calls see 2, 1 and 0, so the
    // third write is the first to fail, and later ones fail too as the count goes below zero.
    // Starting from 0, the first write fails.
    if (what_ == Fails::Write && healthy_writes_-- <= 0) return broken();
    return {};
  }
  std::error_code flush() override {
    if (what_ == Fails::Flush) return broken();
    return {};
  }
  // Static, so that a test can compare a returned error with the very code the stream gives,
  // without needing a stream at hand.
  static std::error_code broken() { return std::make_error_code(std::errc::broken_pipe); }

 private:
  int healthy_writes_;
  Fails what_;
};

// Fills in the three counts and their sum, and leaves the other fields at their defaults; a test
// that needs filtered tests, failure entries or show_output sets them afterwards.
RunSummary summary_with(std::size_t passed, std::size_t failed, std::size_t ignored) {
  RunSummary summary;
  summary.passed = passed;
  summary.failed = failed;
  summary.ignored = ignored;
  summary.total = passed + failed + ignored;
  // Fixed so that the result line ends in "finished in 1.23s", the text result_line() has built
  // in. Change both together.
  summary.run_duration = 1234567890ns;
  return summary;
}

// The closing line that goes with summary_with(), including the blank line before and after it. A
// summary with another duration, or with none, needs its expected line written out in full.
std::string result_line(std::string_view verdict, std::string_view counts) {
  return "\ntest result: " + std::string(verdict) + ". " + std::string(counts) + "; finished in 1.23s\n\n";
}

// ---- durations and figures ----

TEST(DurationText, RoundsExactNanosecondsHalfToEven) {
  struct Case {
    Duration duration;
    const char* test_form;
    const char* run_form;
  };
  // The durations sit on and beside the rounding ties of both forms. For example, 12,500,000 ns is
  // exactly halfway between 0.012 and 0.013 and goes to the even 2, while one nanosecond more goes
  // up.
  const Case cases[] = {
      {0ns, "0.000s", "0.00s"},
      {12'345'600ns, "0.012s", "0.01s"},
      {12'500'000ns, "0.012s", "0.01s"},  // tie at three decimals: 2 is even
      {13'500'000ns, "0.014s", "0.01s"},  // tie: 3 goes up to 4
      {12'500'001ns, "0.013s", "0.01s"},  // just above the tie
      {500'000ns, "0.000s", "0.00s"},
      {1'500'000ns, "0.002s", "0.00s"},
      {5'000'000ns, "0.005s", "0.00s"},   // tie at two decimals: 0 is even
      {15'000'000ns, "0.015s", "0.02s"},  // tie: 1 goes up to 2
      {25'000'000ns, "0.025s", "0.02s"},
      {999'500'000ns, "1.000s", "1.00s"},  // the carry reaches the whole seconds
      {1'234'567'890ns, "1.235s", "1.23s"},
      {125'000'000'000ns, "125.000s", "125.00s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_test_duration(c.duration), c.test_form) << c.duration.count() << " ns";
    // The two forms must each round from the nanoseconds. For 1,234,567,890 ns, rounding the
    // three-decimal 1.235 a second time would hit a tie and give 1.24 instead of the expected
    // 1.23.
    EXPECT_EQ(format_run_duration(c.duration), c.run_form) << c.duration.count() << " ns";
  }
}

// The median is right-aligned in 14 characters and the deviation is not padded. A zero third
// figure leaves out the "MB/s" part.
TEST(BenchText, GroupsThousandsAndAlignsTheMedian) {
  struct Case {
    BenchSummary bench;
    const char* text;
  };
  // Two rows pin how grouping behaves at its edges. 999.999 becomes 1000.00 without a comma,
  // though 1000.5 gets one, so grouping follows the value before rounding. In the last row the
  // commas stop after the fourth group from the right, which keeps all the remaining digits:
  // 12345.
  const Case cases[] = {
      {{1234567.891, 0.25, 0}, "  1,234,567.89 ns/iter (+/- 0.25)"},
      {{1000.5, 1000000.004, 0}, "      1,000.50 ns/iter (+/- 1,000,000.00)"},
      {{0.25, 0, 0}, "          0.25 ns/iter (+/- 0.00)"},
      {{999.999, 12.0, 42}, "       1000.00 ns/iter (+/- 12.00) = 42 MB/s"},
      {{1000000007.5, 1001, 0}, "1,000,000,007.50 ns/iter (+/- 1,001.00)"},  // wider than the field: not cut
      {{12345678901234.5, 0, 0}, "12345,678,901,234.50 ns/iter (+/- 0.00)"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_bench_text(c.bench), c.text) << c.bench.median;
}

// Always and Never are checked with both values of the second argument to show that it does not
// sway them. Auto is checked with true alone, where colour must be off.
TEST(ColorRule, AlwaysAndNeverWinAndAutoNeedsCapture) {
  EXPECT_TRUE(color_enabled(ColorChoice::Always, false));
  EXPECT_TRUE(color_enabled(ColorChoice::Always, true));
  EXPECT_FALSE(color_enabled(ColorChoice::Never, false));
  EXPECT_FALSE(color_enabled(ColorChoice::Never, true));
  EXPECT_FALSE(color_enabled(ColorChoice::Auto, true));
}

// ---- pretty ----

TEST(PrettyReport, HeaderNamesTheCountAndTheShuffleSeed) {
  struct Case {
    std::size_t count;
    std::optional<std::uint64_t> seed;
    const char* text;
  };
  // One is the sole count with a singular noun; zero takes the plural. The seed is the largest
  // 64-bit unsigned value, so printing it through a signed type would show up as -1.
  const Case cases[] = {
      {7, std::nullopt, "\nrunning 7 tests\n"},
      {1, std::nullopt, "\nrunning 1 test\n"},
      {0, std::nullopt, "\nrunning 0 tests\n"},
      {2, 18446744073709551615u, "\nrunning 2 tests (shuffle seed: 18446744073709551615)\n"},
  };
  for (const Case& c : cases) {
    StringOutputStream out;
    // The arguments after the stream are: whether to use colour, the width to which padded names
    // are filled, whether tests run concurrently, and the timing options, where nullopt means that
    // no durations are shown.
    PrettyReport report(ReportStream::plain(out), false, 0, false, std::nullopt);
    // The operations return a std::error_code, which is true when it holds an error, so
    // ASSERT_FALSE here means that the operation succeeded.
    ASSERT_FALSE(report.on_run_start(c.count, c.seed));
    EXPECT_EQ(out.text(), c.text);
  }
}

TEST(PrettyReport, SerialRunPrintsNamesBeforeResultsThenFailureBlockAndResultLine) {
  StringOutputStream out;
  PrettyReport report(ReportStream::plain(out), false, 0, false, std::nullopt);
  const TestDescriptor alpha = named("alpha");
  const TestDescriptor beta = named("beta");
  const TestDescriptor gamma = ignored_because("gamma", "needs a network");
  // The same all-zero summary goes with each result, since the result lines expected below do not
  // depend on its counts. The real figures are filled in before on_run_finish().
  RunSummary summary = summary_with(0, 0, 0);

  ASSERT_FALSE(report.on_run_start(3, std::nullopt));
  ASSERT_FALSE(report.on_test_start(alpha));
  EXPECT_EQ(out.text(), "\nrunning 3 tests\ntest alpha ... ");  // visible before the test runs
  ASSERT_FALSE(report.on_test_result(alpha, TestOutcome::passed(), std::nullopt, "", summary));
  ASSERT_FALSE(report.on_test_start(beta));
  // The captured output handed over here does not appear next to the result. What the failure
  // block prints is the text stored in summary.failures further down.
  ASSERT_FALSE(report.on_test_result(beta, TestOutcome::failed_with_message("wrong exit code"), std::nullopt,
                                     "beta said hi\n", summary));
  ASSERT_FALSE(report.on_test_start(gamma));
  ASSERT_FALSE(report.on_test_result(gamma, TestOutcome::ignored(), std::nullopt, "", summary));

  summary = summary_with(1, 1, 1);
  summary.filtered_out = 4;
  // This text has no final line feed and the block adds one. The "note:" line is part of the
  // stored text, so the report is not expected to build it from the failure message.
  summary.failures.push_back({beta, "beta said hi\nnote: wrong exit code"});
  summary.successes.push_back({alpha, "not shown without show_output"});
  // The finish returns two things: error tells whether writing worked, value whether the run
  // passed. Here the writing succeeds and the run does not.
  const IoResult<bool> finished = report.on_run_finish(summary);
  ASSERT_FALSE(finished.error);
  EXPECT_FALSE(finished.value);

  EXPECT_EQ(out.text(),
            "\nrunning 3 tests\n"
            "test alpha ... ok\n"
            "test beta ... FAILED\n"
            "test gamma ... ignored, needs a network\n"
            "\nfailures:\n"
            "\n---- beta stdout ----\nbeta said hi\nnote: wrong exit code\n"
            "\nfailures:\n"
            "    beta\n" +
                result_line("FAILED", "1 passed; 1 failed; 1 ignored; 0 measured; 4 filtered out"));
}

// With several tests running at once, a name written at the start could be followed by another
// test's output. So the start writes nothing, and the result brings name and verdict in one line.
TEST(PrettyReport, ConcurrentRunPrintsNameAndResultTogether) {
  StringOutputStream out;
  PrettyReport report(ReportStream::plain(out), false, 0, true, std::nullopt);
  const TestDescriptor slow = named("slow_one");
  const RunSummary summary = summary_with(0, 0, 0);
  ASSERT_FALSE(report.on_test_start(slow));
  EXPECT_EQ(out.text(), "");
  // The slow notice is a complete line of its own, so it can come before the result without
  // splitting it.
  ASSERT_FALSE(report.on_test_slow(slow));
  ASSERT_FALSE(report.on_test_result(slow, TestOutcome::time_limit_exceeded(), 1s, "", summary));
  // No timing options: a given duration is still not shown.
  EXPECT_EQ(out.text(),
            "test slow_one has been running for over 60 seconds\n"
            "test slow_one ... FAILED (time limit exceeded)\n");
}

TEST(PrettyReport, NameLineCarriesTheTestModeAndPadsOnlyMeasuredBenchmarks) {
  TestDescriptor should_panic = named("panics");
  should_panic.should_panic.mode = ShouldPanicMode::YesWithMessage;
  // Copied after the panic mode was set, so this descriptor has both properties. The ignore flag
  // wins and the " - should panic" suffix is left out.
  TestDescriptor ignored_panic = should_panic;
  ignored_panic.ignore = true;
  TestDescriptor compile_fail = named("bad_code");
  compile_fail.compile_fail = true;
  TestDescriptor compile_only = named("builds");
  compile_only.compile_only = true;
  struct Case {
    TestDescriptor descriptor;
    const char* line;
  };
  // The last three rows separate the two conditions for padding. The report has width 6 in all of
  // them, yet a plain "bm" stays as it is, a padded "bm" is filled to six characters, and the
  // eleven characters of "much_longer" are not cut.
  const Case cases[] = {
      {should_panic, "test panics - should panic ... "},
      {ignored_panic, "test panics ... "},
      {compile_fail, "test bad_code - compile fail ... "},
      {compile_only, "test builds - compile ... "},
      {named("bm"), "test bm ... "},
      {padded_benchmark("bm"), "test bm     ... "},
      {padded_benchmark("much_longer"), "test much_longer ... "},
  };
  for (const Case& c : cases) {
    StringOutputStream out;
    PrettyReport report(ReportStream::plain(out), false, 6, false, std::nullopt);
    ASSERT_FALSE(report.on_test_start(c.descriptor));
    EXPECT_EQ(out.text(), c.line);
  }
}

TEST(PrettyReport, BenchmarkResultCarriesItsFigures) {
  StringOutputStream out;
  PrettyReport report(ReportStream::plain(out), false, 6, true, std::nullopt);
  // No start was reported, and none is needed: in concurrent mode the result writes the padded
  // name itself. The third figure is 3, so the throughput part appears.
  ASSERT_FALSE(report.on_test_result(padded_benchmark("bm"), TestOutcome::benchmarked({1.0, 0.5, 3}), std::nullopt,
                                     "", summary_with(0, 0, 0)));
  EXPECT_EQ(out.text(), "test bm     ... bench:           1.00 ns/iter (+/- 0.50) = 3 MB/s\n");
}

TEST(PrettyReport, ZeroTestsEndWithAnOkResultLine) {
  StringOutputStream out;
  PrettyReport report(ReportStream::plain(out), false, 0, false, std::nullopt);
  ASSERT_FALSE(report.on_run_start(0, std::nullopt));
  RunSummary summary;
  // Just below the 5 ms tie, so it shows as 0.00s. The expected line is written out below because
  // result_line() has 1.23s built in.
  summary.run_duration = 4'999'999ns;
  const IoResult<bool> finished = report.on_run_finish(summary);
  ASSERT_FALSE(finished.error);
  EXPECT_TRUE(finished.value);
  EXPECT_EQ(out.text(),
            "\nrunning 0 tests\n"
            "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s\n\n");
}

TEST(PrettyReport, ResultLineWithoutRunDurationHasNoFinishedPart) {
  StringOutputStream out;
  PrettyReport report(ReportStream::plain(out), false, 0, false, std::nullopt);
  // The run duration stays unset, which drops the "; finished in" part entirely instead of
  // printing a zero. The total is not set either, so the count of 7 must come from passed.
  RunSummary summary;
  summary.passed = 7;
  ASSERT_TRUE(report.on_run_finish(summary).value);
  EXPECT_EQ(out.text(), "\ntest result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out\n\n");
}

TEST(PrettyReport, ShowOutputListsSuccessesSortedEvenWhenSilent) {
  StringOutputStream out;
  PrettyReport report(ReportStream::plain(out), false, 0, false, std::nullopt);
  RunSummary summary = summary_with(2, 0, 0);
  summary.show_output = true;
  // Added in reverse order, so the sorted list below cannot come from insertion order. Both
  // outputs are empty: the first "successes:" heading is still printed, followed directly by the
  // second one with the names.
  summary.successes.push_back({named("zeta"), ""});
  summary.successes.push_back({named("Alpha"), ""});
  ASSERT_TRUE(report.on_run_finish(summary).value);
  EXPECT_EQ(out.text(), "\nsuccesses:\n\nsuccesses:\n    Alpha\n    zeta\n" +
                            result_line("ok", "2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out"));
}

TEST(PrettyReport, BlocksRepairInvalidUtf8AndSkipSilentEntries) {
  StringOutputStream out;
  PrettyReport report(ReportStream::plain(out), false, 0, false, std::nullopt);
  RunSummary summary = summary_with(0, 2, 0);
  summary.failures.push_back({named("quiet"), ""});
  // The byte C0 cannot occur in valid UTF-8 and is replaced by U+FFFD, whose three bytes are EF BF
  // BD. The space after the escape is needed: without it the "b" of "byte" would be read as
  // another hex digit.
  summary.failures.push_back({named("loud"), "bad \xC0 byte"});
  ASSERT_FALSE(report.on_run_finish(summary).value);
  // "quiet" printed nothing, so it has no output block, but it must still be named in the list.
  // The names come out sorted although "quiet" was added first.
  EXPECT_EQ(out.text(), "\nfailures:\n\n---- loud stdout ----\nbad \xEF\xBF\xBD byte\n\nfailures:\n    loud\n    quiet\n" +
                            result_line("FAILED", "0 passed; 2 failed; 0 ignored; 0 measured; 0 filtered out"));
}

TEST(PrettyReport, TimeLimitFailuresGetTheirOwnBlock) {
  StringOutputStream out;
  PrettyReport report(ReportStream::plain(out), false, 0, false, std::nullopt);
  RunSummary summary = summary_with(0, 1, 0);
  // These failures are kept in a list of their own, apart from summary.failures, while the failed
  // count covers them. With the other list empty, the plain "failures:" block is absent.
  summary.time_failures.push_back({named("sluggish"), "took long\n"});
  ASSERT_FALSE(report.on_run_finish(summary).value);
  // The stored text already ends in a line feed and the block adds another, hence the extra blank
  // line before the second heading.
  EXPECT_EQ(out.text(),
            "\nfailures (time limit exceeded):\n\n---- sluggish stdout ----\ntook long\n\n"
            "\nfailures (time limit exceeded):\n    sluggish\n" +
                result_line("FAILED", "0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out"));
}

TEST(PrettyReport, ColoursResultWordsAndDurationsByThreshold) {
  RecordingTerminal terminal;
  // Concurrent mode makes each result a complete line, so the rows need no start call.
  // TimingOptions{} turns the durations on with their default limits.
  PrettyReport report(ReportStream::colored(terminal), true, 0, true, TimingOptions{});
  const RunSummary summary = summary_with(0, 0, 0);
  struct Case {
    TestDescriptor descriptor;
    TestOutcome outcome;
    std::optional<Duration> duration;
    const char* line;
  };
  // The unit rows pin both limits: one nanosecond below 50 ms stays plain, 50 ms itself gets
  // colour 3, and 100 ms gets colour 1. Row "f" shows that a passed test far over its limit is
  // still "ok", with just the duration in red. The space before a coloured duration lies inside
  // the colour.
  const Case cases[] = {
      {named("a", TestKind::Unit), TestOutcome::passed(), 49'999'999ns, "test a ... <2>ok</> <0.050s>\n"},
      {named("b", TestKind::Unit), TestOutcome::passed(), 50ms, "test b ... <2>ok</><3> <0.050s></>\n"},
      {named("c", TestKind::Unit), TestOutcome::failed(), 100ms, "test c ... <1>FAILED</><1> <0.100s></>\n"},
      {named("d", TestKind::Integration), TestOutcome::passed(), 999ms, "test d ... <2>ok</><3> <0.999s></>\n"},
      {named("e", TestKind::Unknown), TestOutcome::passed(), 59s, "test e ... <2>ok</> <59.000s>\n"},
      {named("f", TestKind::Unknown), TestOutcome::passed(), 120s, "test f ... <2>ok</><1> <120.000s></>\n"},
      {named("g"), TestOutcome::ignored(), std::nullopt, "test g ... <3>ignored</>\n"},
      {ignored_because("h", "later"), TestOutcome::ignored(), std::nullopt, "test h ... <3>ignored, later</>\n"},
      {named("i"), TestOutcome::benchmarked({2, 1, 0}), std::nullopt,
       "test i ... <6>bench</>:           2.00 ns/iter (+/- 1.00)\n"},
      {named("j"), TestOutcome::time_limit_exceeded(), 1s,
       "test j ... <1>FAILED (time limit exceeded)</><1> <1.000s></>\n"},
  };
  // All rows write to the same terminal, so each comparison starts where the previous row's text
  // ended.
  std::size_t start = 0;
  for (const Case& c : cases) {
    ASSERT_FALSE(report.on_test_result(c.descriptor, c.outcome, c.duration, "", summary));
    EXPECT_EQ(terminal.text().substr(start), c.line);
    start = terminal.text().size();
  }
  // In the result line the verdict alone is coloured; the counts and the duration stay plain.
  ASSERT_FALSE(report.on_run_finish(summary_with(0, 1, 0)).value);
  EXPECT_EQ(terminal.text().substr(start),
            "\ntest result: <1>FAILED</>. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
            "1.23s\n\n");
}

TEST(PrettyReport, NoColourRequestsWhenColourIsOffOrTheStreamIsPlain) {
  RecordingTerminal terminal;
  // Colour needs both a terminal and the flag. This report has the terminal without the flag, the
  // one further down has the flag with a plain stream. One second is over the limit for a unit
  // test, so a duration colour would show if either condition were ignored.
  PrettyReport uncoloured(ReportStream::colored(terminal), false, 0, true, TimingOptions{});
  ASSERT_FALSE(uncoloured.on_test_result(named("a", TestKind::Unit), TestOutcome::passed(), 1s, "",
                                         summary_with(0, 0, 0)));
  EXPECT_EQ(terminal.text(), "test a ... ok <1.000s>\n");
  // The whole line goes out at once: one flush when the operation ends, nothing left behind.
  EXPECT_EQ(terminal.flushes(), 1);
  EXPECT_EQ(terminal.unflushed(), "");

  StringOutputStream out;
  PrettyReport plain(ReportStream::plain(out), true, 0, true, TimingOptions{});
  ASSERT_FALSE(plain.on_test_result(named("a", TestKind::Unit), TestOutcome::passed(), 1s, "", summary_with(0, 0, 0)));
  EXPECT_EQ(out.text(), "test a ... ok <1.000s>\n");
}

// Each operation flushes what it wrote before it returns: with one worker the name line is out
// before the test body starts, and the rest of the line follows in one piece.
TEST(PrettyReport, EveryOperationLeavesNothingUnflushed) {
  RecordingTerminal terminal;
  PrettyReport serial(ReportStream::colored(terminal), true, 0, false, std::nullopt);
  ASSERT_FALSE(serial.on_test_start(named("a")));
  EXPECT_EQ(terminal.text(), "test a ... ");
  EXPECT_EQ(terminal.unflushed(), "");
  ASSERT_FALSE(serial.on_test_result(named("a"), TestOutcome::failed(), std::nullopt, "", summary_with(0, 0, 0)));
  EXPECT_EQ(terminal.text(), "test a ... <1>FAILED</>\n");
  EXPECT_EQ(terminal.unflushed(), "");
  // One flush for each of the two operations. Without the first one, the name would stay in a
  // buffer while the test body runs.
  EXPECT_EQ(terminal.flushes(), 2);
}

TEST(PrettyReport, ListingPrintsOneLinePerEntryAndTheCounts) {
  StringOutputStream out;
  PrettyReport report(ReportStream::plain(out), false, 0, false, std::nullopt);
  ASSERT_FALSE(report.on_listing_start());
  ASSERT_FALSE(report.on_test_listed(named("first_case"), ListedKind::Test));
  ASSERT_FALSE(report.on_test_listed(padded_benchmark("speed"), ListedKind::Benchmark));
  ListingSummary summary{1, 1, 0};
  // The counts come from this summary and not from the entries listed before it, which is why the
  // loop below can check count lines without listing anything.
  ASSERT_FALSE(report.on_listing_finish(summary));
  EXPECT_EQ(out.text(), "first_case: test\nspeed: benchmark\n\n1 test, 1 benchmark\n");

  struct Case {
    ListingSummary summary;
    const char* text;
  };
  // The blank line separates the counts from the entries above. With both counts at zero there are
  // no entries, and it is left out.
  const Case cases[] = {
      {{7, 0, 0}, "\n7 tests, 0 benchmarks\n"},
      {{0, 2, 0}, "\n0 tests, 2 benchmarks\n"},
      {{0, 0, 0}, "0 tests, 0 benchmarks\n"},
  };
  for (const Case& c : cases) {
    StringOutputStream counts;
    PrettyReport counting(ReportStream::plain(counts), false, 0, false, std::nullopt);
    ASSERT_FALSE(counting.on_listing_finish(c.summary));
    EXPECT_EQ(counts.text(), c.text);
  }
}

// ---- terse ----

TEST(TerseReport, ListingHasNoCountLine) {
  StringOutputStream out;
  // The same leading arguments as for PrettyReport: stream, colour, name width and concurrency.
  // There are no timing options.
  TerseReport report(ReportStream::plain(out), false, 0, false);
  ASSERT_FALSE(report.on_listing_start());
  ASSERT_FALSE(report.on_test_listed(named("one"), ListedKind::Test));
  ASSERT_FALSE(report.on_test_listed(named("two"), ListedKind::Test));
  ASSERT_FALSE(report.on_listing_finish({2, 0, 0}));
  EXPECT_EQ(out.text(), "one: test\ntwo: test\n");
}

TEST(TerseReport, WrapsAfterEightySevenMarksWithAProgressMark) {
  StringOutputStream out;
  TerseReport report(ReportStream::plain(out), false, 0, false);
  const RunSummary summary = summary_with(0, 0, 0);
  ASSERT_FALSE(report.on_run_start(200, std::nullopt));
  // 200 marks make two full lines of 87 and a rest of 26, as 87 + 87 + 26 = 200.
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(report.on_test_start(named("t")));  // nothing for an unpadded name
    ASSERT_FALSE(report.on_test_result(named("t"), TestOutcome::passed(), std::nullopt, "", summary));
  }
  ASSERT_TRUE(report.on_run_finish(summary_with(200, 0, 0)).value);
  // The last 26 marks get no progress figure. The line feed that ends them is the one
  // result_line() begins with.
  EXPECT_EQ(out.text(), "\nrunning 200 tests\n" + std::string(87, '.') + " 87/200\n" + std::string(87, '.') +
                            " 174/200\n" + std::string(26, '.') +
                            result_line("ok", "200 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out"));
}

TEST(TerseReport, FailureLineEndsTheDotsAndTheNextLineCountsFromZero) {
  StringOutputStream out;
  TerseReport report(ReportStream::plain(out), false, 0, false);
  const RunSummary summary = summary_with(0, 0, 0);
  ASSERT_FALSE(report.on_run_start(100, std::nullopt));
  // A failure with no marks before it: no line is open, so no progress figure is printed ahead of
  // the name.
  ASSERT_FALSE(report.on_test_result(named("first"), TestOutcome::failed(), std::nullopt, "", summary));
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(report.on_test_result(named("t"), TestOutcome::passed(), std::nullopt, "", summary));
  }
  // This failure has to close the line of four dots first. The figure is 5/100, one earlier
  // failure plus four passes, because the test being reported is not counted yet.
  ASSERT_FALSE(report.on_test_result(named("broken"), TestOutcome::failed_with_message("x"), std::nullopt, "",
                                     summary));
  // Exactly one full line. If the four dots from before still counted towards the width, the line
  // would break after 83 marks. The total is 1 + 4 + 1 + 87 = 93.
  for (int i = 0; i < 87; ++i) {
    ASSERT_FALSE(report.on_test_result(named("t"), TestOutcome::ignored(), std::nullopt, "", summary));
  }
  EXPECT_EQ(out.text(), "\nrunning 100 tests\nfirst --- FAILED\n.... 5/100\nbroken --- FAILED\n" +
                            std::string(87, 'i') + " 93/100\n");
}

TEST(TerseReport, ColoursMarksAndFailures) {
  RecordingTerminal terminal;
  TerseReport report(ReportStream::colored(terminal), true, 0, false);
  const RunSummary summary = summary_with(0, 0, 0);
  ASSERT_FALSE(report.on_run_start(3, std::nullopt));
  ASSERT_FALSE(report.on_test_result(named("a"), TestOutcome::passed(), std::nullopt, "", summary));
  ASSERT_FALSE(report.on_test_result(named("b"), TestOutcome::ignored(), std::nullopt, "", summary));
  // An exceeded time limit reads as an ordinary failure here, with neither the reason nor the
  // given duration. The progress figure before it stays uncoloured.
  ASSERT_FALSE(report.on_test_result(named("c"), TestOutcome::time_limit_exceeded(), 1s, "", summary));
  EXPECT_EQ(terminal.text(), "\nrunning 3 tests\n<2>.</><3>i</> 2/3\nc --- <1>FAILED</>\n");
}

TEST(TerseReport, TimeLimitFailureIsCountedButNotNamed) {
  StringOutputStream out;
  TerseReport report(ReportStream::plain(out), false, 0, false);
  RunSummary summary = summary_with(0, 1, 0);
  // The entry goes into time_failures and failures stays empty. The failed count still opens the
  // failure block, so both headings appear with no output and no name beneath them.
  summary.time_failures.push_back({named("sluggish"), "took long\n"});
  ASSERT_FALSE(report.on_run_finish(summary).value);
  EXPECT_EQ(out.text(), "\nfailures:\n\nfailures:\n" +
                            result_line("FAILED", "0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out"));
}

TEST(TerseReport, SingleIgnoredTestExplainsItself) {
  const TestDescriptor lonely = ignored_because("lonely", "flaky on Fridays");
  struct Case {
    std::size_t total;
    TestDescriptor ignored;
    const char* trailer;
  };
  // The extra line needs both a run of exactly one test and an ignore message. The second row
  // lacks the message, the third has a second test.
  const Case cases[] = {
      {1, lonely, "test: lonely, ignore_message: flaky on Fridays\n\n"},
      {1, named("quiet"), ""},  // no message, nothing to add
      {2, lonely, ""},
  };
  for (const Case& c : cases) {
    StringOutputStream out;
    TerseReport report(ReportStream::plain(out), false, 0, false);
    ASSERT_FALSE(report.on_run_start(c.total, std::nullopt));
    // The tests that are not ignored count as passed, so that the total matches the number
    // announced at the start: 0 + 1 for the first rows, 1 + 1 for the last.
    RunSummary summary = summary_with(c.total - 1, 0, 1);
    summary.ignores.push_back({c.ignored, ""});
    ASSERT_TRUE(report.on_run_finish(summary).value);
    const std::string counts =
        std::to_string(c.total - 1) + " passed; 0 failed; 1 ignored; 0 measured; 0 filtered out";
    EXPECT_EQ(out.text(), "\nrunning " + std::to_string(c.total) + (c.total == 1 ? " test\n" : " tests\n") +
                              result_line("ok", counts) + c.trailer);
  }
}

TEST(TerseReport, MeasuredBenchmarkGetsAWholeLine) {
  const RunSummary summary = summary_with(0, 0, 0);
  StringOutputStream serial_out;
  TerseReport serial(ReportStream::plain(serial_out), false, 5, false);
  // A padded name marks a measured benchmark, which gets a full line instead of a single mark.
  // Width 5 fills "bm" with three spaces, and " ... " adds the fourth.
  ASSERT_FALSE(serial.on_test_start(padded_benchmark("bm")));
  ASSERT_FALSE(serial.on_test_result(padded_benchmark("bm"), TestOutcome::benchmarked({1500, 20, 0}), std::nullopt,
                                     "", summary));
  EXPECT_EQ(serial_out.text(), "test bm    ... bench:       1,500.00 ns/iter (+/- 20.00)\n");

  StringOutputStream concurrent_out;
  TerseReport concurrent(ReportStream::plain(concurrent_out), false, 5, true);
  ASSERT_FALSE(concurrent.on_test_start(padded_benchmark("bm")));
  ASSERT_FALSE(concurrent.on_test_result(padded_benchmark("bm"), TestOutcome::benchmarked({1500, 20, 0}),
                                         std::nullopt, "", summary));
  // The finished text must not depend on the mode, whichever of the two calls writes the name.
  EXPECT_EQ(concurrent_out.text(), serial_out.text());
}

TEST(TerseReport, ShowOutputShowsWhatPassingTestsPrinted) {
  StringOutputStream out;
  TerseReport report(ReportStream::plain(out), false, 0, false);
  RunSummary summary = summary_with(1, 0, 0);
  summary.show_output = true;
  summary.successes.push_back({named("chatty"), "hello"});
  ASSERT_TRUE(report.on_run_finish(summary).value);
  EXPECT_EQ(out.text(), "\nsuccesses:\n\n---- chatty stdout ----\nhello\n\nsuccesses:\n    chatty\n" +
                            result_line("ok", "1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out"));
}

// ---- I/O errors ----

TEST(ReportErrors, FailedWriteOrFlushIsReturnedFromEveryKindOfOperation) {
  const RunSummary summary = summary_with(1, 1, 0);
  for (BrokenStream::Fails what : {BrokenStream::Fails::Write, BrokenStream::Fails::Flush}) {
    // Zero healthy writes makes the first write fail. In the flush round the writes succeed, so an
    // operation passes just if it flushes before it returns and hands that error on. The stream
    // stays broken, so one object serves all the calls.
    BrokenStream stream(0, what);
    PrettyReport pretty(ReportStream::plain(stream), false, 0, true, std::nullopt);
    EXPECT_EQ(pretty.on_run_start(1, std::nullopt), BrokenStream::broken());
    EXPECT_EQ(pretty.on_test_result(named("a"), TestOutcome::passed(), std::nullopt, "", summary),
              BrokenStream::broken());
    EXPECT_EQ(pretty.on_test_listed(named("a"), ListedKind::Test), BrokenStream::broken());
    EXPECT_EQ(pretty.on_run_finish(summary).error, BrokenStream::broken());

    TerseReport terse(ReportStream::plain(stream), false, 0, false);
    EXPECT_EQ(terse.on_test_result(named("a"), TestOutcome::passed(), std::nullopt, "", summary),
              BrokenStream::broken());
    EXPECT_EQ(terse.on_test_slow(named("a")), BrokenStream::broken());
  }
}

TEST(ReportErrors, WriteFailingMidwayStopsTheOperationThere) {
  // The result line is several writes; the third (the counts) fails after "\ntest result: " and "ok".
  BrokenStream stream(2, BrokenStream::Fails::Write);
  PrettyReport report(ReportStream::plain(stream), false, 0, false, std::nullopt);
  const IoResult<bool> finished = report.on_run_finish(summary_with(1, 0, 0));
  EXPECT_EQ(finished.error, BrokenStream::broken());
  // The summary holds a pass and no failure, so false can come from nothing but the write error: a
  // run whose report could not be written does not count as passed.
  EXPECT_FALSE(finished.value);
}

TEST(ReportErrors, FailedColourChangeIsReturned) {
  RecordingTerminal terminal;
  // Has to come before the report writes. The pass mark is coloured, so its colour request fails,
  // and that error must come back even though plain writes would still work.
  terminal.fail_colors();
  TerseReport report(ReportStream::colored(terminal), true, 0, false);
  EXPECT_EQ(report.on_test_result(named("a"), TestOutcome::passed(), std::nullopt, "", summary_with(0, 0, 0)),
            std::make_error_code(std::errc::io_error));
}

// ---- log file ----

// An empty file in the temporary directory, named after the running test; removed afterwards.
class ScratchFile {
 public:
  // The name comes from the running test, so tests with different names get different files.
  // Outside a test current_test_info() is null, so create this inside a test body and not as a
  // global.
  ScratchFile()
      : path_(std::filesystem::temp_directory_path() /
              (std::string("console_report_") + testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // Opening with "wb" also empties a file left by an earlier run, and makes sure that a later
    // open("rb") finds one. A failure here is silent and shows when the test checks its own
    // open().
    if (std::FILE* created = std::fopen(path_.string().c_str(), "wb")) std::fclose(created);
  }
  ~ScratchFile() {
    // The overload with an error code does not throw on a file it cannot remove, which matters in
    // a destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // Gives the caller a stream to close, or null on failure; the users below hand it to a smart
  // pointer and assert that it is set.
  std::FILE* open(const char* mode) const { return std::fopen(path_.string().c_str(), mode); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string read_all(std::FILE* file) {
  // Goes back to the start and, for a stream that was just written, also does the repositioning
  // that C requires between writing and reading.
  std::rewind(file);
  std::string text;
  char buffer[256];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

TEST(LogFile, OneLinePerResultAndPerListedEntry) {
  const ScratchFile scratch;
  // Declared after the scratch file and so destroyed before it; the file should be released before
  // it is removed.
  LogFile log;
  // Opened for writing and reading, so that the test can read the lines back through the same
  // stream, and in binary mode, so that line feeds stay single bytes.
  log.file.reset(scratch.open("w+b"));
  ASSERT_TRUE(log.file);
  const TestDescriptor plain = named("case_a");
  ASSERT_FALSE(write_log_result(log, plain, TestOutcome::passed()));
  // A duration in the log depends on the argument alone; there are no timing options to switch it
  // on. The 12.5 ms tie rounds to the even 0.012.
  ASSERT_FALSE(write_log_result(log, plain, TestOutcome::passed(), 12'500'000ns));
  ASSERT_FALSE(write_log_result(log, plain, TestOutcome::failed()));
  ASSERT_FALSE(write_log_result(log, plain, TestOutcome::failed_with_message("exit code 3")));
  ASSERT_FALSE(write_log_result(log, plain, TestOutcome::ignored()));
  ASSERT_FALSE(write_log_result(log, ignored_because("case_b", "slow"), TestOutcome::ignored()));
  // The name follows the figures and is not padded, although the descriptor asks for it. The
  // figures keep their 14-character field, which explains the leading spaces.
  ASSERT_FALSE(write_log_result(log, padded_benchmark("bm"), TestOutcome::benchmarked({10, 2, 0})));
  ASSERT_FALSE(write_log_result(log, plain, TestOutcome::time_limit_exceeded(), 2s));
  // Listed entries put the kind before the name, the reverse of the console's "name: kind".
  ASSERT_FALSE(write_log_listed(log, plain, ListedKind::Test));
  ASSERT_FALSE(write_log_listed(log, padded_benchmark("bm"), ListedKind::Benchmark));
  EXPECT_EQ(read_all(log.file.get()),
            "ok case_a\n"
            "ok case_a <0.012s>\n"
            "failed case_a\n"
            "failed: exit code 3 case_a\n"
            "ignored case_a\n"
            "ignored: slow case_b\n"
            "         10.00 ns/iter (+/- 2.00) bm\n"
            "failed (time limit exceeded) case_a <2.000s>\n"
            "test case_a\n"
            "benchmark bm\n");
}

TEST(LogFile, FailedWriteIsReturned) {
  const ScratchFile scratch;
  LogFile log;
  log.file.reset(scratch.open("rb"));  // a stream that refuses writes
  ASSERT_TRUE(log.file);
  // Here true means an error was returned. Both writers are checked, as each has to pass the
  // stream's failure on.
  EXPECT_TRUE(write_log_result(log, named("a"), TestOutcome::passed()));
  EXPECT_TRUE(write_log_listed(log, named("a"), ListedKind::Test));
}

// ---- standard output ----

TEST(StandardOutput, WritesThroughTheCStream) {
  testing::internal::CaptureStdout();
  // Leaves text in the C stream's buffer, so the final comparison also proves that the report's
  // bytes come after what printf already holds.
  std::printf("from printf, ");
  // Both results are stored and checked after the capture has ended, because a failure message
  // printed earlier would land in the captured text.
  const std::error_code written = standard_output().write("from the report");
  const std::error_code flushed = standard_output().flush();
  const std::string captured = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(written);
  EXPECT_FALSE(flushed);
  EXPECT_EQ(captured, "from printf, from the report");  // no line feed: text mode would rewrite it
}

#ifdef __linux__
// Report bytes may wait for the flush, so the failure shows at the write or at the flush after it.
TEST(StandardOutputDeathTest, FullDeviceMakesTheWriteFail) {
  // In a child process, because it replaces this process's standard output.
  EXPECT_EXIT(
      {
        if (std::freopen("/dev/full", "w", stdout) == nullptr) std::_Exit(2);
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        const std::error_code written = standard_output().write("x");
        const std::error_code failure = written ? written : standard_output().flush();
        std::_Exit(failure == std::errc::no_space_on_device ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// What ends the process without the reports' own flush must still write what they hold, after
// what the C stream holds.
TEST(StandardOutputDeathTest, FlushOnTheWayOutWritesWhatTheReportHolds) {
  const ScratchFile scratch;
  // The child leaves through _Exit, which flushes no C streams and runs no destructors. So the
  // text can reach the file through flush_standard_output() alone, and the child does not remove
  // the file. Codes 2 and 3 tell a failed redirection and a failed write apart.
  EXPECT_EXIT(
      {
        if (std::freopen(scratch.path().c_str(), "wb", stdout) == nullptr) std::_Exit(2);
        std::printf("from printf, ");
        if (standard_output().write("held by the report")) std::_Exit(3);
        flush_standard_output();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  // Opened after the child has ended, so the file is complete. Being declared after the scratch
  // file, the stream is closed before the file is removed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> written(scratch.open("rb"), &std::fclose);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_all(written.get()), "from printf, held by the report");
}
#endif

}  // namespace
}  // namespace runner
