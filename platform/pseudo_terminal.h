// A program run on a pseudo-terminal of its own, for driving an interactive program as a person at
// a terminal would: keys written to it, everything it draws read back. POSIX only; on Windows
// starting one reports that it is not supported.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/process.h"

namespace platform {

class TerminalChild {
 public:
  TerminalChild(TerminalChild&&) noexcept;
  TerminalChild& operator=(TerminalChild&&) noexcept;
  // Ends the child's session (every process on the terminal) and reaps the child.
  ~TerminalChild();

  // Starts `command` (its program, arguments and environment; its stream modes are ignored) as
  // the leader of a new session whose controlling terminal is a new pseudo-terminal of
  // `columns` x `rows`. A thread drains what the program draws, so it never blocks on output.
  static std::pair<std::optional<TerminalChild>, std::error_code> spawn(const Command& command, int columns, int rows);

  // Types `keys` at the terminal.
  std::error_code type(std::string_view keys);
  // Everything the program has drawn so far, escape sequences included.
  std::string drawn() const;
  // Waits until the child exits or `deadline` passes; its exit code, or nullopt (killed, or still
  // running at the deadline).
  std::optional<std::int32_t> wait_until(std::chrono::steady_clock::time_point deadline);
  // Ends every process of the child's session at once.
  void end_session();

 private:
  struct State;
  explicit TerminalChild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
