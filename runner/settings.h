// Every environment setting of the runner, read and checked in one place: their names, the one
// decimal reader, and the texts that stop a run when a value is malformed. A suite's own settings
// live in the suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/records.h"

namespace runner {

inline constexpr const char* experimental_setting = "RUNNER_EXPERIMENTAL";
inline constexpr const char* nocapture_setting = "RUNNER_NOCAPTURE";
inline constexpr const char* shuffle_setting = "RUNNER_SHUFFLE";
inline constexpr const char* shuffle_seed_setting = "RUNNER_SHUFFLE_SEED";
inline constexpr const char* test_threads_setting = "RUNNER_TEST_THREADS";
inline constexpr const char* min_stack_setting = "RUNNER_MIN_STACK";
inline constexpr const char* unit_time_setting = "RUNNER_TIME_UNIT";
inline constexpr const char* integration_time_setting = "RUNNER_TIME_INTEGRATION";
inline constexpr const char* doc_time_setting = "RUNNER_TIME_DOC";
inline constexpr const char* backtrace_setting = "RUNNER_BACKTRACE";

// The text that stops a run when the setting `name` holds a malformed `value`.
std::string stop_text(const char* name, std::string_view value, std::string_view should_be);

// Reads the process's own environment (absent or not valid UTF-8: nullopt).
std::optional<std::string> read_environment(const char* name);

// An unsigned 64-bit decimal, optional leading "+": the value, or the reader's reason for refusing the text.
struct NumberReading {
  std::optional<std::uint64_t> value;
  std::string_view reason;  // empty when value is set
};
NumberReading read_unsigned_decimal(std::string_view text);

// A switch-like setting is on when present with any value other than exactly "0".
bool setting_is_on(EnvReader env, const char* name);

// A setting's value, or the stop text of a malformed one.
template <typename T>
struct SettingOrError {
  T value{};
  std::optional<std::string> error;
};

// RUNNER_SHUFFLE_SEED: nullopt when absent.
SettingOrError<std::optional<std::uint64_t>> read_shuffle_seed_setting(EnvReader env);

// The time thresholds from the three RUNNER_TIME_* settings. On a malformed value returns its stop text.
struct TimeThresholdsOrError {
  TimingOptions timing;
  std::optional<std::string> error;
};
TimeThresholdsOrError read_time_thresholds(EnvReader env, bool error_on_excess);

// The worker count when --test-threads is absent: RUNNER_TEST_THREADS, else the available parallelism.
std::size_t default_thread_count();
std::size_t default_thread_count(EnvReader env);

// The stack size of test threads: RUNNER_MIN_STACK, else 2 MiB; stops the process (status 101)
// when the setting is not a size a stack can have.
std::size_t test_stack_size(EnvReader env);

// RUNNER_BACKTRACE asks for backtraces.
bool backtrace_requested(EnvReader env);

}  // namespace runner
