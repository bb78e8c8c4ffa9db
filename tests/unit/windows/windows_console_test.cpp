// The Windows console layer: terminal detection, attributes off a console, environment, streams.
#include <gtest/gtest.h>

#include "platform/console.h"
#include "probe_child.h"

namespace {

TEST(WindowsConsole, PipesAndTheNullDeviceAreNotTerminals) {
  platform::ChildOutput to_pipe = run_probe(probe_command({"terminal"}));
  EXPECT_EQ(to_pipe.stdout_bytes, "not a terminal");
  EXPECT_EQ(to_pipe.exit_code, 20);

  // NUL is a character device, like a console, but has no console mode.
  platform::Command to_null = probe_command({"terminal"});
  to_null.stdout_mode = platform::StreamMode::Null;
  EXPECT_EQ(run_probe(to_null).exit_code, 20);
}

TEST(WindowsConsole, AttributeCallsOnAPipeReadNothingAndWriteNoBytes) {
  EXPECT_EQ(run_probe(probe_command({"attributes"})).stdout_bytes, "no console");
}

TEST(WindowsConsole, BinaryStreamsKeepLineFeedsAsTheyAre) {
  platform::ChildOutput binary = run_probe(probe_command({"binary-newlines"}));
  EXPECT_EQ(binary.stdout_bytes, "a\nb\n");
  EXPECT_EQ(binary.stderr_bytes, "c\n");
  // What the runtime does without it: every line feed gains a carriage return.
  EXPECT_EQ(run_probe(probe_command({"text-newlines"})).stdout_bytes, "a\r\nb\r\n");
}

class EnvironmentVariable : public ::testing::Test {
 protected:
  void TearDown() override { SetEnvironmentVariableW(L"ZEL_CONSOLE_PROBE", nullptr); }
};

TEST_F(EnvironmentVariable, ReadsValuesAsUtf8AndTellsAbsentFromEmpty) {
  SetEnvironmentVariableW(L"ZEL_CONSOLE_PROBE", nullptr);
  EXPECT_EQ(platform::environment_variable("ZEL_CONSOLE_PROBE"), std::nullopt);

  SetEnvironmentVariableW(L"ZEL_CONSOLE_PROBE", L"");
  EXPECT_EQ(platform::environment_variable("ZEL_CONSOLE_PROBE"), std::string());

  SetEnvironmentVariableW(L"ZEL_CONSOLE_PROBE", L"caf\u00e9 \u2713");
  EXPECT_EQ(platform::environment_variable("zel_console_probe"), std::string("caf\xC3\xA9 \xE2\x9C\x93"));

  const std::wstring long_value(5000, L'v');  // longer than the first buffer
  SetEnvironmentVariableW(L"ZEL_CONSOLE_PROBE", long_value.c_str());
  EXPECT_EQ(platform::environment_variable("ZEL_CONSOLE_PROBE"), std::string(5000, 'v'));
}

TEST_F(EnvironmentVariable, UnpairedSurrogateIsNotUnicodeSoCountsAsAbsent) {
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'b', L'\0'};
  SetEnvironmentVariableW(L"ZEL_CONSOLE_PROBE", lone_surrogate);
  EXPECT_EQ(platform::environment_variable("ZEL_CONSOLE_PROBE"), std::nullopt);
}

}  // namespace
