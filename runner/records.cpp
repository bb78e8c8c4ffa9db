#include "runner/records.h"

#include <array>
#include <limits>
#include <string_view>

#include "runner/options.h"

namespace runner {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* unit_time_setting = "RUNNER_TIME_UNIT";
constexpr const char* integration_time_setting = "RUNNER_TIME_INTEGRATION";
constexpr const char* doc_time_setting = "RUNNER_TIME_DOC";

// A threshold in milliseconds that exceeds the nanosecond range saturates instead of wrapping around.
Duration from_millis(std::uint64_t ms) {
  constexpr std::uint64_t max_ms =
      static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max()) / 1'000'000;
  if (ms > max_ms) return Duration::max();
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

// Reads one "WARN,CRITICAL" setting into `thresholds`; returns the stop text of a malformed value.
std::optional<std::string> read_threshold_setting(EnvReader env, const char* name, DurationThresholds& thresholds) {
  std::optional<std::string> value = env(name);
  if (!value) return std::nullopt;
  const std::string_view text = *value;
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return "Duration variable " + std::string(name) + " expected to have 2 numbers separated by comma, but got " +
           std::string(text);
  }
  std::array<std::uint64_t, 2> millis{};
  const std::array<std::string_view, 2> parts{text.substr(0, comma), text.substr(comma + 1)};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const NumberReading reading = read_unsigned_decimal(parts[i]);
    if (!reading.value) {
      return "Duration value in variable " + std::string(name) + " is expected to be a number, but got " +
             std::string(parts[i]);
    }
    millis[i] = *reading.value;
  }
  // Compared before conversion, so saturation can never make a bad pair look valid.
  if (millis[0] > millis[1]) return std::string("Test execution warn time should be less or equal to the critical time");
  thresholds = {from_millis(millis[0]), from_millis(millis[1])};
  return std::nullopt;
}

}  // namespace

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
  return {seconds(60), seconds(120)};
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

TimeThresholdsOrError read_time_thresholds(EnvReader env, bool error_on_excess) {
  TimeThresholdsOrError result;
  result.timing.error_on_excess = error_on_excess;
  const std::array<std::pair<const char*, DurationThresholds*>, 3> settings{{
      {unit_time_setting, &result.timing.unit},
      {integration_time_setting, &result.timing.integration},
      {doc_time_setting, &result.timing.documentation},
  }};
  for (const auto& [name, thresholds] : settings) {
    result.error = read_threshold_setting(env, name, *thresholds);
    if (result.error) break;
  }
  return result;
}

}  // namespace runner
