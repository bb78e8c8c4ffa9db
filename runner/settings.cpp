/*
 * Reads settings through an injected reader and turns their text into numbers, switches and time
 * thresholds. Numbers pass through one strict decimal parser, whose refusal becomes a message
 * returned to the caller instead of an exception. An absent setting is not an error: the defaults
 * stay. Callers must look at `error` before using a result.
 */
#include "runner/settings.h"

#include <array>
#include <limits>
#include <utility>

#include "platform/console.h"
#include "platform/thread.h"

namespace runner {

std::string stop_text(const char* name, std::string_view value, std::string_view should_be) {
  return std::string(name) + " is `" + std::string(value) + "`, should be " + std::string(should_be) + ".";
}

namespace {

// A threshold in milliseconds that exceeds the nanosecond range saturates instead of wrapping around.
Duration from_millis(std::uint64_t ms) {
  // With a 64-bit count the limit is 9223372036854 ms; one millisecond more would overflow as
  // nanoseconds and becomes Duration::max().
  constexpr std::uint64_t max_ms = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max()) / 1'000'000;
  if (ms > max_ms) return Duration::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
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
  // Split at the first comma only and not trimmed: "1,2,3" fails on "2,3", "50, 100" on the
  // leading space, and "50," on its empty second part.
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
  // Written only after both numbers and their order pass, so a malformed setting leaves the
  // previous thresholds whole. Equal numbers are accepted.
  thresholds = {from_millis(millis[0]), from_millis(millis[1])};
  return std::nullopt;
}

}  // namespace

// Has the signature of EnvReader, so it can be passed wherever a reader is expected.
std::optional<std::string> read_environment(const char* name) { return platform::environment_variable(name); }

NumberReading read_unsigned_decimal(std::string_view text) {
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  // One leading "+" is dropped only when digits may follow, so a lone "+" is an invalid digit.
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 gives exactly the maximum and passes; for a digit 6 the bound
    // drops to 1844674407370955160 and the text is refused.
    if (value > (max - digit) / 10) return {std::nullopt, "number too large to fit in target type"};
    value = value * 10 + digit;
  }
  return {value, {}};
}

bool setting_is_on(EnvReader env, const char* name) {
  const std::optional<std::string> value = env(name);
  // An empty value, "false" and "00" all count as on.
  return value && *value != "0";
}

SettingOrError<std::optional<std::uint64_t>> read_shuffle_seed_setting(EnvReader env) {
  const std::optional<std::string> value = env(shuffle_seed_setting);
  // Both absent and malformed leave the value nullopt; only `error` tells them apart.
  if (!value) return {};
  const NumberReading reading = read_unsigned_decimal(*value);
  if (!reading.value) return {std::nullopt, stop_text(shuffle_seed_setting, *value, "a number")};
  return {reading.value, std::nullopt};
}

TimeThresholdsOrError read_time_thresholds(EnvReader env, bool error_on_excess) {
  TimeThresholdsOrError result;
  result.timing.error_on_excess = error_on_excess;
  // The pointers aim into `result`, so each reading lands directly in the timing that is returned,
  // over the defaults already there.
  const std::array<std::pair<const char*, DurationThresholds*>, 3> settings{{
      {unit_time_setting, &result.timing.unit},
      {integration_time_setting, &result.timing.integration},
      {doc_time_setting, &result.timing.documentation},
  }};
  for (const auto& [name, thresholds] : settings) {
    result.error = read_threshold_setting(env, name, *thresholds);
    // The first malformed setting ends the loop: later ones are not read, and earlier ones stay
    // stored in `timing`.
    if (result.error) break;
  }
  return result;
}

bool backtrace_requested(EnvReader env) { return setting_is_on(env, backtrace_setting); }

}  // namespace runner
