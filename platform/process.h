// Child processes with piped standard streams: the one place that knows how a platform starts,
// feeds, drains and waits for a program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

enum class StreamMode { Pipe, Inherit, Null };

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // not including the program itself
  // Added to, or replacing, the inherited environment of this child alone, in this order: a name
  // given twice takes its last value. On Windows names compare case-insensitively.
  std::vector<std::pair<std::string, std::string>> env;
  StreamMode stdin_mode = StreamMode::Pipe;
  StreamMode stdout_mode = StreamMode::Pipe;
  StreamMode stderr_mode = StreamMode::Pipe;
};

struct ChildOutput {
  // The exit code read as signed 32-bit; nullopt when the child ended without one (killed by a signal).
  std::optional<std::int32_t> exit_code;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // a child never waited for is waited for here, never killed

  // Starts the program; only the child's own pipe ends are inherited by it.
  static std::pair<std::optional<Child>, std::error_code> spawn(const Command& command);

  bool has_stdin() const;
  // Writes all bytes to the child's standard input (EPIPE comes back as an error, never a signal).
  std::error_code write_stdin(std::string_view bytes);
  // Closes standard input, drains standard output and error together until both end, then waits.
  std::pair<ChildOutput, std::error_code> wait_with_output();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Text for an error: its message without trailing white space, then the numeric code.
std::string describe(const std::error_code& error);

// Process id of this process.
std::uint64_t current_process_id();

// Makes writes to closed pipes return EPIPE instead of ending the process; call once at entry.
void ignore_broken_pipe_signal();

}  // namespace platform
