// The Windows process layer against a real child program, under Windows or wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/windows_text.h"
#include "probe_child.h"

namespace {

using platform::Child;
using platform::ChildOutput;

TEST(WindowsProcess, PayloadReachesStdinAndStreamsAndExitCodeComeBackApart) {
  const std::string payload = R"({"session_id":"test-session-msg-002"})";
  ChildOutput output = run_probe(probe_command({"echo"}), payload);
  EXPECT_EQ(output.stdout_bytes, payload);
  EXPECT_EQ(output.stderr_bytes, "read 37 bytes");
  EXPECT_EQ(output.exit_code, 3);
}

TEST(WindowsProcess, ExitCodesKeepAllThirtyTwoBitsReadAsSigned) {
  const std::pair<std::string, std::int32_t> cases[] = {
      {"0", 0}, {"1", 1}, {"255", 255}, {"256", 256},
      {"3221225477", static_cast<std::int32_t>(0xC0000005u)},  // an access violation's status
      {"4294967295", -1},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(run_probe(probe_command({"exit", given})).exit_code, expected) << "exit " << given;
  }
}

class EnvironmentOverride : public ::testing::Test {
 protected:
  void SetUp() override { SetEnvironmentVariableW(L"Zel_Probe_Home", L"parent"); }
  void TearDown() override { SetEnvironmentVariableW(L"Zel_Probe_Home", nullptr); }
};

TEST_F(EnvironmentOverride, ReplacesEverySpellingOfTheNameForTheChildAlone) {
  platform::Command command = probe_command({"env", "zel_probe_home"});
  command.env = {{"ZEL_PROBE_HOME", "child"}};
  EXPECT_EQ(run_probe(command).stdout_bytes, "ZEL_PROBE_HOME=child\n");

  wchar_t own[16] = {};
  GetEnvironmentVariableW(L"ZEL_PROBE_HOME", own, 16);
  EXPECT_EQ(std::wstring(own), L"parent");
}

TEST_F(EnvironmentOverride, LaterOverrideOfTheSameNameWinsAndOthersAreInherited) {
  platform::Command command = probe_command({"env", "zel_probe_home"});
  command.env = {{"zel_probe_home", "first"}, {"Zel_Probe_HOME", "second"}, {"OTHER_PROBE", "x"}};
  EXPECT_EQ(run_probe(command).stdout_bytes, "Zel_Probe_HOME=second\n");

  platform::Command inherited = probe_command({"env", "ZEL_PROBE_HOME"});
  EXPECT_EQ(run_probe(inherited).stdout_bytes, "Zel_Probe_Home=parent\n");
}

TEST(WindowsProcess, ArgumentsRoundTripThroughTheCommandLine) {
  const std::vector<std::string> args = {
      "hook-check", "two words", "", "say \"hi\"", "trailing\\", "a\\\\\"b", "back\\slash", "caf\xC3\xA9 \xE2\x9C\x93", "tab\there"};
  std::vector<std::string> command_args = {"args"};
  command_args.insert(command_args.end(), args.begin(), args.end());
  std::string expected;
  for (const std::string& arg : args) expected += arg + std::string(1, '\0');
  EXPECT_EQ(run_probe(probe_command(command_args)).stdout_bytes, expected);
}

TEST(WindowsProcess, DrainsBothStreamsTogetherWithoutStalling) {
  ChildOutput output = run_probe(probe_command({"flood", "4096"}));  // 4 MiB each
  EXPECT_EQ(output.stdout_bytes.size(), 4u << 20);
  EXPECT_EQ(output.stderr_bytes.size(), 4u << 20);
  EXPECT_EQ(output.stdout_bytes.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(output.stderr_bytes.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(output.exit_code, 0);
}

TEST(WindowsProcess, MissingProgramIsASpawnErrorWithTheSystemText) {
  platform::Command command = probe_command({});
  command.program = probe_child_path().parent_path() / L"no-such-tool.exe";
  auto [child, error] = Child::spawn(command);
  EXPECT_FALSE(child.has_value());
  EXPECT_EQ(error.value(), ERROR_FILE_NOT_FOUND);
  const std::string text = platform::describe(error);
  EXPECT_TRUE(text.ends_with(" (code 2)")) << text;  // the system's text, then the number
  EXPECT_GT(text.size(), std::string(" (code 2)").size()) << text;
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

TEST(WindowsProcess, InputAChildIgnoresIsAnErrorValueNotACrash) {
  ChildOutput output = run_probe(probe_command({"exit", "0"}), std::string(4 << 20, 'x'));
  EXPECT_TRUE(output.input_error);
  EXPECT_EQ(output.exit_code, 0);
}

// A child that writes more than a pipe holds before it reads: feeding all input before draining
// would leave both sides waiting on each other for good.
TEST(WindowsProcess, FeedsInputWhileDrainingBothOutputs) {
  std::string input(5 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  ChildOutput output = run_probe(probe_command({"flood-then-echo", "4096"}), input);  // 4 MiB first
  EXPECT_FALSE(output.input_error) << platform::describe(output.input_error);
  EXPECT_TRUE(output.stdout_bytes == input) << "stdout holds " << output.stdout_bytes.size() << " bytes";
  EXPECT_EQ(output.stderr_bytes, std::string(4u << 20, 'e'));
  EXPECT_EQ(output.exit_code, 0);
}

std::filesystem::path marker_path(const wchar_t* name) {
  auto path = probe_child_path().parent_path() / (name + std::to_wstring(platform::current_process_id()));
  std::filesystem::remove(path);
  return path;
}

// A child that outlived its limit would keep this test waiting for good, not fail it.
TEST(WindowsProcess, LimitsKillAChildThatRunsPastThemAndKeepWhatItPrinted) {
  platform::WaitLimits deadline;
  deadline.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  ChildOutput output = run_probe(probe_command({"print-then-hang", "started"}), "", deadline);
  EXPECT_EQ(output.killed, platform::KillReason::DeadlinePassed);
  EXPECT_EQ(output.stdout_bytes, "started");
  EXPECT_EQ(output.exit_code, std::nullopt);

  // Asked to stop once the child has printed (and then marked that it has).
  const auto printed = marker_path(L"printed-marker-");
  platform::WaitLimits stop;
  stop.stop_requested = [&] { return std::filesystem::exists(printed); };
  output = run_probe(probe_command({"print-then-hang", "stopped", platform::narrow_utf16_lossy(printed.wstring())}),
                     "", stop);
  EXPECT_EQ(output.killed, platform::KillReason::StopRequested);
  EXPECT_EQ(output.stdout_bytes, "stopped");
  std::filesystem::remove(printed);
}

// Assigning over a Child waits for the child it held, as its destructor does.
// The waiting process suspended past a limit while its child finished: the child is judged by its
// exit and keeps all it printed.
TEST(WindowsProcess, AChildThatExitedBeforeTheLimitWasLookedAtIsJudgedByItsExit) {
  for (const bool own_group : {false, true}) {
    platform::Command command = probe_command({"exit", "5"});
    command.own_group = own_group;
    auto [child, spawn_error] = Child::spawn(command);
    ASSERT_TRUE(child) << platform::describe(spawn_error);
    platform::WaitLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the waiter does not run
    auto [output, wait_error] = child->wait_with_output({}, limits);
    EXPECT_FALSE(wait_error) << platform::describe(wait_error);
    EXPECT_EQ(output.killed, platform::KillReason::None) << "own group: " << own_group;
    EXPECT_EQ(output.exit_code, 5) << "own group: " << own_group;
  }
}

TEST(WindowsProcess, AssigningOverAChildWaitsForIt) {
  const auto marker = marker_path(L"assign-marker-");
  auto [first, first_error] = Child::spawn(probe_command({"marker-after-input", platform::narrow_utf16_lossy(marker.wstring())}));
  ASSERT_TRUE(first.has_value()) << platform::describe(first_error);
  auto [second, second_error] = Child::spawn(probe_command({"exit", "0"}));
  ASSERT_TRUE(second.has_value()) << platform::describe(second_error);
  *first = std::move(*second);
  EXPECT_TRUE(std::filesystem::exists(marker));
  first->wait_with_output();
  std::filesystem::remove(marker);
}

// A child spawned by another thread at the same moment must not inherit this child's output
// pipe: it would keep that pipe open, and this child's wait, until it ends itself.
TEST(WindowsProcess, ConcurrentSpawnsDoNotInheritEachOthersPipes) {
  std::vector<Child> holders;
  std::atomic<bool> stop = false;
  std::thread spawner([&] {
    while (!stop) {
      auto [holder, error] = Child::spawn(probe_command({"wait-stdin"}));
      if (!holder) break;
      holders.push_back(std::move(*holder));
      if (holders.size() >= 40) break;
    }
  });
  auto quick = std::async(std::launch::async, [] {
    for (int i = 0; i < 6; ++i) {
      if (run_probe(probe_command({"exit", "0"})).exit_code != 0) return false;
    }
    return true;
  });
  // The holders live until their stdin closes, so a leaked pipe would keep `quick` waiting for good.
  const bool finished = quick.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stop = true;
  spawner.join();
  EXPECT_GT(holders.size(), 0u);
  for (Child& holder : holders) {
    auto [output, error] = holder.wait_with_output();  // closes its stdin, so it ends
    EXPECT_EQ(output.exit_code, 0);
  }
  ASSERT_TRUE(finished) << "a short-lived child's wait hung: its pipe leaked into another child";
  EXPECT_TRUE(quick.get());
}

}  // namespace
