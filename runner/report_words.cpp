/*
 * Turns an outcome into the verdict, word, reason and message that reports print. The three
 * failing kinds share one verdict and word and differ only in reason or message.
 */
#include "runner/report_words.h"

#include <cassert>

namespace runner {

OutcomeText outcome_text(const TestDescriptor& descriptor, const TestOutcome& outcome) {
  switch (outcome.kind) {
    case TestOutcome::Kind::Passed:
      return {Verdict::Ok, "ok", {}, std::nullopt};
    case TestOutcome::Kind::Failed:
      return {Verdict::Failed, "failed", {}, std::nullopt};
    case TestOutcome::Kind::FailedWithMessage:
      // Set even when the message is empty, unlike a plain Failed, which carries none.
      return {Verdict::Failed, "failed", {}, std::string_view(outcome.message)};
    case TestOutcome::Kind::TimeLimitExceeded:
      return {Verdict::Failed, "failed", "time limit exceeded", std::nullopt};
    case TestOutcome::Kind::Ignored:
      return {Verdict::Ignored, "ignored", {}, descriptor.ignore_message};
    case TestOutcome::Kind::Benchmarked:
      return {Verdict::Bench, "bench", {}, std::nullopt};
  }
  // With NDEBUG the assert disappears, and an unlisted kind is then reported as failed rather than
  // ok.
  assert(false && "unknown outcome");
  return {Verdict::Failed, "failed", {}, std::nullopt};
}

std::string_view listed_kind_word(ListedKind kind) { return kind == ListedKind::Test ? "test" : "benchmark"; }

}  // namespace runner
