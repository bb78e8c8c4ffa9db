// A program on a pseudo-terminal of its own: it has a controlling terminal, reads what is typed,
// and is ended with its whole session.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/pseudo_terminal.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
TEST(PseudoTerminal, IsNotOfferedOnWindows) {
  platform::Command command;
  command.program = "cmd.exe";
  EXPECT_EQ(platform::TerminalChild::spawn(command, 80, 24).second, std::make_error_code(std::errc::not_supported));
}
#else
bool wait_for_text(const platform::TerminalChild& terminal, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (terminal.drawn().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(PseudoTerminal, TheProgramReadsWhatIsTypedOnItsOwnControllingTerminal) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "stty size; test -t 0 && echo on-a-terminal; read line; echo \"got:$line\"; exit 7"};
  auto [terminal, error] = platform::TerminalChild::spawn(command, 132, 40);
  ASSERT_TRUE(terminal) << error.message();
  ASSERT_TRUE(wait_for_text(*terminal, "on-a-terminal")) << terminal->drawn();
  EXPECT_NE(terminal->drawn().find("40 132"), std::string::npos) << terminal->drawn();
  ASSERT_FALSE(terminal->type("typed words\r"));
  EXPECT_TRUE(wait_for_text(*terminal, "got:typed words")) << terminal->drawn();
  EXPECT_EQ(terminal->wait_until(std::chrono::steady_clock::now() + 20s), 7);
}

TEST(PseudoTerminal, EndingTheSessionEndsWhatTheProgramStarted) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "sleep 300 & echo \"started $! .\"; wait"};
  auto [terminal, error] = platform::TerminalChild::spawn(command, 80, 24);
  ASSERT_TRUE(terminal) << error.message();
  ASSERT_TRUE(wait_for_text(*terminal, " .")) << terminal->drawn();
  const std::string drawn = terminal->drawn();
  const std::size_t at = drawn.find("started ");
  ASSERT_NE(at, std::string::npos) << drawn;
  const pid_t sleeper = static_cast<pid_t>(std::stol(drawn.substr(at + 8)));
  terminal->end_session();
  // Killed, not exited: no exit code, and it is reaped well before the sleep would end.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(terminal->wait_until(before + 20s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  // The program's own child is gone too (reaped by whoever inherited it).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::kill(sleeper, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(sleeper, 0), 0) << "the background sleep " << sleeper << " still runs";
}
#endif

}  // namespace
