/*
 * Turns what a test left behind into a TestOutcome. judge_outcome weighs the panic, or its
 * absence, against the descriptor's should_panic and sends only a success on to apply_time_limit,
 * which may still fail it for its duration. outcome_after_join and child_outcome cover a joined
 * test thread and a child process's exit code. No state is kept between calls.
 */
#include "runner/judging.h"

#include "runner/escaping.h"

namespace runner {

std::string quoted_escaped(std::string_view text) {
  return '"' + escape_string(text, EscapeStyle::Quoted) + '"';
}

TestOutcome judge_outcome(const TestDescriptor& descriptor, const std::optional<Panic>& panic,
                          const std::optional<TimingOptions>& timing, std::optional<Duration> duration) {
  const ShouldPanic& expected = descriptor.should_panic;
  if (expected.mode == ShouldPanicMode::No) {
    if (panic) return TestOutcome::failed();
  } else if (!panic) {
    std::string text = "test did not panic as expected";
    if (!descriptor.source_path.empty()) {
      text += " at " + std::string(descriptor.source_path) + ":" + std::to_string(descriptor.start_line) + ":" +
              std::to_string(descriptor.start_col);
    }
    return TestOutcome::failed_with_message(std::move(text));
  } else if (expected.mode == ShouldPanicMode::YesWithMessage) {
    // The substring test below needs text, so a non-string panic fails here even though a panic
    // was expected.
    if (!panic->is_text) {
      return TestOutcome::failed_with_message("expected panic with string value,\n found non-string value: `" +
                                              panic->value + "`\n     expected substring: " +
                                              quoted_escaped(expected.expected));
    }
    // The expected text may stand anywhere in the panic message: "range" accepts "out of range".
    if (panic->value.find(expected.expected) == std::string::npos) {
      return TestOutcome::failed_with_message("panic did not contain expected string\n      panic message: " +
                                              quoted_escaped(panic->value) +
                                              "\n expected substring: " + quoted_escaped(expected.expected));
    }
  }
  return apply_time_limit(TestOutcome::passed(), descriptor.test_kind, timing, duration);
}

TestOutcome apply_time_limit(TestOutcome outcome, TestKind kind, const std::optional<TimingOptions>& timing,
                             std::optional<Duration> duration) {
  // Only a pass can be replaced, so an earlier failure keeps its own message. The limit itself
  // already counts as exceeded: with a critical time of 100 ms, a test taking exactly 100 ms
  // fails.
  if (outcome.kind == TestOutcome::Kind::Passed && timing && duration && timing->error_on_excess &&
      *duration >= timing->for_kind(kind).critical) {
    return TestOutcome::time_limit_exceeded();
  }
  return outcome;
}

TestOutcome outcome_after_join(TestOutcome sent, bool thread_panicked) {
  // A failure already sent is kept, since it says more than the late panic would.
  if (thread_panicked && sent.kind == TestOutcome::Kind::Passed) {
    return TestOutcome::failed_with_message("panicked after reporting success");
  }
  return sent;
}

TestOutcome child_outcome(std::optional<std::int32_t> exit_code) {
  // A missing exit code fails without a message, just like fast_fail_status; only other unknown
  // codes are named in the text.
  if (!exit_code || *exit_code == fast_fail_status) return TestOutcome::failed();
  if (*exit_code == child_success_status) return TestOutcome::passed();
  return TestOutcome::failed_with_message("got unexpected return code " + std::to_string(*exit_code));
}

}  // namespace runner
