/*
 * Turns run and listing events into readable lines on one stream, writing them as the events
 * arrive and storing no results. A result line is built in a fixed order: name, outcome, optional
 * duration, newline. The concurrency flag decides whether the name goes out at the start event or
 * with the result, so both handlers must read it the same way. The closing blocks and totals come
 * from the summary the caller passes in. A write error ends the handler at once and is returned.
 */
#include "runner/pretty_report.h"

#include <cassert>
#include <memory>
#include <string>

#include "runner/report_figures.h"
#include "runner/report_words.h"

namespace runner {

std::unique_ptr<ReportFormatter> PrettyReport::create(const ReportTarget& target) {
  return std::make_unique<PrettyReport>(target.stream, target.use_color, target.name_width, target.concurrent,
                                        target.timing);
}

// The stream holds a reference to an object owned elsewhere, which must outlive this report.
PrettyReport::PrettyReport(ReportStream stream, bool use_color, std::size_t name_width, bool concurrent,
                           std::optional<TimingOptions> timing)
    : stream_(stream), use_color_(use_color), name_width_(name_width), concurrent_(concurrent),
      timing_(std::move(timing)) {
  assert_stream_consistent(stream_);
}

std::error_code PrettyReport::on_test_listed(const TestDescriptor& descriptor, ListedKind kind) {
  return emit_plain(stream_, listed_line_text(descriptor, kind));
}

std::error_code PrettyReport::on_listing_finish(const ListingSummary& summary) {
  // The blank line sets the counts apart from the entries, so an empty listing goes without it.
  if (summary.tests + summary.benchmarks != 0) {
    if (auto error = emit_plain(stream_, "\n")) return error;
  }
  return emit_plain(stream_, listing_count_text(summary));
}

std::error_code PrettyReport::on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  return emit_plain(stream_, run_header_text(test_count, shuffle_seed));
}

std::error_code PrettyReport::on_test_start(const TestDescriptor& descriptor) {
  // With one worker the name goes out first, so a long test shows which one it is.
  if (concurrent_) return {};
  return emit_plain(stream_, name_line_text(descriptor, name_width_));
}

// With one worker the name line is still open while the test runs, and this text would land inside
// it.
std::error_code PrettyReport::on_test_slow(const TestDescriptor& descriptor) {
  return emit_plain(stream_, slow_line_text(descriptor));
}

std::error_code PrettyReport::on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                             std::optional<Duration> duration, std::string_view,
                                             const RunSummary&) {
  // With several workers results arrive in any order, so name and result go out together.
  if (concurrent_) {
    if (auto error = put_plain(stream_, name_line_text(descriptor, name_width_))) return error;
  }
  if (auto error = write_outcome(descriptor, outcome)) return error;
  // write_duration reads its thresholds from timing_, so it must not be called without timing
  // options.
  if (timing_ && duration) {
    if (auto error = write_duration(descriptor, *duration)) return error;
  }
  return emit_plain(stream_, "\n");
}

// "ok", "FAILED", "FAILED (time limit exceeded)", "ignored[, reason]" or "bench: figures".
std::error_code PrettyReport::write_outcome(const TestDescriptor& descriptor, const TestOutcome& outcome) {
  const OutcomeText text = outcome_text(descriptor, outcome);
  std::string shown(text.verdict == Verdict::Failed ? console_failed_word : text.word);
  if (!text.reason.empty()) shown += " (" + std::string(text.reason) + ")";
  // A failure may carry a message too, but only an ignored test's message goes on this line.
  if (text.verdict == Verdict::Ignored && text.message) shown += ", " + std::string(*text.message);
  if (auto error = put_colored(stream_, use_color_, shown, verdict_color(text.verdict))) return error;
  if (text.verdict == Verdict::Bench) return put_plain(stream_, ": " + format_bench_text(outcome.bench));
  return {};
}

// Limits are inclusive and compared before rounding. With limits of 50 ms and 100 ms, 100 ms is
// red and 70 ms yellow, while 49.9996 ms prints as <0.050s> yet stays plain.
std::error_code PrettyReport::write_duration(const TestDescriptor& descriptor, Duration duration) {
  const DurationThresholds thresholds = timing_->for_kind(descriptor.test_kind);
  const std::string text = " <" + format_test_duration(duration) + ">";
  // The critical limit is tested first, since a duration past it normally passes the warning limit
  // too and would turn yellow.
  if (use_color_ && duration >= thresholds.critical) return put_colored(stream_, use_color_, text, color_red);
  if (use_color_ && duration >= thresholds.warn) return put_colored(stream_, use_color_, text, color_yellow);
  return put_plain(stream_, text);
}

// The result line comes last, below any output blocks. A false value with no error means tests
// failed; with an error set, the report itself could not be written.
IoResult<bool> PrettyReport::on_run_finish(const RunSummary& summary) {
  if (summary.show_output) {
    if (auto error = write_result_block(stream_, "successes", summary.successes)) return {false, error};
  }
  if (summary.failed != 0) {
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

}  // namespace runner
