// The POSIX process layer: piped children, concurrent feeding and draining, exit codes, limits,
// signals and descriptors a child starts with, environment overrides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"

#ifndef _WIN32
#include <signal.h>
#include <sqlite3.h>
#endif

// The children here are shell scripts; the Windows process layer has tests of its own.
#ifndef _WIN32
namespace {

platform::Command shell(std::string script) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

using namespace std::chrono_literals;

platform::ChildOutput run(const platform::Command& command, std::string_view input = {},
                          const platform::WaitLimits& limits = {}) {
  auto [child, spawn_error] = platform::Child::spawn(command);
  EXPECT_FALSE(spawn_error) << platform::describe(spawn_error);
  if (!child) return {};
  auto [output, wait_error] = child->wait_with_output(input, limits);
  EXPECT_FALSE(wait_error) << platform::describe(wait_error);
  return output;
}

std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

struct ExitCase {
  const char* script;
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<std::int32_t> exit_code;
};

TEST(ChildProcess, ReportsBytesAndExitStatus) {
  const ExitCase cases[] = {
      {"exit 0", "", "", 0},
      {"printf out; printf err >&2; exit 3", "out", "err", 3},
      {R"(printf '\377a\300'; printf '\355\240\200' >&2)", "\xFF" "a\xC0", "\xED\xA0\x80", 0},
      {"exit 255", "", "", 255},
      {"printf before; kill -KILL $$", "before", "", std::nullopt},
  };
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.script);
    platform::ChildOutput output = run(shell(expected.script));
    EXPECT_EQ(output.stdout_bytes, expected.stdout_bytes);
    EXPECT_EQ(output.stderr_bytes, expected.stderr_bytes);
    EXPECT_EQ(output.exit_code, expected.exit_code);
  }
}

TEST(ChildProcess, HandsInputThenEndOfInput) {
  // The child only gets past cat once its input has ended, so this also shows that stdin was closed.
  platform::ChildOutput output = run(shell("cat; printf '|end'"), "payload without line feed");
  EXPECT_EQ(output.stdout_bytes, "payload without line feed|end");
  EXPECT_EQ(output.exit_code, 0);
}

TEST(ChildProcess, DrainsOutputFarLargerThanAPipeOnBothStreams) {
  // The child alternates between the streams, so draining only one of them at a time would stall it.
  constexpr std::size_t chunk = 3'000'000;
  platform::ChildOutput output = run(shell(
      "head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2; "
      "head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2"));
  EXPECT_EQ(output.stdout_bytes, std::string(2 * chunk, 'o'));
  EXPECT_EQ(output.stderr_bytes, std::string(2 * chunk, 'e'));
  EXPECT_EQ(output.exit_code, 0);
}

// A child that writes more than a pipe holds before it reads anything: feeding all input first
// and draining after would leave both sides waiting on each other for good.
TEST(ChildProcess, FeedsInputWhileDrainingBothOutputs) {
  const std::string input = patterned_bytes(6 << 20);
  platform::ChildOutput output =
      run(shell("head -c 4000000 /dev/zero | tr '\\0' e >&2; cat; printf '|end' >&2"), input);
  EXPECT_FALSE(output.input_error) << platform::describe(output.input_error);
  EXPECT_TRUE(output.stdout_bytes == input) << "stdout holds " << output.stdout_bytes.size() << " bytes";
  EXPECT_EQ(output.stderr_bytes, std::string(4'000'000, 'e') + "|end");
  EXPECT_EQ(output.exit_code, 0);
}

TEST(ChildProcess, InputAChildExitsWithoutReadingIsAnErrorValue) {
  // More than a pipe holds, so the feed cannot finish before the child is gone; SIGPIPE is not
  // ignored in this test process, so a raised signal would end it.
  platform::ChildOutput output = run(shell("printf out; exit 4"), std::string(4'000'000, 'x'));
  EXPECT_EQ(output.input_error, std::errc::broken_pipe);
  EXPECT_EQ(output.stdout_bytes, "out");
  EXPECT_EQ(output.exit_code, 4);
}

TEST(ChildProcess, InputForAChildWithoutAnInputPipeIsAnErrorValue) {
  platform::Command command = shell("printf ran");
  command.stdin_mode = platform::StreamMode::Null;
  platform::ChildOutput output = run(command, "input");
  EXPECT_EQ(output.input_error, std::errc::bad_file_descriptor);
  EXPECT_EQ(output.stdout_bytes, "ran");
}

struct LimitCase {
  const char* what;
  platform::Command command;
  std::optional<std::chrono::milliseconds> deadline_after;
  std::function<bool()> stop_requested;
  platform::KillReason killed;
  std::string stdout_bytes;
  std::optional<std::int32_t> exit_code;
};

// A child that outlived its limit would keep this test waiting for a minute, not fail it.
TEST(ChildProcess, LimitsKillAChildThatRunsPastThemAndKeepWhatItPrinted) {
  // Asked to stop once the child has printed (and then marked that it has).
  const auto printed = std::filesystem::temp_directory_path() /
                       ("process-test-printed-" + std::to_string(platform::current_process_id()));
  std::filesystem::remove(printed);
  platform::Command prints_then_marks = shell("printf started; : > \"$0\"; exec sleep 60");
  prints_then_marks.args.push_back(printed.string());
  auto once_printed = [printed] { return std::filesystem::exists(printed); };
  const auto soon = 1000ms;
  const auto patient = std::chrono::milliseconds(600s);
  const platform::KillReason at_deadline = platform::KillReason::DeadlinePassed;

  const LimitCase cases[] = {
      {"deadline, child silent while it runs", shell("printf started; exec sleep 60"), soon, {}, at_deadline, "started",
       std::nullopt},
      {"deadline, child ignores SIGTERM", shell("trap '' TERM; printf started; exec sleep 60"), soon, {}, at_deadline,
       "started", std::nullopt},
      {"deadline, child closed its outputs", shell("printf early; exec sleep 60 >/dev/null 2>&1"), soon, {},
       at_deadline, "early", std::nullopt},
      {"deadline, a grandchild keeps the output pipe open", shell("sleep 5 & printf started; exec sleep 60"), soon, {},
       at_deadline, "started", std::nullopt},
      {"stop request", prints_then_marks, std::nullopt, once_printed, platform::KillReason::StopRequested, "started",
       std::nullopt},
      {"child ends before its deadline", shell("printf done; exit 5"), patient, {}, platform::KillReason::None, "done",
       5},
  };
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.what);
    platform::WaitLimits limits;
    if (expected.deadline_after) limits.deadline = std::chrono::steady_clock::now() + *expected.deadline_after;
    limits.stop_requested = expected.stop_requested;
    platform::ChildOutput output = run(expected.command, {}, limits);
    EXPECT_EQ(output.killed, expected.killed);
    EXPECT_EQ(output.stdout_bytes, expected.stdout_bytes);
    EXPECT_EQ(output.exit_code, expected.exit_code);
  }
  std::filesystem::remove(printed);
}

// The waiting process stopped (SIGSTOP, a suspended laptop) past a limit while its child finished:
// the child is judged by its exit and keeps all it printed; it was never killed.
TEST(ChildProcess, AChildThatExitedBeforeTheLimitWasLookedAtIsJudgedByItsExit) {
  struct Case {
    const char* what;
    bool deadline;
    bool stop;
    std::optional<std::chrono::milliseconds> output_grace;
  };
  const Case cases[] = {{"deadline", true, false, std::nullopt},
                        {"deadline, with an output grace", true, false, 500ms},
                        {"stop request", false, true, std::nullopt}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    for (const bool own_group : {false, true}) {
      platform::Command command = shell("printf done; printf err >&2; exit 5");
      command.own_group = own_group;
      auto [child, spawn_error] = platform::Child::spawn(command);
      ASSERT_TRUE(child) << platform::describe(spawn_error);
      platform::WaitLimits limits;
      if (row.deadline) limits.deadline = std::chrono::steady_clock::now() + 200ms;
      if (row.stop) limits.stop_requested = [] { return true; };
      limits.output_grace = row.output_grace;
      std::this_thread::sleep_for(700ms);  // the waiter does not run: the child exits, the limit passes
      auto [output, wait_error] = child->wait_with_output({}, limits);
      EXPECT_FALSE(wait_error) << platform::describe(wait_error);
      EXPECT_EQ(output.killed, platform::KillReason::None);
      EXPECT_EQ(output.exit_code, 5);
      EXPECT_EQ(output.stdout_bytes, "done");
      EXPECT_EQ(output.stderr_bytes, "err");
      EXPECT_FALSE(output.output_held);
      EXPECT_EQ(output.left_running, 0u);
    }
  }
}

// Restores this process's signal dispositions and this thread's mask when a test ends.
class SignalStateGuard {
 public:
  SignalStateGuard() {
    for (int signal : guarded_) ::sigaction(signal, nullptr, &saved_[signal]);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
  }
  ~SignalStateGuard() {
    for (int signal : guarded_) ::sigaction(signal, &saved_[signal], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  SignalStateGuard(const SignalStateGuard&) = delete;
  SignalStateGuard& operator=(const SignalStateGuard&) = delete;

 private:
  static constexpr int guarded_[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD};
  struct sigaction saved_[NSIG]{};
  sigset_t saved_mask_;
};

std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + ":\t")) return line.substr(name.size() + 2);
  }
  return "(no " + name + " line)";
}

// Ignored signals and the signal mask survive exec: a child must not start with ours.
TEST(ChildProcess, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  SignalStateGuard guard;
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::signal(signal, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  platform::Command command;
  command.program = "/bin/cat";
  command.args = {"/proc/self/status"};
  platform::ChildOutput output = run(command);
  // Only the standard signals: the C library's own real-time ones come back ignored from its
  // posix_spawn, and the library sets them up again in every program it starts.
  constexpr unsigned long long standard_signals = 0x7fffffffULL;
  auto standard_part = [&](const char* field) {
    return std::stoull(status_field(output.stdout_bytes, field), nullptr, 16) & standard_signals;
  };
  EXPECT_EQ(standard_part("SigIgn"), 0u) << output.stdout_bytes;
  EXPECT_EQ(standard_part("SigBlk"), 0u) << output.stdout_bytes;
}

// The feed blocks SIGPIPE on the waiting thread while it writes; afterwards the thread's mask is
// the caller's again, whether the child read its input or left the pipe broken. A mask left
// blocking SIGPIPE would go on into every later child this thread starts and hide the signal.
TEST(ChildProcess, AWaitGivesTheCallersSignalMaskBack) {
  struct Row {
    const char* what;
    const char* script;
    std::string input;
  };
  const std::vector<Row> rows = {
      {"the child reads its input", "cat >/dev/null", "input"},
      {"the child leaves the pipe broken", "exit 0", std::string(4'000'000, 'x')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SignalStateGuard guard;
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    run(shell(row.script), row.input);
    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), 0);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
    for (int signal = 1; signal < NSIG; ++signal) EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
  }
}

TEST(ChildProcess, WaitsWorkOnceAnIgnoredChildSignalIsRestored) {
  SignalStateGuard guard;
  ::signal(SIGCHLD, SIG_IGN);  // as an inherited disposition: children would reap themselves
  platform::restore_default_child_signal();
  platform::ChildOutput output = run(shell("printf ran; exit 7"));
  EXPECT_EQ(output.stdout_bytes, "ran");
  EXPECT_EQ(output.exit_code, 7);
}

// The whole suite started by a parent that ignores SIGCHLD (as some CI agents and daemon wrappers
// do), which the suite inherits: its waits for the tool must still find their children.
TEST(ChildProcess, SuiteStartedByAParentThatIgnoresChildExitPasses) {
  platform::Command command;
  command.program = "/usr/bin/perl";
  command.args = {"-e", "$SIG{CHLD} = 'IGNORE'; exec {$ARGV[0]} @ARGV or die \"exec: $!\"", HOOK_CHAIN_SUITE,
                  "--test-threads", "2"};
  command.env = {{"ZEL_SESSION_ID", ""}};
  platform::ChildOutput output = run(command);
  EXPECT_EQ(output.exit_code, 0) << output.stdout_bytes << output.stderr_bytes;
  EXPECT_NE(output.stdout_bytes.find("test result: ok. 7 passed"), std::string::npos) << output.stdout_bytes;
}

// The numbers of the descriptors open in a child `ls`, less the one it opens to list them.
std::set<std::string> descriptors_of_a_child() {
  platform::Command command;
  command.program = "/bin/ls";
  command.args = {"-l", "/proc/self/fd"};
  platform::ChildOutput output = run(command);
  std::set<std::string> numbers;
  std::istringstream lines(output.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;  // the listing's own
    const auto number_start = line.rfind(' ', arrow - 1) + 1;
    numbers.insert(line.substr(number_start, arrow - number_start));
  }
  return numbers;
}

// Files this process holds open (a log file, a database with its journal, another child's pipes),
// and descriptors it inherited without close-on-exec (ctest's and shells' own), must not reach a
// child: it could write into them or keep them alive.
TEST(ChildProcess, OnlyTheStandardStreamsReachAChild) {
  const std::set<std::string> expected = {"0", "1", "2"};
  const auto directory = std::filesystem::temp_directory_path() /
                         ("process-test-" + std::to_string(platform::current_process_id()));
  std::filesystem::create_directories(directory);
  auto [log, log_error] = platform::create_binary_file(directory / "run.log");
  ASSERT_NE(log, nullptr) << platform::describe(log_error);
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open((directory / "spool.db").c_str(), &database), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(database, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto [holder, holder_error] = platform::Child::spawn(shell("cat >/dev/null"));
  ASSERT_TRUE(holder) << platform::describe(holder_error);

  EXPECT_EQ(descriptors_of_a_child(), expected);

  holder->wait_with_output();
  sqlite3_close(database);
  std::fclose(log);
  std::filesystem::remove_all(directory);
}

// Assigning over a Child waits for the child it held, as its destructor does: the caller never
// outlives a child it started.
TEST(ChildProcess, AssigningOverAChildWaitsForIt) {
  const auto marker = std::filesystem::temp_directory_path() /
                      ("process-test-marker-" + std::to_string(platform::current_process_id()));
  std::filesystem::remove(marker);
  platform::Command writes_marker_late = shell("cat >/dev/null; sleep 0.3; : > \"$0\"");
  writes_marker_late.args.push_back(marker.string());
  auto [first, first_error] = platform::Child::spawn(writes_marker_late);
  ASSERT_TRUE(first) << platform::describe(first_error);
  auto [second, second_error] = platform::Child::spawn(shell("exit 0"));
  ASSERT_TRUE(second) << platform::describe(second_error);
  *first = std::move(*second);
  EXPECT_TRUE(std::filesystem::exists(marker));
  first->wait_with_output();
  std::filesystem::remove(marker);
}

TEST(ChildProcess, MissingProgramIsASpawnError) {
  platform::Command command;
  command.program = "/nonexistent/directory/zel";
  auto [child, spawn_error] = platform::Child::spawn(command);
  EXPECT_FALSE(child.has_value());
  EXPECT_EQ(spawn_error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform::describe(spawn_error), "No such file or directory (code 2)");
}

TEST(ChildProcess, EnvironmentEntriesApplyToTheChildAlone) {
  const char* parent_home = std::getenv("HOME");
  const std::string parent_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(std::getenv("HOOK_CHAIN_ONLY_IN_CHILD"), nullptr);

  platform::Command command =
      shell(R"(printf '%s|%s|%s|' "$HOME" "$HOOK_CHAIN_ONLY_IN_CHILD" "$PATH"; env | grep -c '^HOME=')");
  command.env = {{"HOME", "/sandbox/home"}, {"HOOK_CHAIN_ONLY_IN_CHILD", "set"}};
  platform::ChildOutput output = run(command);

  EXPECT_EQ(output.stdout_bytes, "/sandbox/home|set|" + parent_path + "|1\n");
  EXPECT_EQ(std::getenv("HOOK_CHAIN_ONLY_IN_CHILD"), nullptr);
  EXPECT_EQ(std::getenv("HOME"), parent_home);
}

TEST(ChildProcess, ANameGivenTwiceTakesItsLastValue) {
  platform::Command command = shell(R"(printf '%s|' "$HOME"; env | grep -c '^HOME=')");
  command.env = {{"HOME", "/first"}, {"HOME", "/second"}};
  EXPECT_EQ(run(command).stdout_bytes, "/second|1\n");
}

TEST(ChildProcess, InheritAndNullModes) {
  platform::Command command = shell("cat; printf done");
  command.stdin_mode = platform::StreamMode::Null;
  command.stderr_mode = platform::StreamMode::Inherit;
  auto [child, spawn_error] = platform::Child::spawn(command);
  ASSERT_FALSE(spawn_error);
  EXPECT_FALSE(child->has_stdin());
  auto [output, wait_error] = child->wait_with_output();
  EXPECT_FALSE(wait_error);
  EXPECT_EQ(output.stdout_bytes, "done");
}

// A child started by another thread while our stdin pipe is open must not inherit its write end:
// otherwise `cat` here would never see end of input while the other child lives, and this test
// would hang instead of finishing.
TEST(ChildProcess, ConcurrentSpawnsDoNotLeakPipeEnds) {
  auto [reader, spawn_error] = platform::Child::spawn(shell("cat; printf end"));
  ASSERT_FALSE(spawn_error);

  std::promise<void> holder_started;
  std::promise<void> reader_finished;
  std::thread holder_thread([&] {
    // Lives until it is told to stop on its own stdin, which only happens after the reader ended.
    auto [holder, holder_error] = platform::Child::spawn(shell("read line; printf 'holder:%s' \"$line\""));
    holder_started.set_value();
    ASSERT_FALSE(holder_error);
    reader_finished.get_future().wait();
    auto [output, wait_error] = holder->wait_with_output("released\n");
    EXPECT_FALSE(wait_error);
    EXPECT_EQ(output.stdout_bytes, "holder:released");
  });

  holder_started.get_future().wait();
  auto [output, wait_error] = reader->wait_with_output("data|");
  reader_finished.set_value();
  holder_thread.join();

  EXPECT_FALSE(wait_error);
  EXPECT_EQ(output.stdout_bytes, "data|end");
}

TEST(ChildProcess, DescribeStripsTrailingWhiteSpaceAndAddsTheCode) {
  EXPECT_EQ(platform::describe(std::make_error_code(std::errc::broken_pipe)), "Broken pipe (code 32)");
}

}  // namespace
#endif  // _WIN32
