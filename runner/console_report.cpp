/*
 * Formats the listing, the progress and the closing summary of a test run in two styles, one line
 * per test or mostly one character per test. Both reports build their text with the same helpers
 * and send it through the put_ and emit_ functions, which use the colour terminal when there is
 * one. The first write error ends the current operation and is returned to the caller. The calls
 * must come from one thread, with the run start before the results, since the short form takes its
 * total from there.
 */
#include "runner/console_report.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/console.h"
#include "runner/escaping.h"

namespace runner {

bool color_enabled(ColorChoice choice, bool no_capture) {
  switch (choice) {
    case ColorChoice::Always:
      return true;
    case ColorChoice::Never:
      return false;
    case ColorChoice::Auto:
      // With capture off the tests write straight to the terminal, so colour codes would only
      // get mixed into their output.
      return !no_capture && platform::stdout_is_terminal();
  }
  // Reached only if the value matches no enumerator; it then means no colour.
  return false;
}

namespace {

std::string_view kind_word(ListedKind kind) { return kind == ListedKind::Test ? "test" : "benchmark"; }

// Only benchmarks measured as benchmarks are padded, so their figures line up.
std::string padded_name(const TestDescriptor& descriptor, std::size_t name_width) {
  std::string name(descriptor.name);
  // A 5-byte name in a width of 8 gets 3 spaces; a name of 8 or more stays as it is and is not
  // cut.
  if (descriptor.padding == NamePadding::PadOnRight && name.size() < name_width) {
    name.append(name_width - name.size(), ' ');
  }
  return name;
}

// The first match wins, so an ignored test shows no mode even when it is also marked should_panic:
// it is not going to run.
std::optional<std::string_view> test_mode_text(const TestDescriptor& descriptor) {
  if (descriptor.ignore) return std::nullopt;
  if (descriptor.should_panic.mode != ShouldPanicMode::No) return "should panic";
  if (descriptor.compile_fail) return "compile fail";
  if (descriptor.compile_only) return "compile";
  return std::nullopt;
}

// Ends without a line feed, so that the outcome can follow on the same line: "test a::b - should
// panic ... " and then "ok".
std::string name_line_text(const TestDescriptor& descriptor, std::size_t name_width) {
  std::string text = "test " + padded_name(descriptor, name_width);
  if (auto mode = test_mode_text(descriptor)) {
    text += " - ";
    text += *mode;
  }
  text += " ... ";
  return text;
}

// The 60 seconds are fixed in the text and not passed in, so the limit used by the caller has to
// agree with them.
std::string slow_line_text(const TestDescriptor& descriptor) {
  return "test " + std::string(descriptor.name) + " has been running for over 60 seconds\n";
}

std::string run_header_text(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  std::string text = "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
  if (shuffle_seed) text += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
  text += "\n";
  return text;
}

std::string listed_line_text(const TestDescriptor& descriptor, ListedKind kind) {
  return std::string(descriptor.name) + ": " + std::string(kind_word(kind)) + "\n";
}

// Gives "0 tests", "1 test" and "2 tests"; the plural only adds an "s", so the noun must be one
// that forms it that way.
std::string count_phrase(std::size_t count, std::string_view noun) {
  std::string text = std::to_string(count) + " " + std::string(noun);
  if (count != 1) text += "s";
  return text;
}

// The put_ forms write without flushing: an operation that writes several texts (a result line:
// name, outcome, line feed) flushes once at its end, so the line costs one write to the pipe
// instead of three. The bytes and their order are the same, and nothing runs in between.
std::error_code put_plain(ReportStream stream, std::string_view text) { return stream.out.write(text); }

std::error_code put_colored(ReportStream stream, bool use_color, std::string_view word, unsigned color) {
  // Without a terminal the word goes out plain, even when use_color is true. Callers can therefore
  // pass their colour setting on without looking at the stream.
  if (stream.terminal == nullptr) return put_plain(stream, word);
  ColorTerminal& terminal = *stream.terminal;
  if (use_color) {
    if (auto changed = terminal.set_foreground(color); changed.error) return changed.error;
  }
  if (auto error = terminal.write(word)) return error;
  if (use_color) {
    // Resets straight after the word, so the text that follows is not coloured as well.
    if (auto reset = terminal.reset_colors(); reset.error) return reset.error;
  }
  return {};
}

// For text that has to be visible at once or that ends an operation: everything put before it on
// this stream is flushed along with it.
std::error_code emit_plain(ReportStream stream, std::string_view text) {
  if (auto error = put_plain(stream, text)) return error;
  return stream.out.flush();
}

std::error_code emit_colored(ReportStream stream, bool use_color, std::string_view word, unsigned color) {
  if (auto error = put_colored(stream, use_color, word, color)) return error;
  // Flushes stream.out even though the word may have gone through the terminal. This works because
  // both must be the same object, which assert_stream_consistent checks.
  return stream.out.flush();
}

// With NDEBUG the assert disappears and the parameter is unused, hence the attribute.
void assert_stream_consistent([[maybe_unused]] ReportStream stream) {
  // Compares addresses, not contents: a separate terminal object for the same output would not do,
  // since plain and coloured pieces of one line must stay in order and share one flush.
  assert((stream.terminal == nullptr || static_cast<OutputStream*>(stream.terminal) == &stream.out) &&
         "a colour terminal must be the stream it colours");
}

// Shown after the run: each entry's captured output under a header, then the names again.
std::error_code write_result_block(ReportStream stream, std::string_view title,
                                   const std::vector<DescribedOutput>& entries) {
  // Used twice: above the captured outputs and again above the list of names.
  const std::string heading = "\n" + std::string(title) + ":\n";
  if (auto error = emit_plain(stream, heading)) return error;

  std::string outputs;
  for (const DescribedOutput& entry : entries) {
    // A test that printed nothing gets no header here, but its name still appears in the list
    // below.
    if (entry.output.empty()) continue;
    outputs += "---- ";
    outputs += entry.descriptor.name;
    outputs += " stdout ----\n";
    // A test can print arbitrary bytes, so its output is converted before it joins the report's
    // text.
    outputs += to_valid_utf8(entry.output);
    outputs += "\n";
  }
  if (!outputs.empty()) {
    if (auto error = emit_plain(stream, "\n")) return error;
    if (auto error = emit_plain(stream, outputs)) return error;
  }

  if (auto error = emit_plain(stream, heading)) return error;
  // Only the names are sorted, through views, because the entries are const; the outputs above
  // keep the order in which the entries came. The views stay valid as the entries outlive this
  // function.
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const DescribedOutput& entry : entries) names.push_back(entry.descriptor.name);
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) {
    if (auto error = emit_plain(stream, "    " + std::string(name) + "\n")) return error;
  }
  return {};
}

// Written in pieces because only the verdict is coloured. Together they read like "test result:
// ok. 3 passed; 0 failed; 1 ignored; 0 measured; 2 filtered out", with the run time added when it
// is known.
std::error_code write_result_line(ReportStream stream, bool use_color, const RunSummary& summary) {
  if (auto error = emit_plain(stream, "\ntest result: ")) return error;
  // The failed count alone decides the verdict; ignored and filtered tests do not turn it into
  // FAILED.
  const std::error_code verdict = summary.failed == 0 ? emit_colored(stream, use_color, "ok", color_green)
                                                      : emit_colored(stream, use_color, "FAILED", color_red);
  if (verdict) return verdict;
  const std::string counts = ". " + std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
                             " failed; " + std::to_string(summary.ignored) + " ignored; " +
                             std::to_string(summary.measured) + " measured; " +
                             std::to_string(summary.filtered_out) + " filtered out";
  if (auto error = emit_plain(stream, counts)) return error;
  if (summary.run_duration) {
    if (auto error = emit_plain(stream, "; finished in " + format_run_duration(*summary.run_duration))) return error;
  }
  return emit_plain(stream, "\n\n");
}

}  // namespace

// ---- PrettyReport ----

PrettyReport::PrettyReport(ReportStream stream, bool use_color, std::size_t name_width, bool concurrent,
                           std::optional<TimingOptions> timing)
    : stream_(stream), use_color_(use_color), name_width_(name_width), concurrent_(concurrent),
      timing_(std::move(timing)) {
  assert_stream_consistent(stream_);
}

void PrettyReport::assert_dispatching_thread() const {
  // The members are used without a lock, so all calls have to come from the thread whose id is in
  // owner_. With NDEBUG this is not checked.
  assert(std::this_thread::get_id() == owner_ && "only the dispatching thread reports");
}

std::error_code PrettyReport::on_listing_start() {
  assert_dispatching_thread();
  return {};
}

std::error_code PrettyReport::on_test_listed(const TestDescriptor& descriptor, ListedKind kind) {
  assert_dispatching_thread();
  return emit_plain(stream_, listed_line_text(descriptor, kind));
}

std::error_code PrettyReport::on_listing_finish(const ListingSummary& summary) {
  assert_dispatching_thread();
  // The blank line separates the listed names from the totals; an empty listing prints just "0
  // tests, 0 benchmarks".
  if (summary.tests + summary.benchmarks != 0) {
    if (auto error = emit_plain(stream_, "\n")) return error;
  }
  return emit_plain(stream_,
                    count_phrase(summary.tests, "test") + ", " + count_phrase(summary.benchmarks, "benchmark") + "\n");
}

std::error_code PrettyReport::on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  assert_dispatching_thread();
  return emit_plain(stream_, run_header_text(test_count, shuffle_seed));
}

std::error_code PrettyReport::on_test_start(const TestDescriptor& descriptor) {
  assert_dispatching_thread();
  // With one worker the name goes out first, so a long test shows which one it is.
  if (concurrent_) return {};
  // Flushed although the line is still open, because the name has to be visible while the test
  // runs. on_test_result later completes the line.
  return emit_plain(stream_, name_line_text(descriptor, name_width_));
}

std::error_code PrettyReport::on_test_slow(const TestDescriptor& descriptor) {
  assert_dispatching_thread();
  return emit_plain(stream_, slow_line_text(descriptor));
}

std::error_code PrettyReport::on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                             std::optional<Duration> duration, std::string_view,
                                             const RunSummary&) {
  assert_dispatching_thread();
  // With several workers results arrive in any order, so name and result go out together.
  if (concurrent_) {
    if (auto error = put_plain(stream_, name_line_text(descriptor, name_width_))) return error;
  }
  if (auto error = write_outcome(descriptor, outcome)) return error;
  // Both are needed: the options supply the thresholds and the duration may be absent.
  // write_duration dereferences timing_ without a check of its own, so this condition must guard
  // it.
  if (timing_ && duration) {
    if (auto error = write_duration(descriptor, *duration)) return error;
  }
  // The one flush of this operation: name, outcome and time above were only put, and go out
  // together with the line feed.
  return emit_plain(stream_, "\n");
}

std::error_code PrettyReport::write_outcome(const TestDescriptor& descriptor, const TestOutcome& outcome) {
  switch (outcome.kind) {
    case TestOutcome::Kind::Passed:
      return put_colored(stream_, use_color_, "ok", color_green);
    // Both kinds print the same word; a message attached to the outcome is not shown on this line.
    case TestOutcome::Kind::Failed:
    case TestOutcome::Kind::FailedWithMessage:
      return put_colored(stream_, use_color_, "FAILED", color_red);
    case TestOutcome::Kind::Ignored:
      // The reason is coloured along with the word, as in "ignored, needs a display".
      if (descriptor.ignore_message) {
        return put_colored(stream_, use_color_, "ignored, " + std::string(*descriptor.ignore_message), color_yellow);
      }
      return put_colored(stream_, use_color_, "ignored", color_yellow);
    case TestOutcome::Kind::Benchmarked:
      // Only the word is coloured; the figures after it stay plain.
      if (auto error = put_colored(stream_, use_color_, "bench", color_cyan)) return error;
      return put_plain(stream_, ": " + format_bench_text(outcome.bench));
    case TestOutcome::Kind::TimeLimitExceeded:
      return put_colored(stream_, use_color_, "FAILED (time limit exceeded)", color_red);
  }
  // The switch has no default and each case returns, so this is reached only by a value outside
  // the enumeration. With NDEBUG it then writes nothing and reports no error.
  assert(false && "unknown outcome");
  return {};
}

std::error_code PrettyReport::write_duration(const TestDescriptor& descriptor, Duration duration) {
  const DurationThresholds thresholds = timing_->for_kind(descriptor.test_kind);
  const std::string text = " <" + format_test_duration(duration) + ">";
  // The critical limit has to be tested first, since a time above it is normally above the warning
  // limit too and would turn yellow. With limits of 50 and 100 ms, 70 ms is yellow, while 100 ms
  // is already red because the limit itself counts. Without colour the text is the same for all
  // three ranges.
  if (use_color_ && duration >= thresholds.critical) return put_colored(stream_, use_color_, text, color_red);
  if (use_color_ && duration >= thresholds.warn) return put_colored(stream_, use_color_, text, color_yellow);
  return put_plain(stream_, text);
}

// The two parts of the result answer different questions: the value says whether the run passed,
// the error whether the report could be written. A write error gives false for the value even if
// no test failed.
IoResult<bool> PrettyReport::on_run_finish(const RunSummary& summary) {
  assert_dispatching_thread();
  if (summary.show_output) {
    if (auto error = write_result_block(stream_, "successes", summary.successes)) return {false, error};
  }
  if (summary.failed != 0) {
    // The failed count covers both lists, so either can be empty while the other is not; an empty
    // one gets no heading.
    if (!summary.failures.empty()) {
      if (auto error = write_result_block(stream_, "failures", summary.failures)) return {false, error};
    }
    if (!summary.time_failures.empty()) {
      if (auto error = write_result_block(stream_, "failures (time limit exceeded)", summary.time_failures)) {
        return {false, error};
      }
    }
  }
  if (auto error = write_result_line(stream_, use_color_, summary)) return {false, error};
  return {summary.failed == 0, {}};
}

// ---- TerseReport ----

TerseReport::TerseReport(ReportStream stream, bool use_color, std::size_t name_width, bool concurrent)
    : stream_(stream), use_color_(use_color), name_width_(name_width), concurrent_(concurrent) {
  assert_stream_consistent(stream_);
}

void TerseReport::assert_dispatching_thread() const {
  assert(std::this_thread::get_id() == owner_ && "only the dispatching thread reports");
}

std::error_code TerseReport::on_listing_start() {
  assert_dispatching_thread();
  return {};
}

std::error_code TerseReport::on_test_listed(const TestDescriptor& descriptor, ListedKind kind) {
  assert_dispatching_thread();
  return emit_plain(stream_, listed_line_text(descriptor, kind));
}

// Prints no totals, so the short listing consists of nothing but its "name: kind" lines.
std::error_code TerseReport::on_listing_finish(const ListingSummary&) {
  assert_dispatching_thread();
  return {};
}

std::error_code TerseReport::on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  assert_dispatching_thread();
  // Kept for the progress marks, and for on_run_finish to recognise a run of a single test.
  total_ = test_count;
  return emit_plain(stream_, run_header_text(test_count, shuffle_seed));
}

std::error_code TerseReport::on_test_start(const TestDescriptor& descriptor) {
  assert_dispatching_thread();
  // Only a measured benchmark gets a whole line of its own; every other test is one character.
  if (concurrent_ || descriptor.padding != NamePadding::PadOnRight) return {};
  // Leaves the line open; on_test_result adds the figures and does not repeat the name when there
  // is one worker.
  return emit_plain(stream_, name_line_text(descriptor, name_width_));
}

std::error_code TerseReport::on_test_slow(const TestDescriptor& descriptor) {
  assert_dispatching_thread();
  return emit_plain(stream_, slow_line_text(descriptor));
}

std::error_code TerseReport::on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                            std::optional<Duration>, std::string_view, const RunSummary&) {
  assert_dispatching_thread();
  switch (outcome.kind) {
    case TestOutcome::Kind::Passed:
      return write_short_result(".", color_green);
    case TestOutcome::Kind::Ignored:
      return write_short_result("i", color_yellow);
    case TestOutcome::Kind::Failed:
    case TestOutcome::Kind::FailedWithMessage:
    case TestOutcome::Kind::TimeLimitExceeded:
      return write_failure_line(descriptor);
    case TestOutcome::Kind::Benchmarked:
      // With several workers on_test_start wrote nothing, so the name has to come out here, next
      // to its figures.
      if (concurrent_) {
        if (auto error = emit_plain(stream_, name_line_text(descriptor, name_width_))) return error;
      }
      if (auto error = emit_colored(stream_, use_color_, "bench", color_cyan)) return error;
      return emit_plain(stream_, ": " + format_bench_text(outcome.bench) + "\n");
  }
  assert(false && "unknown outcome");
  return {};
}

// Each mark is flushed as it is written, so the row grows visibly during the run.
std::error_code TerseReport::write_short_result(std::string_view mark, unsigned color) {
  if (auto error = emit_colored(stream_, use_color_, mark, color)) return error;
  ++results_written_;
  // Stays between 0 and 87: the 87th mark triggers the progress mark, which sets it back to 0. In
  // a run of 200 passing tests the first row ends in " 87/200" and the second in " 174/200".
  ++column_;
  // A line holds 87 marks, then the progress mark ends it.
  if (column_ % 88 == 87) return write_progress_mark();
  return {};
}

std::error_code TerseReport::write_progress_mark() {
  column_ = 0;
  // Counts results, not marks in the row, so failures that had a line of their own are included.
  return emit_plain(stream_, " " + std::to_string(results_written_) + "/" + std::to_string(total_) + "\n");
}

std::error_code TerseReport::write_failure_line(const TestDescriptor& descriptor) {
  // Closes a row that has begun, so the failure starts on a fresh line; at column 0 there is
  // nothing to close. After 10 passes out of 50, a failure first ends the row with " 10/50" and
  // then prints "name --- FAILED".
  if (column_ != 0) {
    if (auto error = write_progress_mark()) return error;
  }
  // Raised only after the row is closed, so the progress mark there does not yet count this
  // failure; the next one does.
  ++results_written_;
  if (auto error = emit_plain(stream_, std::string(descriptor.name) + " --- ")) return error;
  if (auto error = emit_colored(stream_, use_color_, "FAILED", color_red)) return error;
  return emit_plain(stream_, "\n");
}

IoResult<bool> TerseReport::on_run_finish(const RunSummary& summary) {
  assert_dispatching_thread();
  if (summary.show_output) {
    if (auto error = write_result_block(stream_, "successes", summary.successes)) return {false, error};
  }
  // Time-limit failures are counted but, in this short form, not listed by name.
  if (summary.failed != 0) {
    if (auto error = write_result_block(stream_, "failures", summary.failures)) return {false, error};
  }
  if (auto error = write_result_line(stream_, use_color_, summary)) return {false, error};
  // A single ignored test would otherwise leave its reason unsaid.
  if (total_ == 1 && summary.ignores.size() == 1 && summary.ignores.front().descriptor.ignore_message) {
    // The condition above has already made sure that there is an entry and that its message is
    // set, so both can be used here without another check.
    const TestDescriptor& ignored = summary.ignores.front().descriptor;
    const std::string text =
        "test: " + std::string(ignored.name) + ", ignore_message: " + std::string(*ignored.ignore_message) + "\n\n";
    if (auto error = emit_plain(stream_, text)) return {false, error};
  }
  // Reached only when every write succeeded, so the error part is empty and the value depends on
  // the failed count alone.
  return {summary.failed == 0, {}};
}

}  // namespace runner
