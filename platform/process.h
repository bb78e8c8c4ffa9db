// Child processes with piped standard streams: the one place that knows how a platform starts,
// feeds, drains and waits for a program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // Starts the child as a group of its own (POSIX: a process group led by it; Windows: a job
  // object), so that what it starts can be found and ended with it.
  bool own_group = false;
};

// Why a wait killed its child before the child ended on its own.
enum class KillReason { None, DeadlinePassed, StopRequested };

// When a wait gives up on its child and kills it. The default waits for as long as the child runs.
struct WaitLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Asked on the waiting thread about every `check_interval` while the child runs.
  std::function<bool()> stop_requested;
  std::chrono::milliseconds check_interval{25};
  // How long the output may stay open once the child has exited (a process it started holds it);
  // nullopt: until it closes. Past it the child's group is ended.
  std::optional<std::chrono::milliseconds> output_grace;
  // Bytes kept of each output stream from its start; what follows is read, counted and dropped,
  // but for its last `kept_tail` bytes.
  std::size_t kept_per_stream = static_cast<std::size_t>(-1);
  std::size_t kept_tail = 0;
};

// What a stream wrote past the bytes kept of it.
struct StreamExcess {
  std::uint64_t dropped = 0;  // bytes neither kept nor in `tail`
  std::string tail;           // the last bytes the stream wrote, after those dropped
  bool any() const { return dropped > 0 || !tail.empty(); }
};

struct ChildOutput {
  // The exit code read as signed 32-bit; nullopt when the child ended without one of its own (killed
  // by a signal, or by a wait past its limits).
  std::optional<std::int32_t> exit_code;
  std::optional<int> end_signal;  // POSIX: the signal that ended the child, if one did
  std::string stdout_bytes;  // for a killed child: what it had written until then
  std::string stderr_bytes;
  StreamExcess stdout_excess;  // what came past the limit of the wait
  StreamExcess stderr_excess;
  // Why not all of the input reached the child: a broken pipe when it closed its input or exited first.
  std::error_code input_error;
  KillReason killed = KillReason::None;
  // For a child started as its own group: its output was still held open `output_grace` after it
  // exited, and the processes it had started that were still running when it ended (both ended).
  bool output_held = false;
  std::size_t left_running = 0;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // a child never waited for is waited for here, never killed; so is one assigned over

  // Starts the program with default signal dispositions and an empty signal mask; it gets its three
  // standard streams and no other descriptor or handle of this process.
  static std::pair<std::optional<Child>, std::error_code> spawn(const Command& command);

  bool has_stdin() const;
  std::uint64_t id() const;  // the process id
  // Feeds `input` to standard input and closes it, while draining standard output and error
  // together until both end, then reaps the child. Past `limits` the child (with its group) is
  // killed and reaped instead. A child of its own group leaves no member of it running: those
  // still there when it ends are counted and ended before this returns. Input for a child whose
  // standard input is no pipe comes back as `input_error`.
  std::pair<ChildOutput, std::error_code> wait_with_output(std::string_view input = {},
                                                           const WaitLimits& limits = {});

 private:
  struct State;  // each platform's own
  // Deletes a State where its type is complete, in each platform's file, so that what a Child does
  // the same on both (its moves and its end) is written once.
  struct StateDeleter {
    void operator()(State* state) const;
  };
  explicit Child(std::unique_ptr<State> state);
  void wait_unless_waited();

  std::unique_ptr<State, StateDeleter> state_;
  bool waited_ = false;
};

// Text for an error: its message without trailing white space, then the numeric code.
std::string describe(const std::error_code& error);

// Process id of this process.
std::uint64_t current_process_id();

// Makes writes to closed pipes return EPIPE instead of ending the process; call once at entry.
void ignore_broken_pipe_signal();

// Gives child-exit notification its default behaviour back where a parent process had it ignored
// (children are then reaped by nobody but us, so waits find them); call once at entry.
void restore_default_child_signal();

}  // namespace platform
