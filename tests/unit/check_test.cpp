// Checks and the failure report: texts, the report's form, where it goes, and the once-only note.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runner/capture.h"
#include "runner/check.h"
#include "runner/failure_report.h"
#include "runner/test_thread.h"

namespace {

using runner::CaptureBuffer;
using runner::ScopedCapture;
using runner::TestFailure;

// Runs `body` on a fresh named thread with a capture buffer; returns (failure text, captured output).
template <class Body>
std::pair<std::string, std::string> fail_on_named_thread(std::string name, Body body) {
  // Stays empty when `body` returns normally. The thread writes it and this function reads it only
  // after the join, so it needs no lock.
  std::string text;
  auto buffer = std::make_shared<CaptureBuffer>();
  std::thread thread([&] {
    // The name has to be set before `body` runs, since a failure report prints it.
    runner::name_current_thread(name);
    ScopedCapture capture(buffer);
    try {
      body();
    } catch (const TestFailure& failure) {
      // Other exception types are not caught here; one leaving the thread function would end the
      // process through std::terminate.
      text = failure.text();
    }
  });
  thread.join();
  return {text, buffer->contents()};
}

TEST(CheckTexts, EachCheckKindBuildsItsFailureText) {
  struct Case {
    const char* label;
    // std::function gives the differently typed lambdas one type, so they fit in one table.
    std::function<void()> body;
    std::string expected;
  };
  // The equality rows show that a std::string can be compared with a literal, that strings appear
  // without quotes, and that the message after "failed" is dropped together with its colon when
  // none is given.
  std::vector<Case> cases = {
      {"eq with message", [] { runner::check_eq(3, 4, "exit code"); },
       "assertion `left == right` failed: exit code\n  left: 3\n right: 4"},
      {"eq without message", [] { runner::check_eq(std::string("a"), "b"); },
       "assertion `left == right` failed\n  left: a\n right: b"},
      {"negative integers in decimal", [] { runner::check_eq(-1, 0, "code"); },
       "assertion `left == right` failed: code\n  left: -1\n right: 0"},
      {"condition with message", [] { runner::check(false, "output was: x"); }, "output was: x"},
      {"condition without message", [] { runner::check_that(false, R"(perch.join(".idle-ready").exists())"); },
       R"(assertion failed: perch.join(".idle-ready").exists())"},
      {"unexpected error", [] { runner::fail_unexpected_error("No such file (2)"); },
       std::string(runner::unexpected_error_text) + ": No such file (2)"},
      {"missing value", [] { runner::fail_missing_value(); }, std::string(runner::missing_value_text)},
  };
  for (const Case& c : cases) {
    auto [text, output] = fail_on_named_thread("t", c.body);
    EXPECT_EQ(text, c.expected) << c.label;
    // Searches instead of comparing the whole output, because the report's first line holds a
    // thread id and a source position. The line feeds on both sides make sure the text stands on
    // lines of its own.
    EXPECT_NE(output.find("\n" + c.expected + "\n"), std::string::npos) << c.label << ": " << output;
  }
}

// An empty text shows that no check threw, and an empty output that none wrote a report.
TEST(CheckTexts, PassingChecksDoNothing) {
  auto [text, output] = fail_on_named_thread("t", [] {
    runner::check_eq(1, 1, "same");
    runner::check_eq(std::string("x"), "x");
    runner::check(true, "fine");
    runner::check_that(true, "true");
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(output, "");
}

TEST(FailureReport, NamesThreadIdAndRelativeSourcePosition) {
  unsigned line = 0;
  auto [text, output] = fail_on_named_thread("hook_check_drains_pending_message", [&] {
    // __LINE__ + 1 is the line of the check below, so the two statements must stay on adjacent
    // lines.
    line = __LINE__ + 1;
    runner::check(false, "boom");
  });
  // Ends at the opening parenthesis because the thread id that follows differs from run to run.
  std::string head = "\nthread 'hook_check_drains_pending_message' (";
  ASSERT_EQ(output.substr(0, head.size()), head) << output;
  // Relative to the source root, never absolute; the column is the compiler's.
  std::string position = ") panicked at tests/unit/check_test.cpp:" + std::to_string(line) + ":";
  EXPECT_NE(output.find(position), std::string::npos) << output;
  // The colon here is the one after the column number; the message starts on the next line.
  EXPECT_NE(output.find(":\nboom\n"), std::string::npos) << output;
}

// With the id, line and column given as arguments, the whole report can be compared. A message of
// several lines goes in unchanged.
TEST(FailureReport, FormatIsExact) {
  EXPECT_EQ(runner::format_failure_report("main", 1, "tests/x.cpp", 12, 7, "a\nb"),
            "\nthread 'main' (1) panicked at tests/x.cpp:12:7:\na\nb\n");
}

TEST(FailureReport, OnlyTheFirstReportOfTheProcessCarriesTheNote) {
  std::string all;
  // Three failures in a row, so a note attached to each report would be counted three times.
  for (int i = 0; i < 3; ++i) all += fail_on_named_thread("t", [] { runner::check(false, "x"); }).second;
  const std::string off = runner::backtrace_note(false);
  const std::string on = runner::backtrace_note(true);
  std::size_t notes = 0;
  for (const std::string& note : {off, on}) {
    // Counts both forms of the note, since either may be the one printed. Continuing at `at` + 1
    // keeps the search moving past the last match.
    for (std::size_t at = all.find(note); at != std::string::npos; at = all.find(note, at + 1)) ++notes;
  }
  // An earlier test in this process may already have taken the note.
  EXPECT_LE(notes, 1u) << all;
  EXPECT_NE(off.find("RUNNER_BACKTRACE"), std::string::npos);
  EXPECT_EQ(off.back(), '\n');
}

TEST(Capture, StreamsRouteByThreadAndThreadsStartedByATestInheritIt) {
  // Has to outlive both threads, because std::cout and std::cerr are routed to the capture buffers
  // while it exists.
  runner::CapturedStandardStreams streams;
  auto mine = std::make_shared<CaptureBuffer>();
  auto other = std::make_shared<CaptureBuffer>();
  std::thread first([&] {
    ScopedCapture capture(mine);
    std::cout << "out " << 1 << '\n';
    std::cerr << "err\n";
    // The child is given the capture of the thread that starts it. Joining it inside the lambda
    // fixes the order of the lines and keeps `capture` alive while it writes.
    std::thread child = runner::spawn_captured_thread([] { std::cout << "from child\n"; });
    child.join();
  });
  // Runs alongside `first` and writes to the same std::cout, so a mix-up of threads would show in
  // one of the two buffers.
  std::thread second([&] {
    ScopedCapture capture(other);
    std::cout << "second\n";
  });
  first.join();
  second.join();
  EXPECT_EQ(mine->contents(), "out 1\nerr\nfrom child\n");
  EXPECT_EQ(other->contents(), "second\n");
}

TEST(Capture, ScopedCaptureRestoresThePreviousTarget) {
  auto outer = std::make_shared<CaptureBuffer>();
  auto inner = std::make_shared<CaptureBuffer>();
  ScopedCapture a(outer);
  {
    // The end of this inner scope must bring back `outer` as the target, not switch capturing off;
    // the write after it proves that.
    ScopedCapture b(inner);
    runner::write_test_error_output("in");
  }
  runner::write_test_error_output("out");
  EXPECT_EQ(inner->contents(), "in");
  EXPECT_EQ(outer->contents(), "out");
}

}  // namespace
