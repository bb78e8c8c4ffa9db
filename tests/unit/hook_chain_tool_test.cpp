// The suite's tool runs under their limits: the opt-in time limit per run, and the run giving up on
// the test, each of which must end the tool and fail the case with what the tool had printed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runner/abandonment.h"
#include "runner/check.h"
#include "tests/hook_chain_fixtures.h"
#include "tests/hook_chain_tool.h"
#include "tests/support/failure_of.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace hook_chain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::failure_of;

TEST(ToolTimeLimit, WholeSecondsOrUnset) {
  const std::pair<std::optional<std::string>, std::optional<std::chrono::seconds>> valid[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"1", 1s}, {"30", 30s}, {"0010", 10s},
      {"4294967295", std::chrono::seconds(4294967295)},
  };
  for (const auto& [setting, limit] : valid) {
    EXPECT_EQ(tool_time_limit(setting), limit) << setting.value_or("(unset)");
  }
  for (const char* malformed : {"0", "abc", "-1", "+5", " 5", "5 ", "1.5", "5s", "4294967296", "99999999999"}) {
    const auto failure = failure_of([&] { tool_time_limit(std::string(malformed)); });
    ASSERT_TRUE(failure) << malformed;
    EXPECT_EQ(*failure, "HOOK_CHAIN_TOOL_TIMEOUT must be a whole number of seconds from 1 to 4294967295, or unset "
                        "for no limit; got \"" + std::string(malformed) + "\"");
  }
}

#ifndef _WIN32
// Sets an environment variable for one test.
class ScopedSetting {
 public:
  ScopedSetting(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedSetting() { ::unsetenv(name_); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  const char* name_;
};

// A stand-in tool that reads its input, prints on both streams, records its pid, marks that it has
// printed, and then hangs.
class HangingTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv(tool_timeout_setting), nullptr) << "the test sets the limit itself";
    tool_ = home_.path() / "hanging-zel";
    write_file(tool_,
               "#!/bin/sh\n"
               "cat >/dev/null\n"
               "printf 'partial %s' \"$1\"; printf 'diagnostic' >&2\n"
               "printf '%s' $$ > \"$HOME/pid\"; : > \"$HOME/printed\"\n"
               "exec sleep 60\n");
    fs::permissions(tool_, fs::perms::owner_all);
  }

  // Whether the tool process whose pid it recorded is gone (killed and reaped).
  bool tool_process_gone() const {
    const std::string pid_text = read_text_file(home_.path() / "pid");
    return ::kill(static_cast<pid_t>(std::stol(pid_text)), 0) != 0 && errno == ESRCH;
  }

  // Runs the subcommand as the suite does; the failure text it raised.
  std::optional<std::string> failure_of_run(std::string_view subcommand) {
    if (subcommand == "hook-check") return failure_of([&] { run_hook_check(tool_.string(), home_.path(), "s-1"); });
    if (subcommand == "hook-idle") return failure_of([&] { run_hook_idle(tool_.string(), home_.path(), "s-1"); });
    platform::Command deliver = zel_command(tool_.string(), home_.path());
    deliver.args = {"deliver", "chain-agent", "test-sender"};
    return failure_of([&] { run_deliver(deliver, "body"); });
  }

  SandboxHome home_ = setup_home("/zel");
  fs::path tool_;
};

const char* const subcommands[] = {"hook-check", "hook-idle", "deliver"};

TEST_F(HangingTool, ARunPastTheTimeLimitIsKilledAndFailsTheCaseWithWhatItPrinted) {
  ScopedSetting limit(tool_timeout_setting, "1");
  for (const std::string subcommand : subcommands) {
    EXPECT_EQ(failure_of_run(subcommand), subcommand +
                               " was killed after running past the limit of 1 s set by HOOK_CHAIN_TOOL_TIMEOUT; its "
                               "standard output until then: \"partial " +
                               subcommand + "\"; its standard error: \"diagnostic\"");
    EXPECT_TRUE(tool_process_gone()) << subcommand;
  }
}

TEST_F(HangingTool, AMalformedTimeLimitFailsTheCaseBeforeTheToolStarts) {
  ScopedSetting limit(tool_timeout_setting, "soon");
  const auto failure = failure_of([&] { run_hook_check(tool_.string(), home_.path(), "s-1"); });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("HOOK_CHAIN_TOOL_TIMEOUT must be a whole number of seconds")) << *failure;
  EXPECT_FALSE(fs::exists(home_.path() / "pid"));
}

// The runner sets the flag from its dispatcher when a fail-fast run gives up on the test; here a
// thread sets it once the tool has printed.
TEST_F(HangingTool, AnAbandonedTestKillsItsToolAndFails) {
  for (const char* subcommand : subcommands) {
    SCOPED_TRACE(subcommand);
    fs::remove(home_.path() / "printed");
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::jthread abandon([flag, printed = home_.path() / "printed"](std::stop_token stop) {
      while (!stop.stop_requested() && !fs::exists(printed)) std::this_thread::sleep_for(10ms);
      flag->store(true);
    });
    std::optional<std::string> failure;
    {
      runner::AbandonFlagScope scope(flag);
      failure = failure_of_run(subcommand);
    }
    EXPECT_EQ(failure, std::string(subcommand) +
                           " was killed: the run gave up on this test; its standard output until then: \"partial " +
                           subcommand + "\"; its standard error: \"diagnostic\"");
    EXPECT_TRUE(tool_process_gone());
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace hook_chain
