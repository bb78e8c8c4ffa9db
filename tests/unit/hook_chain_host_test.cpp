// The whole suite run the way CI agents, wrappers and shared machines run it: under an open umask,
// from a parent that ignores SIGCHLD, with --logfile, and failing under --fail-fast. Every run gets
// a temporary directory of its own that must look afterwards exactly as it did before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>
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
#include "tests/support/suite_listing.h"
#include "tests/hook_chain_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#ifndef HOOK_CHAIN_SUITE
#error "HOOK_CHAIN_SUITE must give the path of the built hook_chain"
#endif
#ifndef HOOK_CHAIN_FAULTY
#error "HOOK_CHAIN_FAULTY must give the path of the suite built against zel_faulty"
#endif
#ifndef HOOK_CHAIN_MISBEHAVING
#error "HOOK_CHAIN_MISBEHAVING must give the path of the suite built against misbehaving_tool"
#endif
#ifndef HOST_CONTRACT_SUITE
#error "HOST_CONTRACT_SUITE must give the path of the built host_contract"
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
// ThreadSanitizer's runtime makes "tsan.rodata.<pid>" in TMPDIR as each instrumented process starts
// and removes it a moment later, so a tool killed while it starts leaves one behind: the runtime's
// litter, not the suite's, and seen in that build only.
bool left_by_thread_sanitizer(const std::string& name) {
#if defined(__SANITIZE_THREAD__)
  return name.starts_with("tsan.rodata.");
#else
  (void)name;
  return false;
#endif
}

std::map<std::string, std::intmax_t> listing(const fs::path& root) {
  std::map<std::string, std::intmax_t> entries;
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(root, error); entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    if (left_by_thread_sanitizer(entry->path().filename().string())) continue;
    const bool file = entry->is_regular_file(error);
    entries[fs::relative(entry->path(), root).generic_string()] =
        file ? static_cast<std::intmax_t>(entry->file_size(error)) : -1;
  }
  EXPECT_FALSE(error) << "listing " << root << ": " << error.message();
  return entries;
}

// A temporary directory for one suite run (`leaf` inside a fresh private root), holding what other
// programs left in it before.
class PrivateTemp {
 public:
  explicit PrivateTemp(const fs::path& leaf = "tmp") : root_(fresh_directory("hook_chain_host")), leaf_(leaf) {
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

  fs::path temp() const { return root_ / leaf_; }
  // Beside the temporary directory, so that files written there do not count as litter.
  fs::path outside() const { return root_; }
  void expect_as_found() const { EXPECT_EQ(listing(temp()), before_) << "the run changed its temporary directory"; }

 private:
  fs::path root_;
  fs::path leaf_;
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
  bool empty_tmpdir = false;  // TMPDIR set but empty: the next variable (TMP) names the directory
};

void PrintTo(const HostRow& row, std::ostream* out) { *out << row.name; }

// The suite at `suite` with `args`, its temporary directory set to `temp`'s, started through the
// programs of `launcher` (each given the rest of the command line).
platform::Command suite_command(const fs::path& suite, std::vector<std::string> args, const PrivateTemp& temp,
                                std::vector<std::pair<std::string, std::string>> extra_env,
                                std::vector<std::string> launcher = {}) {
  platform::Command command;
  command.program = suite;
  if (!launcher.empty()) {
    command.program = launcher.front();
    args.insert(args.begin(), suite.string());
    args.insert(args.begin(), launcher.begin() + 1, launcher.end());
  }
  command.args = std::move(args);
  const std::string temp_text = temp.temp().string();
  command.env = {{"TMPDIR", temp_text}, {"TMP", temp_text}, {"TEMP", temp_text},
                 {runner::nocapture_setting, "0"}, {"RUNNER_BACKTRACE", "0"}};
  command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
  command.stdin_mode = platform::StreamMode::Null;
  return command;
}

SuiteRun run_suite(const fs::path& suite, std::vector<std::string> args, const PrivateTemp& temp,
                   std::vector<std::pair<std::string, std::string>> extra_env, bool sigchld_ignored) {
  std::vector<std::string> launcher;
#ifdef SIGCHLD_IGNORING_LAUNCHER
  if (sigchld_ignored) launcher = {SIGCHLD_IGNORING_LAUNCHER};
#else
  (void)sigchld_ignored;
#endif
  platform::ChildOutput output =
      test_support::run_child(suite_command(suite, std::move(args), temp, std::move(extra_env), launcher));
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
  std::vector<std::pair<std::string, std::string>> env;
  if (row.empty_tmpdir) env.emplace_back("TMPDIR", "");
  const SuiteRun run = run_suite(HOOK_CHAIN_SUITE, args, temp, env, row.sigchld_ignored);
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
                      HostRow{"logfile", false, false, true}, HostRow{"all_at_once", true, true, true},
                      HostRow{"empty_tmpdir", false, false, false, true}),
    [](const ::testing::TestParamInfo<HostRow>& info) { return info.param.name; });

// Each suite with the summary line of a run in which every case passed.
std::vector<std::pair<fs::path, std::string>> both_suites() {
  return {{HOOK_CHAIN_SUITE, std::string(all_passed)}, {HOST_CONTRACT_SUITE, test_support::all_listed_passed(HOST_CONTRACT_SUITE)}};
}

// Both suites with their test threads on the smallest stack the settings allow: every case
// passes, and the run leaves its temporary directory as it found it.
TEST(SuiteOnTheSmallestStack, BothSuitesPassEveryCase) {
  for (const auto& [suite, summary] : both_suites()) {
    const PrivateTemp temp;
    const SuiteRun run = run_suite(suite, {"--color", "never"}, temp, {{"RUNNER_MIN_STACK", "0"}}, false);
    EXPECT_EQ(run.status, 0) << suite << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(summary), std::string::npos) << suite << "\n" << run.out << run.err;
    temp.expect_as_found();
  }
}

#ifdef _WIN32
// The temporary directory in the extended-length form ("\\?\C:\..."), short and past the classic
// limit of 260 characters: every case still makes its home there.
TEST(SuiteUnderAVerbatimTemporaryDirectory, BothSuitesPassEveryCase) {
  const std::vector<fs::path> leaves = {"short", fs::path("tmp-" + std::string(140, 'l')) / std::string(170, 'm')};
  for (const fs::path& leaf : leaves) {
    for (const auto& [suite, summary] : both_suites()) {
      const PrivateTemp temp(leaf);
      std::string verbatim = "\\\\?\\" + temp.temp().string();
      std::replace(verbatim.begin(), verbatim.end(), '/', '\\');  // no call takes '/' in this form
      const SuiteRun run = run_suite(suite, {"--color", "never"}, temp, {{"TMP", verbatim}, {"TEMP", verbatim}}, false);
      EXPECT_EQ(run.status, 0) << verbatim << "\n" << suite << "\n" << run.out.substr(0, 3000) << run.err;
      EXPECT_NE(run.out.find(summary), std::string::npos) << suite;
      temp.expect_as_found();
    }
  }
}
#endif  // _WIN32

// A temporary directory whose path is longer than Windows' classic limit of 260 characters:
// every case still makes its home there, and the run leaves it as it found it.
TEST(SuiteUnderALongTemporaryDirectory, BothSuitesPassEveryCase) {
  const fs::path leaf = fs::path("tmp-" + std::string(140, 'l')) / std::string(140, 'm');
  for (const auto& [suite, summary] : both_suites()) {
    const PrivateTemp temp(leaf);
    ASSERT_GT(temp.temp().native().size(), 260u);
    const SuiteRun run = run_suite(suite, {"--color", "never"}, temp, {}, false);
    EXPECT_EQ(run.status, 0) << suite << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(summary), std::string::npos) << suite << "\n" << run.out << run.err;
    temp.expect_as_found();
  }
}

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

// Whether the process `pid` still runs (one that ended but was not yet reaped does not).
bool process_running(std::uint64_t pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z' &&
         line[name_end + 2] != 'X';
#endif
}

// The helpers the misbehaving tool started, as the pids they wrote into `directory`.
std::vector<std::uint64_t> recorded_helpers(const fs::path& directory) {
  std::vector<std::uint64_t> pids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    pids.push_back(std::stoull(entry.path().filename().string()));
  }
  return pids;
}

void expect_no_helper_running(const fs::path& directory) {
  for (std::uint64_t pid : recorded_helpers(directory)) {
    EXPECT_FALSE(process_running(pid)) << "a process the tool started, pid " << pid << ", survived the run";
  }
}

// One case, hook_idle_sets_idle_ready, whose one tool run is hook-idle.
const std::vector<std::string> one_case = {"--color", "never", "--exact", "hook_idle_sets_idle_ready"};

std::string flood_excerpt() {
  const std::string side(excerpt_side_bytes, 'x');
  return side + "[... " + std::to_string(3 * (1u << 20) - 2 * excerpt_side_bytes) + " bytes left out ...]" + side;
}

struct MisbehaviourRow {
  std::string name;
  std::string misbehaviour;
  std::vector<std::pair<std::string, std::string>> env;
  std::int32_t status = 101;
  std::string failure;  // the case's exact failure text; empty when the case must pass
  bool posix_only = false;
};

void PrintTo(const MisbehaviourRow& row, std::ostream* out) { *out << row.name; }

// The launcher a row's run needs on this machine: none, or one that keeps what a row relies on.
std::vector<std::string> launcher_for(const MisbehaviourRow& row) {
#ifndef _WIN32
  if (row.misbehaviour == "descriptor-report") return {MISBEHAVING_TOOL, "--launch-with-open-descriptors"};
  // Root may remove entries of a read-only directory: without that right the run sees what any
  // other user sees.
  if (row.misbehaviour == "read-only-dir" && ::geteuid() == 0) {
    return {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search"};
  }
#else
  (void)row;
#endif
  return {};
}

class SuiteWithMisbehavingTool : public ::testing::TestWithParam<MisbehaviourRow> {};

TEST_P(SuiteWithMisbehavingTool, FailsWithTheExactTextAndLeavesNothingRunningNorBehind) {
  const MisbehaviourRow& row = GetParam();
#ifdef _WIN32
  if (row.posix_only) GTEST_SKIP() << "a POSIX-only way to misbehave";
#endif
  const std::vector<std::string> launcher = launcher_for(row);
  if (!launcher.empty() && !fs::exists(launcher.front())) GTEST_SKIP() << launcher.front() << " is not installed";
  const PrivateTemp temp;
  const fs::path pids = temp.outside() / "helpers";
  fs::create_directories(pids);
  std::vector<std::pair<std::string, std::string>> env = {{"MISBEHAVIOUR", row.misbehaviour},
                                                          {"MISBEHAVIOUR_PIDS", pids.string()}};
  env.insert(env.end(), row.env.begin(), row.env.end());
  const platform::ChildOutput run =
      test_support::run_child(suite_command(HOOK_CHAIN_MISBEHAVING, one_case, temp, env, launcher));
  EXPECT_EQ(run.exit_code, row.status) << run.stdout_bytes << run.stderr_bytes;
  if (row.failure.empty()) {
    EXPECT_NE(run.stdout_bytes.find("test hook_idle_sets_idle_ready ... ok\n"), std::string::npos) << run.stdout_bytes;
  } else {
    EXPECT_NE(run.stdout_bytes.find("test hook_idle_sets_idle_ready ... FAILED\n"), std::string::npos)
        << run.stdout_bytes;
    EXPECT_NE(run.stdout_bytes.find(":\n" + row.failure + "\n"), std::string::npos)
        << "expected:\n" << row.failure.substr(0, 600) << "\ngot:\n" << run.stdout_bytes.substr(0, 3000);
  }
  EXPECT_EQ(run.stderr_bytes, "");
  temp.expect_as_found();
  expect_no_helper_running(pids);
}

const std::string quiet_streams = R"(; its standard output: ""; its standard error: "")";

INSTANTIATE_TEST_SUITE_P(
    Tools, SuiteWithMisbehavingTool,
    ::testing::Values(
        MisbehaviourRow{"child_past_the_limit", "sleeping-child", {{"HOOK_CHAIN_TOOL_TIMEOUT", "1"}}, 101,
                        "hook-idle was killed after running past the limit of 1 s set by HOOK_CHAIN_TOOL_TIMEOUT; "
                        R"(its standard output until then: ""; its standard error: "")"},
        MisbehaviourRow{"grandchild_holding_output", "holding-grandchild", {}, 101,
                        "hook-idle exited with status 0, but a process it started still held its output 500 ms "
                        "later; its process group was ended" + quiet_streams},
        MisbehaviourRow{"daemoniser", "daemoniser", {}, 101,
                        "hook-idle exited with status 0 but left 1 process it started running; it was ended (a hook "
                        "must finish its work before it exits)" + quiet_streams},
        MisbehaviourRow{"read_only_directory", "read-only-dir", {}, 0, ""},
        MisbehaviourRow{"flood", "flood", {}, 101,
                        "hook-idle printed 3145728 bytes to its standard output and 0 to its standard error, past "
                        "the 1048576 bytes the suite keeps of a stream; its standard output: \"" + flood_excerpt() +
                            R"("; its standard error: "")"},
        MisbehaviourRow{"inherited_descriptors", "descriptor-report", {}, 0, "", true}),
    [](const ::testing::TestParamInfo<MisbehaviourRow>& info) { return info.param.name; });

#ifndef _WIN32
// A parent that made the report's pipe non-blocking (and small): the runner waits until it takes
// more, and the whole report arrives.
TEST(SuiteReport, ReachesANonBlockingStandardOutputWhole) {
  const PrivateTemp temp;
  const platform::ChildOutput run = test_support::run_child(
      suite_command(HOOK_CHAIN_MISBEHAVING, {"--color", "never"}, temp, {{"MISBEHAVIOUR", "flood"}},
                    {MISBEHAVING_TOOL, "--launch-with-nonblocking-stdout"}));
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.stderr_bytes, "");
  EXPECT_NE(run.stdout_bytes.find("test result: FAILED. 0 passed; 7 failed;"), std::string::npos)
      << run.stdout_bytes.size() << " bytes arrived, ending: " << run.stdout_bytes.substr(run.stdout_bytes.size() - 300);
  temp.expect_as_found();
}

// With standard output closed no report can be written, whether or not a log file is opened: the
// log file never takes the report's descriptor.
TEST(SuiteReport, ClosedStandardOutputFailsTheRunWithOrWithoutALogFile) {
  for (const bool with_log : {false, true}) {
    const PrivateTemp temp;
    const fs::path log = temp.outside() / "results.log";
    std::vector<std::string> args = {"--color", "never"};
    if (with_log) args.insert(args.end(), {"--logfile", log.string()});
    const platform::ChildOutput run = test_support::run_child(
        suite_command(HOOK_CHAIN_SUITE, args, temp, {}, {MISBEHAVING_TOOL, "--launch-with-closed-stdout"}));
    EXPECT_EQ(run.exit_code, 101) << "with log file: " << with_log;
    EXPECT_NE(run.stderr_bytes.find("error: io error when listing tests: Bad file descriptor"), std::string::npos)
        << run.stderr_bytes;
    if (with_log) {
      EXPECT_EQ(test_support::read_bytes(log).find("running"), std::string::npos);
    }
    temp.expect_as_found();
  }
}
#endif

#ifndef _WIN32
// The misbehaving suite on seven workers, every case's tool leaving a sleeping child whose pid it
// records in `pids`.
auto spawn_suite_of_sleeping_tools(const PrivateTemp& temp, const fs::path& pids) {
  fs::create_directories(pids);
  return platform::Child::spawn(
      suite_command(HOOK_CHAIN_MISBEHAVING, {"--color", "never", "--test-threads", "7"}, temp,
                    {{"MISBEHAVIOUR", "sleeping-child"}, {"MISBEHAVIOUR_PIDS", pids.string()}}));
}

// INT, TERM, HUP and QUIT while every case waits on a tool whose work runs in a child: the run ends
// every tool's group, removes the homes, and dies of the same signal.
class SuiteUnderSignal : public ::testing::TestWithParam<int> {};

TEST_P(SuiteUnderSignal, EndsTheToolsRemovesTheHomesAndDiesOfTheSameSignal) {
  const int signal_number = GetParam();
  // SIGQUIT dumps core: none is wanted in the working directory.
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  const PrivateTemp temp;
  const fs::path pids = temp.outside() / "helpers";
  auto [suite, spawn_error] = spawn_suite_of_sleeping_tools(temp, pids);
  ASSERT_TRUE(suite) << platform::describe(spawn_error);
  // Every case's tool has started its helper (the chain case's first tool run is deliver).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorded_helpers(pids).size() < 7 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(recorded_helpers(pids).size(), 7u);
  ::kill(static_cast<pid_t>(suite->id()), signal_number);
  auto [run, wait_error] = suite->wait_with_output();
  EXPECT_FALSE(wait_error) << platform::describe(wait_error);
  EXPECT_EQ(run.end_signal, signal_number) << run.stdout_bytes << run.stderr_bytes;
  EXPECT_EQ(run.stderr_bytes, "");
  temp.expect_as_found();
  expect_no_helper_running(pids);
}

// The processes still running (not zombies) whose environment holds `entry` ("NAME=value").
std::vector<std::string> processes_with_environment_entry(const std::string& entry) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ_file(process.path() / "environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    if (environment.find(std::string(1, '\0') + entry + '\0') == std::string::npos &&
        environment.rfind(entry + '\0', 0) != 0) {
      continue;
    }
    if (process_running(std::stoull(pid))) found.push_back(pid);
  }
  return found;
}

// SIGINT or SIGTERM 0 to 50 ms into a run, while homes are being made and tools started on seven
// workers (each tool's work takes 30 s): whenever the signal lands, the runner dies of it, and no
// tool (nor anything it started) outlives it and no home stays. Before tools were started and homes
// made in one step with their cleanup's registration, and the signal watcher waited for the groups
// it killed, 60 such runs left tools running after 30 of them and homes after 10.
TEST(SuiteUnderEarlySignal, LeavesNoProcessAndNoHomeWheneverTheSignalLands) {
  constexpr int runs = 60;
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> delay_us(0, 50'000);
  int runs_with_survivors = 0, runs_with_homes = 0;
  for (int run = 0; run < runs; ++run) {
    const int signal_number = run % 2 == 0 ? SIGINT : SIGTERM;
    const PrivateTemp temp;
    const fs::path pids = temp.outside() / "helpers";
    auto [suite, spawn_error] = spawn_suite_of_sleeping_tools(temp, pids);
    ASSERT_TRUE(suite) << platform::describe(spawn_error);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(static_cast<pid_t>(suite->id()), signal_number);
    auto [ended, wait_error] = suite->wait_with_output();
    EXPECT_FALSE(wait_error) << platform::describe(wait_error);
    EXPECT_EQ(ended.end_signal, signal_number) << ended.stdout_bytes << ended.stderr_bytes;
    // A tool that escaped would go on running; give one that was still starting time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> survivors =
        processes_with_environment_entry("TMPDIR=" + temp.temp().string());
    for (const std::string& pid : survivors) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    for (std::uint64_t pid : recorded_helpers(pids)) {
      if (process_running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    runs_with_survivors += survivors.empty() ? 0 : 1;
    runs_with_homes += listing(temp.temp()).size() > 2 ? 1 : 0;
  }
  EXPECT_EQ(runs_with_survivors, 0) << "of " << runs << " runs";
  EXPECT_EQ(runs_with_homes, 0) << "of " << runs << " runs";
}

INSTANTIATE_TEST_SUITE_P(Signals, SuiteUnderSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });
#endif

}  // namespace
}  // namespace hook_chain
