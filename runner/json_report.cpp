// Event texts are built by hand rather than with a JSON library: member order, the spaces inside
// the braces and the plain-notation reals are fixed to the byte.
#include "runner/json_report.h"

#include <cassert>
#include <memory>
#include <string>

#include "runner/escaping.h"
#include "runner/report_figures.h"
#include "runner/report_words.h"

namespace runner {
namespace {

// A JSON string member value with its quotes; invalid UTF-8 is repaired so the event stays valid JSON.
std::string json_string(std::string_view bytes) { return "\"" + json_escape(to_valid_utf8(bytes)) + "\""; }

// Empty output never gets a member. Captured text of a passed test is shown only on request, while
// any other outcome kind shows it regardless of show_output.
bool writes_output_member(const TestOutcome& outcome, std::string_view captured_output, bool show_output) {
  return !captured_output.empty() && (show_output || outcome.kind != TestOutcome::Kind::Passed);
}

// Returns a complete event, line feed included, so the caller passes it to emit_event as it is.
// Unlike the other test events it has no "event" member: the type "bench" alone marks it as a
// result.
std::string benchmark_event(const TestDescriptor& descriptor, const BenchSummary& bench) {
  std::string event = "{ \"type\": \"bench\", \"name\": " + json_string(descriptor.name) +
                      ", \"median\": " + real_text(bench.median) + ", \"deviation\": " + real_text(bench.deviation);
  // A throughput of 0 leaves the member out, so a reader must treat it as optional.
  if (bench.mb_s != 0) event += ", \"mib_per_second\": " + std::to_string(bench.mb_s);
  return event + " }\n";
}

}  // namespace

// The formatter keeps a reference to the target's stream, so that stream must outlive the returned
// object.
std::unique_ptr<ReportFormatter> JsonReport::create(const ReportTarget& target) {
  return std::make_unique<JsonReport>(target.stream.out);
}

std::error_code JsonReport::emit_event(std::string_view event) {
  // The first line feed must also be the last byte, which holds because json_escape turns line
  // feeds inside values into escapes. The emptiness test is needed: for an empty event size() - 1
  // wraps round to npos, which is also what find returns, so the comparison alone would accept it.
  assert(!event.empty() && event.find('\n') == event.size() - 1);
  if (auto error = out_.write(event)) return error;
  // Flushing after each event lets a reader follow the run live and keeps earlier events if the
  // process ends abruptly.
  return out_.flush();
}

std::error_code JsonReport::on_listing_start() {
  return emit_event("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
}

// Every member is written for every test, so the object's shape is constant. A missing ignore
// message becomes an empty string, and "ignore" is what tells the two cases apart.
std::error_code JsonReport::on_test_listed(const TestDescriptor& descriptor, ListedKind kind) {
  const std::string event = "{ \"type\": \"" + std::string(listed_kind_word(kind)) +
      "\", \"event\": \"discovered\", \"name\": " + json_string(descriptor.name) +
      ", \"ignore\": " + (descriptor.ignore ? "true" : "false") +
      ", \"ignore_message\": " + json_string(descriptor.ignore_message.value_or("")) +
      ", \"source_path\": " + json_string(descriptor.source_path) +
      ", \"start_line\": " + std::to_string(descriptor.start_line) +
      ", \"start_col\": " + std::to_string(descriptor.start_col) +
      ", \"end_line\": " + std::to_string(descriptor.end_line) +
      ", \"end_col\": " + std::to_string(descriptor.end_col) + " }\n";
  return emit_event(event);
}

// Ignored entries are already counted as tests or benchmarks, so they are not added to the total:
// 3 tests, one of them ignored, and 2 benchmarks give total 5 and ignored 1.
std::error_code JsonReport::on_listing_finish(const ListingSummary& summary) {
  const std::string event = "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": " +
      std::to_string(summary.tests) + ", \"benchmarks\": " + std::to_string(summary.benchmarks) +
      ", \"total\": " + std::to_string(summary.tests + summary.benchmarks) +
      ", \"ignored\": " + std::to_string(summary.ignored) + " }\n";
  return emit_event(event);
}

std::error_code JsonReport::on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  std::string event = "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": " + std::to_string(test_count);
  // Present only when the run has a shuffle seed; a reader can tell a shuffled order by this
  // member.
  if (shuffle_seed) event += ", \"shuffle_seed\": " + std::to_string(*shuffle_seed);
  return emit_event(event + " }\n");
}

std::error_code JsonReport::on_test_start(const TestDescriptor& descriptor) {
  return emit_event("{ \"type\": \"test\", \"event\": \"started\", \"name\": " + json_string(descriptor.name) + " }\n");
}

// A notice that the test is slow, not a verdict; the result has its own event from on_test_result.
std::error_code JsonReport::on_test_slow(const TestDescriptor& descriptor) {
  return emit_event("{ \"type\": \"test\", \"event\": \"timeout\", \"name\": " + json_string(descriptor.name) + " }\n");
}

std::error_code JsonReport::on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                           std::optional<Duration> duration, std::string_view captured_output,
                                           const RunSummary& summary) {
  const OutcomeText text = outcome_text(descriptor, outcome);
  // A benchmark verdict leaves here, so its event carries neither the duration nor captured
  // output, even with show_output on.
  if (text.verdict == Verdict::Bench) return emit_event(benchmark_event(descriptor, outcome.bench));

  std::string event = "{ \"type\": \"test\", \"name\": " + json_string(descriptor.name) + ", \"event\": \"" +
                      std::string(text.word) + "\"";
  if (duration) event += ", \"exec_time\": " + seconds_real_text(*duration);
  if (writes_output_member(outcome, captured_output, summary.show_output)) {
    event += ", \"stdout\": " + json_string(captured_output);
  }
  // At most one of the two members is written. A reason takes precedence, so a message
  // accompanying it would be dropped.
  if (!text.reason.empty()) {
    event += ", \"reason\": " + json_string(text.reason);
  } else if (text.message) {
    event += ", \"message\": " + json_string(*text.message);
  }
  return emit_event(event + " }\n");
}

// Success depends on the failure count alone, so a run that selected no tests is "ok". The value
// is returned beside any write error, and the caller has to check the error first.
IoResult<bool> JsonReport::on_run_finish(const RunSummary& summary) {
  const bool success = summary.failed == 0;
  std::string event = "{ \"type\": \"suite\", \"event\": \"" + std::string(success ? "ok" : "failed") +
      "\", \"passed\": " + std::to_string(summary.passed) + ", \"failed\": " + std::to_string(summary.failed) +
      ", \"ignored\": " + std::to_string(summary.ignored) + ", \"measured\": " + std::to_string(summary.measured) +
      ", \"filtered_out\": " + std::to_string(summary.filtered_out);
  if (summary.run_duration) event += ", \"exec_time\": " + seconds_real_text(*summary.run_duration);
  return {success, emit_event(event + " }\n")};
}

}  // namespace runner
