/*
 * Writes a compact report: one character for a passed or ignored test, a whole line for a failure
 * or a benchmark, and the details at the end of the run. `column_` counts the marks on the open
 * line and `results_written_` feeds the progress marks, so the two change together as marks are
 * written. on_run_start has to come first, since it sets the total that later output uses. Methods
 * that write in several steps stop at the first stream error and return it.
 */
#include "runner/terse_report.h"

#include <cassert>
#include <memory>
#include <string>

#include "runner/report_figures.h"
#include "runner/report_words.h"

namespace runner {

std::unique_ptr<ReportFormatter> TerseReport::create(const ReportTarget& target) {
  return std::make_unique<TerseReport>(target.stream, target.use_color, target.name_width, target.concurrent);
}

TerseReport::TerseReport(ReportStream stream, bool use_color, std::size_t name_width, bool concurrent)
    : stream_(stream), use_color_(use_color), name_width_(name_width), concurrent_(concurrent) {
  assert_stream_consistent(stream_);
}

std::error_code TerseReport::on_test_listed(const TestDescriptor& descriptor, ListedKind kind) {
  return emit_plain(stream_, listed_line_text(descriptor, kind));
}

std::error_code TerseReport::on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  total_ = test_count;
  return emit_plain(stream_, run_header_text(test_count, shuffle_seed));
}

// With several workers, other results could land between a name and its figures, so
// write_benchmark_line then writes both together.
std::error_code TerseReport::on_test_start(const TestDescriptor& descriptor) {
  // Only a measured benchmark gets a whole line of its own; every other test is one character.
  if (concurrent_ || descriptor.padding != NamePadding::PadOnRight) return {};
  return emit_plain(stream_, name_line_text(descriptor, name_width_));
}

std::error_code TerseReport::on_test_slow(const TestDescriptor& descriptor) {
  return emit_plain(stream_, slow_line_text(descriptor));
}

// The captured output is not used here; for failures it appears at the end, from the lists in the
// summary.
std::error_code TerseReport::on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                            std::optional<Duration>, std::string_view, const RunSummary&) {
  const OutcomeText text = outcome_text(descriptor, outcome);
  switch (text.verdict) {
    case Verdict::Ok: return write_short_result(".", verdict_color(text.verdict));
    case Verdict::Ignored: return write_short_result("i", verdict_color(text.verdict));
    case Verdict::Failed: return write_failure_line(descriptor);
    case Verdict::Bench: return write_benchmark_line(descriptor, text, outcome.bench);
  }
  assert(false && "unknown verdict");
  return {};
}

// The counters move only once the mark is written, and before the line-end check, so the progress
// mark includes the current test. In a run of 200 passes, the 87th dot is followed by " 87/200"
// and the 174th by " 174/200".
std::error_code TerseReport::write_short_result(std::string_view mark, unsigned color) {
  if (auto error = emit_colored(stream_, use_color_, mark, color)) return error;
  ++results_written_;
  ++column_;
  // A line holds 87 marks, then the progress mark ends it.
  if (column_ % 88 == 87) return write_progress_mark();
  return {};
}

std::error_code TerseReport::write_progress_mark() {
  // Zero means that no marks are waiting on the current line; write_failure_line relies on this.
  column_ = 0;
  return emit_plain(stream_, " " + std::to_string(results_written_) + "/" + std::to_string(total_) + "\n");
}

std::error_code TerseReport::write_failure_line(const TestDescriptor& descriptor) {
  // Ends a line of marks so that the name starts at the left edge. After three dots in a run of
  // ten, the line closes with " 3/10", and only then is the failure counted as the fourth result.
  // A failure right after another finds column 0 and adds no progress mark.
  if (column_ != 0) {
    if (auto error = write_progress_mark()) return error;
  }
  ++results_written_;
  if (auto error = emit_plain(stream_, std::string(descriptor.name) + " --- ")) return error;
  if (auto error = emit_colored(stream_, use_color_, console_failed_word, verdict_color(Verdict::Failed))) {
    return error;
  }
  return emit_plain(stream_, "\n");
}

std::error_code TerseReport::write_benchmark_line(const TestDescriptor& descriptor, const OutcomeText& text,
                                                  const BenchSummary& bench) {
  // With one worker on_test_start has written the name already.
  if (concurrent_) {
    if (auto error = emit_plain(stream_, name_line_text(descriptor, name_width_))) return error;
  }
  if (auto error = emit_colored(stream_, use_color_, text.word, verdict_color(text.verdict))) return error;
  return emit_plain(stream_, ": " + format_bench_text(bench) + "\n");
}

// The value is true only when no test failed, and it is also false when writing the report broke
// off with an error.
IoResult<bool> TerseReport::on_run_finish(const RunSummary& summary) {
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
    // front() and the message are safe to read because the condition has checked the size and the
    // message first.
    const TestDescriptor& ignored = summary.ignores.front().descriptor;
    const std::string text =
        "test: " + std::string(ignored.name) + ", ignore_message: " + std::string(*ignored.ignore_message) + "\n\n";
    if (auto error = emit_plain(stream_, text)) return {false, error};
  }
  return {summary.failed == 0, {}};
}

}  // namespace runner
