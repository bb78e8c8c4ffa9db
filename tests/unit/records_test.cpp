// Run records: time thresholds read from the environment, per-kind thresholds, which outcomes are failures.
#include "runner/records.h"
#include "runner/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace runner {
namespace {

using std::chrono::milliseconds;

// The reader handed to read_time_thresholds gets only a variable name, so the map to search
// travels through this pointer. It is null except while read_with runs, and a lookup then reports
// the variable as unset.
const std::map<std::string, std::string>* fake_environment = nullptr;

// An unset variable gives nullopt, which differs from one set to an empty string: with no entry
// the defaults apply, while an empty RUNNER_TIME_UNIT is reported as malformed.
std::optional<std::string> read_fake_environment(const char* name) {
  if (fake_environment == nullptr) return std::nullopt;
  const auto found = fake_environment->find(name);
  if (found == fake_environment->end()) return std::nullopt;
  return found->second;
}

// The pointer is set just before the read and cleared before returning, so the map needs to live
// only as long as this call. That is why callers may pass a temporary such as {}.
TimeThresholdsOrError read_with(const std::map<std::string, std::string>& environment, bool error_on_excess = false) {
  fake_environment = &environment;
  TimeThresholdsOrError result = read_time_thresholds(read_fake_environment, error_on_excess);
  fake_environment = nullptr;
  return result;
}

TEST(TimeThresholds, DefaultsWithoutSettings) {
  // Both flag values run, to show that the flag reaches error_on_excess and leaves the six
  // thresholds alone.
  for (bool error_on_excess : {false, true}) {
    const TimeThresholdsOrError result = read_with({}, error_on_excess);
    ASSERT_FALSE(result.error.has_value());
    EXPECT_EQ(result.timing.unit.warn, milliseconds(50));
    EXPECT_EQ(result.timing.unit.critical, milliseconds(100));
    EXPECT_EQ(result.timing.integration.warn, milliseconds(500));
    EXPECT_EQ(result.timing.integration.critical, milliseconds(1000));
    EXPECT_EQ(result.timing.documentation.warn, milliseconds(500));
    EXPECT_EQ(result.timing.documentation.critical, milliseconds(1000));
    EXPECT_EQ(result.timing.error_on_excess, error_on_excess);
  }
}

TEST(TimeThresholds, ValidSettingsReplaceOnlyTheirKind) {
  struct Case {
    std::map<std::string, std::string> environment;
    // Expected values are listed for all three kinds, so a setting that leaks into another kind
    // fails its row.
    DurationThresholds unit, integration, documentation;
  };
  const DurationThresholds unit_default{milliseconds(50), milliseconds(100)};
  const DurationThresholds other_default{milliseconds(500), milliseconds(1000)};
  // A leading plus sign is accepted, and "0,0" and "700,700" show that warn may equal critical.
  // The last row uses the largest unsigned 64-bit number, which parses but is far too many
  // milliseconds for a signed 64-bit count of nanoseconds.
  const Case cases[] = {
      {{{"RUNNER_TIME_INTEGRATION", "300,600"}}, unit_default, {milliseconds(300), milliseconds(600)}, other_default},
      {{{"RUNNER_TIME_UNIT", "+5,+10"}}, {milliseconds(5), milliseconds(10)}, other_default, other_default},
      {{{"RUNNER_TIME_DOC", "0,0"}}, unit_default, other_default, {milliseconds(0), milliseconds(0)}},
      {{{"RUNNER_TIME_DOC", "700,700"}, {"RUNNER_TIME_UNIT", "1,2"}},
       {milliseconds(1), milliseconds(2)}, other_default, {milliseconds(700), milliseconds(700)}},
      // Beyond the nanosecond range the thresholds saturate instead of wrapping to a small value.
      {{{"RUNNER_TIME_UNIT", "18446744073709551615,18446744073709551615"}},
       {Duration::max(), Duration::max()}, other_default, other_default},
  };
  for (const Case& c : cases) {
    // Every row has at least one setting, so begin() can be dereferenced. With two settings the
    // trace shows the first by name: RUNNER_TIME_DOC sorts before RUNNER_TIME_UNIT, giving
    // "700,700".
    SCOPED_TRACE(c.environment.begin()->second);
    const TimeThresholdsOrError result = read_with(c.environment);
    // The streamed error is evaluated only when the assertion fails, which is just when the
    // optional holds a text.
    ASSERT_FALSE(result.error.has_value()) << *result.error;
    EXPECT_EQ(result.timing.unit.warn, c.unit.warn);
    EXPECT_EQ(result.timing.unit.critical, c.unit.critical);
    EXPECT_EQ(result.timing.integration.warn, c.integration.warn);
    EXPECT_EQ(result.timing.integration.critical, c.integration.critical);
    EXPECT_EQ(result.timing.documentation.warn, c.documentation.warn);
    EXPECT_EQ(result.timing.documentation.critical, c.documentation.critical);
  }
}

TEST(TimeThresholds, MalformedSettingsGiveTheirStopText) {
  // A missing comma is reported with the whole value, a bad number with only its own part:
  // "300,6x" names 6x. The value 18446744073709551616 is one more than an unsigned 64-bit integer
  // can hold, so it counts as not a number instead of saturating.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"RUNNER_TIME_INTEGRATION", "600,300"}}, "Test execution warn time should be less or equal to the critical time"},
      {{{"RUNNER_TIME_INTEGRATION", "600"}},
       "Duration variable RUNNER_TIME_INTEGRATION expected to have 2 numbers separated by comma, but got 600"},
      {{{"RUNNER_TIME_UNIT", ""}},
       "Duration variable RUNNER_TIME_UNIT expected to have 2 numbers separated by comma, but got "},
      {{{"RUNNER_TIME_INTEGRATION", "6x,900"}},
       "Duration value in variable RUNNER_TIME_INTEGRATION is expected to be a number, but got 6x"},
      {{{"RUNNER_TIME_DOC", "300,6x"}}, "Duration value in variable RUNNER_TIME_DOC is expected to be a number, but got 6x"},
      // Only the first comma separates, so the rest is the critical part as a whole.
      {{{"RUNNER_TIME_DOC", "1,2,3"}}, "Duration value in variable RUNNER_TIME_DOC is expected to be a number, but got 2,3"},
      {{{"RUNNER_TIME_UNIT", ",5"}}, "Duration value in variable RUNNER_TIME_UNIT is expected to be a number, but got "},
      {{{"RUNNER_TIME_UNIT", "-1,5"}}, "Duration value in variable RUNNER_TIME_UNIT is expected to be a number, but got -1"},
      {{{"RUNNER_TIME_UNIT", "1,18446744073709551616"}},
       "Duration value in variable RUNNER_TIME_UNIT is expected to be a number, but got 18446744073709551616"},
      // Settings are read unit, integration, documentation: the first bad one is reported.
      {{{"RUNNER_TIME_DOC", "x"}, {"RUNNER_TIME_INTEGRATION", "y"}},
       "Duration variable RUNNER_TIME_INTEGRATION expected to have 2 numbers separated by comma, but got y"},
  };
  for (const auto& [environment, expected] : cases) {
    SCOPED_TRACE(expected);
    const TimeThresholdsOrError result = read_with(environment);
    // This has to stop the test on failure, because the next line dereferences the error.
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(*result.error, expected);
  }
}

TEST(TimingOptions, ThresholdsPerTestKind) {
  // Six different values make a mix-up of kinds, or of warn and critical, visible.
  TimingOptions timing;
  timing.unit = {milliseconds(1), milliseconds(2)};
  timing.integration = {milliseconds(3), milliseconds(4)};
  timing.documentation = {milliseconds(5), milliseconds(6)};
  EXPECT_EQ(timing.for_kind(TestKind::Unit).critical, milliseconds(2));
  EXPECT_EQ(timing.for_kind(TestKind::Integration).warn, milliseconds(3));
  EXPECT_EQ(timing.for_kind(TestKind::Documentation).critical, milliseconds(6));
  // Unknown has no field of its own: its 60 and 120 seconds hold although the three other kinds
  // were changed above.
  EXPECT_EQ(timing.for_kind(TestKind::Unknown).warn, std::chrono::seconds(60));
  EXPECT_EQ(timing.for_kind(TestKind::Unknown).critical, std::chrono::seconds(120));
}

TEST(TestOutcome, OnlyFailedKindsAreFailures) {
  const std::pair<TestOutcome, bool> cases[] = {
      {TestOutcome::passed(), false},
      {TestOutcome::failed(), true},
      {TestOutcome::failed_with_message("test did not panic as expected"), true},
      {TestOutcome::ignored(), false},
      {TestOutcome::benchmarked({}), false},
      {TestOutcome::time_limit_exceeded(), true},
  };
  for (const auto& [outcome, failure] : cases) {
    // The numeric kind identifies the failing row, as this loop sets no trace.
    EXPECT_EQ(outcome.is_failure(), failure) << static_cast<int>(outcome.kind);
  }
}

}  // namespace
}  // namespace runner
