#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/process.h"
#include "platform/process_limits.h"

extern char** environ;

namespace platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns one file descriptor; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a pipe end off 0..2, so that the dup2 of one standard stream in the child cannot
// overwrite the source of another when this process runs with a standard stream closed.
std::error_code lift_above_standard_streams(Fd& fd) {
  if (fd.get() > 2) return {};
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return last_error();
  fd = Fd(lifted);
  return {};
}

// Close-on-exec on both ends, so a child started at the same moment from another thread never
// inherits our ends (it would hold our stdin open and our child would never see end of input).
std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return last_error();
  read_end = Fd(ends[0]);
  write_end = Fd(ends[1]);
  if (auto error = lift_above_standard_streams(read_end)) return error;
  return lift_above_standard_streams(write_end);
}

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view name = variable_name(*entry);
    bool replaced = false;
    for (const auto& [override_name, value] : command.env) replaced = replaced || override_name == name;
    if (!replaced) entries.emplace_back(*entry);
  }
  // A name given twice takes its last value, as if the overrides were applied one after another.
  for (std::size_t i = 0; i < command.env.size(); ++i) {
    const auto& [name, value] = command.env[i];
    bool overridden_later = false;
    for (std::size_t j = i + 1; j < command.env.size(); ++j) overridden_later = overridden_later || command.env[j].first == name;
    if (!overridden_later) entries.push_back(name + "=" + value);
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Ignored signals survive exec (an ignored SIGCHLD would even make the child's own waits fail),
// and so does the calling thread's signal mask: the child gets the defaults and an empty mask.
int reset_child_signals(SpawnAttributes& attributes) {
  sigset_t all;
  sigfillset(&all);
  sigset_t empty;
  sigemptyset(&empty);
  if (int error = ::posix_spawnattr_setsigdefault(attributes.get(), &all)) return error;
  if (int error = ::posix_spawnattr_setsigmask(attributes.get(), &empty)) return error;
  return ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Parent's end of one standard stream, and what the child gets in its place.
struct StreamSetup {
  Fd parent_end;
  Fd child_end;
};

std::error_code prepare_stream(StreamMode mode, int target, SpawnActions& actions, StreamSetup& setup) {
  switch (mode) {
    case StreamMode::Inherit:
      return {};
    case StreamMode::Null: {
      int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      if (int error = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0))
        return {error, std::generic_category()};
      return {};
    }
    case StreamMode::Pipe: {
      auto error = target == STDIN_FILENO ? make_pipe(setup.child_end, setup.parent_end)
                                          : make_pipe(setup.parent_end, setup.child_end);
      if (error) return error;
      // dup2 onto 0..2 clears close-on-exec on the child's copy only.
      if (int spawn_error = ::posix_spawn_file_actions_adddup2(actions.get(), setup.child_end.get(), target))
        return {spawn_error, std::generic_category()};
      return {};
    }
  }
  return {EINVAL, std::generic_category()};
}

// Blocks SIGPIPE in this thread for the lifetime of the guard and swallows one it raised, so a
// write to a pipe whose reader is gone reports EPIPE even where the process never ignored SIGPIPE.
class BrokenPipeGuard {
 public:
  BrokenPipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_mask_);
  }
  ~BrokenPipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec no_wait{};
      while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;
  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t previous_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

std::optional<std::int32_t> exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::int32_t>(WEXITSTATUS(status));
  return std::nullopt;
}

constexpr std::size_t chunk_size = 65536;

std::error_code make_nonblocking(const Fd& fd) {
  if (!fd) return {};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return {};
}

// Reads what `pipe` holds right now, up to its end; leaves `pipe` open.
void drain_available(const Fd& pipe, std::string& sink) {
  if (!pipe || make_nonblocking(pipe)) return;
  std::array<char, chunk_size> buffer;
  for (;;) {
    ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
    if (got > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

using detail::limit_reached;

// How long one poll may block: until the next look at the limits, or for good without any.
int poll_timeout_ms(const WaitLimits& limits) {
  auto wait = detail::time_to_next_look(limits);
  if (!wait) return -1;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait->count(), std::numeric_limits<int>::max()));
}

// The child's three pipes, as the wait sees them: each closes (resets) when its work is done.
struct Pipes {
  Fd& input;
  Fd& output;
  Fd& error;
};

// Writes what the child can take of `input` now; closes the pipe once all is written or on an error.
void feed(Fd& pipe, std::string_view& input, ChildOutput& output, BrokenPipeGuard& guard) {
  ssize_t written = ::write(pipe.get(), input.data(), std::min(input.size(), chunk_size));
  if (written >= 0) {
    input.remove_prefix(static_cast<std::size_t>(written));
  } else if (errno != EINTR && errno != EAGAIN) {
    if (errno == EPIPE) guard.note_broken_pipe();
    output.input_error = last_error();
    input = {};
  }
  if (input.empty()) pipe.reset();
}

// Reads one chunk of what the child wrote; closes the pipe at its end or on an error.
std::error_code collect(Fd& pipe, std::string& sink) {
  std::array<char, chunk_size> buffer;
  ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
  if (got > 0) {
    sink.append(buffer.data(), static_cast<std::size_t>(got));
    return {};
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return {};
  std::error_code error = got < 0 ? last_error() : std::error_code();
  pipe.reset();
  return error;
}

// Feeds the input while draining both outputs in one poll loop, so that a child which writes a
// lot before it reads never waits on us while we wait on it. Returns on the end of all three
// pipes, on a limit (noted in `output.killed`) or on a poll failure.
std::error_code exchange_until_closed(Pipes pipes, std::string_view input, const WaitLimits& limits,
                                      ChildOutput& output, BrokenPipeGuard& guard) {
  for (auto* fd : {&pipes.input, &pipes.output, &pipes.error}) {
    if (auto error = make_nonblocking(*fd)) return error;
  }
  std::error_code first_error;
  while (pipes.input || pipes.output || pipes.error) {
    output.killed = limit_reached(limits);
    if (output.killed != KillReason::None) break;
    std::array<pollfd, 3> polled{pollfd{pipes.input.get(), POLLOUT, 0}, pollfd{pipes.output.get(), POLLIN, 0},
                                 pollfd{pipes.error.get(), POLLIN, 0}};  // poll skips a negative fd
    if (::poll(polled.data(), polled.size(), poll_timeout_ms(limits)) < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (polled[0].revents != 0 && pipes.input) feed(pipes.input, input, output, guard);
    if (polled[1].revents != 0 && pipes.output) {
      auto error = collect(pipes.output, output.stdout_bytes);
      if (!first_error) first_error = error;
    }
    if (polled[2].revents != 0 && pipes.error) {
      auto error = collect(pipes.error, output.stderr_bytes);
      if (!first_error) first_error = error;
    }
  }
  return first_error;
}

void pause_for(int milliseconds) {
  timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// Waits for the child's exit, looking at the limits between short pauses, and kills it once one
// is reached (or already was: `killed`). The pid is ours until reaped, so it cannot name another
// process when the kill is sent.
std::pair<int, std::error_code> reap(pid_t pid, const WaitLimits& limits, KillReason& killed) {
  const bool limited = limits.deadline || limits.stop_requested;
  bool kill_sent = false;
  for (;;) {
    if (killed == KillReason::None && limited) killed = limit_reached(limits);
    if (killed != KillReason::None && !kill_sent) kill_sent = ::kill(pid, SIGKILL) == 0;
    const bool may_block = !limited || kill_sent;
    int status = 0;
    pid_t reaped = ::waitpid(pid, &status, may_block ? 0 : WNOHANG);
    if (reaped == pid) return {status, {}};
    if (reaped < 0 && errno != EINTR) return {0, last_error()};
    // Without a way to wait on a pid with a timeout, look again after a short pause.
    if (reaped == 0) pause_for(std::min(poll_timeout_ms(limits), static_cast<int>(limits.check_interval.count())));
  }
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  Fd stdin_pipe;
  Fd stdout_pipe;
  Fd stderr_pipe;
  bool waited = false;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->waited) wait_with_output();
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_ && !state_->waited) wait_with_output();
}

std::pair<std::optional<Child>, std::error_code> Child::spawn(const Command& command) {
  SpawnActions actions;
  SpawnAttributes attributes;
  using Result = std::pair<std::optional<Child>, std::error_code>;
  auto failed = [](std::error_code error) { return Result(std::nullopt, error); };
  if (int error = reset_child_signals(attributes)) return failed({error, std::generic_category()});

  std::array<StreamSetup, 3> streams;
  const std::array<StreamMode, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (auto error = prepare_stream(modes[target], target, actions, streams[target])) return failed(error);
  }

  std::string program = command.program.string();
  std::vector<std::string> argument_texts{program};
  argument_texts.insert(argument_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> environment_texts = child_environment(command);
  std::vector<char*> arguments = pointers_to(argument_texts);
  std::vector<char*> environment = pointers_to(environment_texts);

  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), arguments.data(),
                            environment.data());
  if (error != 0) return failed({error, std::generic_category()});

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->stdin_pipe = std::move(streams[0].parent_end);
  state->stdout_pipe = std::move(streams[1].parent_end);
  state->stderr_pipe = std::move(streams[2].parent_end);
  // The child ends close here as `streams` goes out of scope: only the child holds them now.
  return Result(Child(std::move(state)), std::error_code());
}

bool Child::has_stdin() const { return state_ && static_cast<bool>(state_->stdin_pipe); }

std::pair<ChildOutput, std::error_code> Child::wait_with_output(std::string_view input, const WaitLimits& limits) {
  ChildOutput output;
  if (!state_ || state_->waited) return {std::move(output), std::make_error_code(std::errc::no_child_process)};
  if (!input.empty() && !state_->stdin_pipe) output.input_error = std::make_error_code(std::errc::bad_file_descriptor);
  if (input.empty()) state_->stdin_pipe.reset();

  std::error_code first_error;
  {
    BrokenPipeGuard guard;
    first_error = exchange_until_closed(Pipes{state_->stdin_pipe, state_->stdout_pipe, state_->stderr_pipe}, input,
                                        limits, output, guard);
  }
  state_->stdin_pipe.reset();
  auto [status, reap_error] = reap(state_->pid, limits, output.killed);
  state_->waited = true;
  // What a killed child wrote before it died is still in the pipes: it is part of what it printed.
  drain_available(state_->stdout_pipe, output.stdout_bytes);
  drain_available(state_->stderr_pipe, output.stderr_bytes);
  state_->stdout_pipe.reset();
  state_->stderr_pipe.reset();
  if (reap_error) return {std::move(output), first_error ? first_error : reap_error};
  output.exit_code = exit_code_of(status);
  return {std::move(output), first_error};
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

void restore_default_child_signal() {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace platform
