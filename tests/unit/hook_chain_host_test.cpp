// The whole suite run the way CI agents, wrappers and shared machines run it: under an open umask,
// from a parent that ignores SIGCHLD, with --logfile, and failing under --fail-fast. Every run gets
// a temporary directory of its own that must look afterwards exactly as it did before.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>


#include "platform/process.h"
#include "runner/options.h"
#include "tests/support/child_run.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_umask.h"

#ifndef HOOK_CHAIN_SUITE
#error "HOOK_CHAIN_SUITE must give the path of the built hook_chain"
#endif
#ifndef HOOK_CHAIN_FAULTY
#error "HOOK_CHAIN_FAULTY must give the path of the suite built against zel_faulty"
#endif

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view all_passed = "test result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out;";
const std::vector<std::string> case_names = {
    "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",        "hook_check_drains_pending_message",
    "hook_check_no_messages_returns_empty", "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
    "session_cache_populated_on_lookup"};

fs::path fresh_directory(std::string_view stem) {
  static std::mt19937_64 random{std::random_device{}()};
  fs::path directory = fs::temp_directory_path() / (std::string(stem) + "_" + std::to_string(random()));
  fs::create_directories(directory);
  return directory;
}

// Every entry below `root` with its size (files) or -1 (anything else).
std::map<std::string, std::intmax_t> listing(const fs::path& root) {
  std::map<std::string, std::intmax_t> entries;
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(root, error); entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    const bool file = entry->is_regular_file(error);
    entries[fs::relative(entry->path(), root).generic_string()] =
        file ? static_cast<std::intmax_t>(entry->file_size(error)) : -1;
  }
  EXPECT_FALSE(error) << "listing " << root << ": " << error.message();
  return entries;
}

// A temporary directory for one suite run, holding what other programs left in it before.
class PrivateTemp {
 public:
  PrivateTemp() : root_(fresh_directory("hook_chain_host")) {
    fs::create_directories(temp() / "someone-elses-dir");
    test_support::write_bytes(temp() / "someone-elses-file", "kept");
    before_ = listing(temp());
  }
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;
  ~PrivateTemp() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path temp() const { return root_ / "tmp"; }
  // Beside the temporary directory, so that files written there do not count as litter.
  fs::path outside() const { return root_; }
  void expect_as_found() const { EXPECT_EQ(listing(temp()), before_) << "the run changed its temporary directory"; }

 private:
  fs::path root_;
  std::map<std::string, std::intmax_t> before_;
};

struct SuiteRun {
  std::optional<std::int32_t> status;
  std::string out;
  std::string err;
};

struct HostRow {
  std::string name;
  bool open_umask = false;
  bool sigchld_ignored = false;
  bool logfile = false;
};

void PrintTo(const HostRow& row, std::ostream* out) { *out << row.name; }

SuiteRun run_suite(const fs::path& suite, std::vector<std::string> args, const PrivateTemp& temp,
                   std::vector<std::pair<std::string, std::string>> extra_env, bool sigchld_ignored) {
  platform::Command command;
  command.program = suite;
  if (sigchld_ignored) {
#ifdef SIGCHLD_IGNORING_LAUNCHER
    command.program = SIGCHLD_IGNORING_LAUNCHER;
    args.insert(args.begin(), suite.string());
#endif
  }
  command.args = std::move(args);
  const std::string temp_text = temp.temp().string();
  command.env = {{"TMPDIR", temp_text}, {"TMP", temp_text}, {"TEMP", temp_text},
                 {runner::nocapture_setting, "0"}, {"RUNNER_BACKTRACE", "0"}};
  command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
  command.stdin_mode = platform::StreamMode::Null;
  platform::ChildOutput output = test_support::run_child(command);
  return {output.exit_code, std::move(output.stdout_bytes), std::move(output.stderr_bytes)};
}

class SuiteInHost : public ::testing::TestWithParam<HostRow> {};

TEST_P(SuiteInHost, PassesEveryCaseAndLeavesTheTemporaryDirectoryAsFound) {
  const HostRow& row = GetParam();
#ifdef _WIN32
  if (row.open_umask || row.sigchld_ignored) GTEST_SKIP() << "umask and SIGCHLD are POSIX";
#else
  std::optional<test_support::ScopedUmask> umask;
  if (row.open_umask) umask.emplace(0);
#endif
  const PrivateTemp temp;
  std::vector<std::string> args = {"--color", "never"};
  const fs::path log = temp.outside() / "results.log";
  if (row.logfile) args.insert(args.end(), {"--logfile", log.string()});
  const SuiteRun run = run_suite(HOOK_CHAIN_SUITE, args, temp, {}, row.sigchld_ignored);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(all_passed), std::string::npos) << run.out << run.err;
  temp.expect_as_found();
  if (row.logfile) {
    const std::string logged = test_support::read_bytes(log);
    for (const std::string& name : case_names) {
      EXPECT_NE(logged.find("ok " + name + "\n"), std::string::npos) << name << " not logged as passed:\n" << logged;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, SuiteInHost,
    ::testing::Values(HostRow{"plain"}, HostRow{"open_umask", true}, HostRow{"sigchld_ignored", false, true},
                      HostRow{"logfile", false, false, true}, HostRow{"all_at_once", true, true, true}),
    [](const ::testing::TestParamInfo<HostRow>& info) { return info.param.name; });

// One case fails at once while the others wait on a tool that does not come back: the run stops,
// and neither the abandoned cases' homes nor anything else stay in the temporary directory.
TEST(SuiteInHostFailFast, AFailingRunLeavesTheTemporaryDirectoryAsFound) {
  const PrivateTemp temp;
  const SuiteRun run = run_suite(HOOK_CHAIN_FAULTY,
                                 {"--color", "never", "-Z", "unstable-options", "--fail-fast", "--test-threads", "7"},
                                 temp,
                                 {{"ZEL_FAULT", "deliver-exits-3,hook-check-hangs,hook-idle-hangs"},
                                  {runner::experimental_setting, "1"}},
                                 false);
  EXPECT_EQ(run.status, 101) << run.out << run.err;
  EXPECT_NE(run.out.find("test full_hook_chain_deliver_check_idle ... FAILED\n"), std::string::npos)
      << run.out << run.err;
  temp.expect_as_found();
}

#ifdef __linux__
// The launcher does what the rows above rely on: the program it starts has SIGCHLD ignored.
TEST(SigchldIgnoringLauncher, StartsTheProgramWithSigchldIgnored) {
  platform::Command command;
  command.program = SIGCHLD_IGNORING_LAUNCHER;
  command.args = {"/bin/cat", "/proc/self/status"};
  const platform::ChildOutput output = test_support::run_child(command);
  const std::size_t at = output.stdout_bytes.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << output.stdout_bytes;
  const unsigned long long ignored = std::stoull(output.stdout_bytes.substr(at + 8, 16), nullptr, 16);
  EXPECT_NE(ignored & (1ull << (SIGCHLD - 1)), 0u) << output.stdout_bytes.substr(at, 25);
}
#endif

}  // namespace
}  // namespace hook_chain
