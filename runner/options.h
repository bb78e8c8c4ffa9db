// The runner's command line: the option table, argument splitting, validation and the usage text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/records.h"
#include "runner/settings.h"

namespace runner {

// Environment settings read while the command line is turned into RunOptions.
inline constexpr const char* experimental_setting = "RUNNER_EXPERIMENTAL";
inline constexpr const char* nocapture_setting = "RUNNER_NOCAPTURE";
inline constexpr const char* shuffle_setting = "RUNNER_SHUFFLE";
inline constexpr const char* shuffle_seed_setting = "RUNNER_SHUFFLE_SEED";

struct ParseOutcome {
  enum class Kind { Run, Help, Error, RuntimeFailure };
  Kind kind = Kind::Run;
  RunOptions options;  // Kind::Run
  // Help: the full usage text for standard output. Error: the error text (the caller writes "error: " + text
  // + "\n" to standard error, status 101). RuntimeFailure: the stop text of a malformed environment setting
  // (the caller reports it as a runtime failure, status 101).
  std::string text;
  // Kind::Run only: texts the caller writes to standard OUTPUT before the run, byte for byte as they stand
  // (no line feed is added: the log-file warning has none).
  std::vector<std::string> warnings;
};

// args: the whole argument list, program path first. env: reads settings (absent or invalid UTF-8: nullopt).
ParseOutcome parse_options(const std::vector<std::string>& args, EnvReader env);

// The usage text, ending in a line feed; program_name is the program path as given ("..." when there is none).
std::string usage_text(std::string_view program_name);

// The time thresholds from the three RUNNER_TIME_* settings. On a malformed value returns its stop text.
struct TimeThresholdsOrError {
  TimingOptions timing;
  std::optional<std::string> error;
};
TimeThresholdsOrError read_time_thresholds(EnvReader env, bool error_on_excess);

// An unsigned 64-bit decimal, optional leading "+": the value, or the reader's reason for refusing the text.
struct NumberReading {
  std::optional<std::uint64_t> value;
  std::string_view reason;  // empty when value is set
};
NumberReading read_unsigned_decimal(std::string_view text);

}  // namespace runner
