// Judging how a test ended: should-panic expectations, time limits, a thread that panicked after its
// result was sent, and a child process's exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/records.h"

namespace runner {

// A child that ran its test passes with this status, which no other way out of the process gives
// (0 is what a test calling exit() leaves, 101 a failure), so an early exit never reads as success.
inline constexpr std::int32_t child_success_status = 50;
// What a Windows process that fails fast (abort, an unhandled failure) ends with: judged as a plain
// failure, like a child a signal ended on POSIX.
inline constexpr std::int32_t fast_fail_status = static_cast<std::int32_t>(0xC0000409u);

// How a body ended when it did not return success: its failure payload.
struct Panic {
  bool is_text = true;
  std::string value;  // the text, or the payload type's identifier when it is not a text
};

// The outcome of a test from its descriptor, its panic (if any), the timing options and its duration.
TestOutcome judge_outcome(const TestDescriptor& descriptor, const std::optional<Panic>& panic,
                          const std::optional<TimingOptions>& timing, std::optional<Duration> duration);

// Passed becomes TimeLimitExceeded when --ensure-time is on and `duration` reached the critical time for `kind`.
TestOutcome apply_time_limit(TestOutcome outcome, TestKind kind, const std::optional<TimingOptions>& timing,
                             std::optional<Duration> duration);

// The outcome after joining a thread that panicked after sending its result.
TestOutcome outcome_after_join(TestOutcome sent, bool thread_panicked);

// The outcome of the child-process strategy from the child's exit code (nullopt: killed by a signal).
TestOutcome child_outcome(std::optional<std::int32_t> exit_code);

// A text in double quotes with \ " \n \r \t escaped and other control characters as \u00XX.
std::string quoted_escaped(std::string_view text);

}  // namespace runner
