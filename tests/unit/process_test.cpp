// The POSIX process layer: piped children, concurrent draining, exit codes, environment overrides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/process.h"

// The children here are shell scripts; the Windows process layer has tests of its own.
#ifndef _WIN32
namespace {

platform::Command shell(std::string script) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

platform::ChildOutput run(const platform::Command& command, std::string_view input = {}) {
  auto [child, spawn_error] = platform::Child::spawn(command);
  EXPECT_FALSE(spawn_error) << platform::describe(spawn_error);
  if (!child) return {};
  EXPECT_TRUE(child->has_stdin());
  EXPECT_FALSE(child->write_stdin(input));
  auto [output, wait_error] = child->wait_with_output();
  EXPECT_FALSE(wait_error) << platform::describe(wait_error);
  return output;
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

TEST(ChildProcess, WriteToAChildThatExitedWithoutReadingIsAnErrorValue) {
  // More than a pipe holds, so the write cannot finish before the child is gone; SIGPIPE is not
  // ignored in this test process, so a raised signal would end it.
  auto [child, spawn_error] = platform::Child::spawn(shell("exit 4"));
  ASSERT_FALSE(spawn_error);
  std::error_code write_error = child->write_stdin(std::string(4'000'000, 'x'));
  EXPECT_EQ(write_error, std::errc::broken_pipe);
  auto [output, wait_error] = child->wait_with_output();
  EXPECT_FALSE(wait_error);
  EXPECT_EQ(output.exit_code, 4);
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
  EXPECT_FALSE(reader->write_stdin("data|"));

  std::promise<void> holder_started;
  std::promise<void> reader_finished;
  std::thread holder_thread([&] {
    // Lives until it is told to stop on its own stdin, which only happens after the reader ended.
    auto [holder, holder_error] = platform::Child::spawn(shell("read line; printf 'holder:%s' \"$line\""));
    holder_started.set_value();
    ASSERT_FALSE(holder_error);
    reader_finished.get_future().wait();
    EXPECT_FALSE(holder->write_stdin("released\n"));
    auto [output, wait_error] = holder->wait_with_output();
    EXPECT_FALSE(wait_error);
    EXPECT_EQ(output.stdout_bytes, "holder:released");
  });

  holder_started.get_future().wait();
  auto [output, wait_error] = reader->wait_with_output();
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
