/*
 * Sorts two enumerations into answers: a test kind into its warn and critical durations, an
 * outcome into failure or not.
 */
#include "runner/records.h"

namespace runner {

DurationThresholds TimingOptions::for_kind(TestKind kind) const {
  switch (kind) {
    case TestKind::Unit:
      return unit;
    case TestKind::Integration:
      return integration;
    case TestKind::Documentation:
      return documentation;
    case TestKind::Unknown:
      break;
  }
  // Reached by Unknown through the break, and by a value outside the named kinds.
  return {std::chrono::seconds(60), std::chrono::seconds(120)};
}

bool TestOutcome::is_failure() const {
  switch (kind) {
    case Kind::Failed:
    case Kind::FailedWithMessage:
    case Kind::TimeLimitExceeded:
      return true;
    case Kind::Passed:
    case Kind::Ignored:
    case Kind::Benchmarked:
      return false;
  }
  return false;
}


}  // namespace runner
