#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/process.h"
#include "platform/process_limits.h"
#include "platform/termination.h"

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
// A child of its own group leads a new process group, so that ending the group ends what it started.
int set_child_attributes(SpawnAttributes& attributes, bool own_group) {
  sigset_t all;
  sigfillset(&all);
  sigset_t empty;
  sigemptyset(&empty);
  if (int error = ::posix_spawnattr_setsigdefault(attributes.get(), &all)) return error;
  if (int error = ::posix_spawnattr_setsigmask(attributes.get(), &empty)) return error;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    if (int error = ::posix_spawnattr_setpgroup(attributes.get(), 0)) return error;
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  return ::posix_spawnattr_setflags(attributes.get(), flags);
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

// One chunk of a stream's bytes on its way to a sink. On the heap: the wait runs on test threads,
// whose stacks may be as small as the system allows.
using ReadBuffer = std::vector<char>;

std::error_code make_nonblocking(const Fd& fd) {
  if (!fd) return {};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return {};
}

// Where the bytes of one output stream go, within the limits of the wait.
struct Sink {
  std::string& kept;
  StreamExcess& excess;
  const WaitLimits& limits;
  void take(const char* data, std::size_t size) { detail::keep_bounded(kept, excess, data, size, limits); }
};

// Reads what `pipe` holds right now, up to its end; leaves `pipe` open.
void drain_available(const Fd& pipe, Sink sink, ReadBuffer& buffer) {
  if (!pipe || make_nonblocking(pipe)) return;
  for (;;) {
    ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
    if (got > 0) {
      sink.take(buffer.data(), static_cast<std::size_t>(got));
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
std::error_code collect(Fd& pipe, Sink sink, ReadBuffer& buffer) {
  ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
  if (got > 0) {
    sink.take(buffer.data(), static_cast<std::size_t>(got));
    return {};
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return {};
  std::error_code error = got < 0 ? last_error() : std::error_code();
  pipe.reset();
  return error;
}

// A descriptor that becomes readable when the child exits (Linux 5.3 and later); empty elsewhere,
// and the wait then looks at the child every `exit_check_interval` instead.
Fd open_exit_notice(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by default
#else
  (void)pid;
  return Fd();
#endif
}

constexpr int exit_check_interval_ms = 20;

// Whether the child has exited, leaving it unreaped: its pid, and so its group's id, stay ours.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The wait's view of the child's exit while its pipes are open.
struct ExitWatch {
  pid_t pid;
  const Fd& notice;
  std::optional<std::chrono::milliseconds> grace;
  std::optional<std::chrono::steady_clock::time_point> exited_at;

  bool watching() const { return grace.has_value(); }
  void look() {
    if (watching() && !exited_at && has_exited(pid)) exited_at = std::chrono::steady_clock::now();
  }
  bool grace_over() const { return exited_at && std::chrono::steady_clock::now() >= *exited_at + *grace; }
  // How long a poll may block before this watch must look again; -1: for good.
  int timeout_ms() const {
    if (!watching()) return -1;
    if (exited_at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*exited_at + *grace - std::chrono::steady_clock::now());
      return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    return notice ? -1 : exit_check_interval_ms;
  }
};

int earlier_timeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Feeds the input while draining both outputs in one poll loop, so that a child which writes a
// lot before it reads never waits on us while we wait on it. Returns on the end of all three
// pipes, on a limit (noted in `output.killed`), on output still held once the exit's grace is
// over (`output.output_held`) or on a poll failure.
std::error_code exchange_until_closed(Pipes pipes, std::string_view input, const WaitLimits& limits,
                                      ExitWatch& exit_watch, ChildOutput& output, BrokenPipeGuard& guard,
                                      ReadBuffer& buffer) {
  for (auto* fd : {&pipes.input, &pipes.output, &pipes.error}) {
    if (auto error = make_nonblocking(*fd)) return error;
  }
  std::error_code first_error;
  while (pipes.input || pipes.output || pipes.error) {
    // A limit ends only a child still running. One that exited before the limit was looked at (this
    // process may have been stopped past the deadline) is judged by its exit: what is left in its
    // pipes is read after the reaping.
    if (const KillReason reached = limit_reached(limits); reached != KillReason::None) {
      if (!has_exited(exit_watch.pid)) output.killed = reached;
      break;
    }
    exit_watch.look();
    if (exit_watch.exited_at && pipes.input) {
      // Nobody reads the rest: the child the input was for is gone.
      if (!input.empty() && !output.input_error) output.input_error = std::make_error_code(std::errc::broken_pipe);
      pipes.input.reset();
    }
    if (exit_watch.grace_over()) {
      output.output_held = pipes.output || pipes.error;
      break;
    }
    const bool poll_exit = exit_watch.watching() && !exit_watch.exited_at && exit_watch.notice;
    std::array<pollfd, 4> polled{pollfd{pipes.input.get(), POLLOUT, 0}, pollfd{pipes.output.get(), POLLIN, 0},
                                 pollfd{pipes.error.get(), POLLIN, 0},
                                 pollfd{poll_exit ? exit_watch.notice.get() : -1, POLLIN, 0}};  // poll skips a negative fd
    const int timeout = earlier_timeout(poll_timeout_ms(limits), exit_watch.timeout_ms());
    if (::poll(polled.data(), polled.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (polled[0].revents != 0 && pipes.input) feed(pipes.input, input, output, guard);
    if (polled[1].revents != 0 && pipes.output) {
      auto error = collect(pipes.output, Sink{output.stdout_bytes, output.stdout_excess, limits}, buffer);
      if (!first_error) first_error = error;
    }
    if (polled[2].revents != 0 && pipes.error) {
      auto error = collect(pipes.error, Sink{output.stderr_bytes, output.stderr_excess, limits}, buffer);
      if (!first_error) first_error = error;
    }
  }
  return first_error;
}

void pause_for(int milliseconds) {
  timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// Waits until the child has exited, looking at the limits between short pauses, and kills it (with
// its group) once one is reached (or already was: `killed`). A child found exited before the kill
// is judged by its exit: `killed` is cleared. The child stays unreaped, so its pid and group id
// cannot name another process while we look at its group.
std::error_code wait_for_exit(pid_t pid, bool own_group, const WaitLimits& limits, KillReason& killed) {
  const bool limited = limits.deadline || limits.stop_requested;
  bool kill_sent = false;
  for (;;) {
    const bool may_block = !limited || kill_sent;
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (may_block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) {
      if (info.si_pid == pid) {
        if (!kill_sent) killed = KillReason::None;
        return {};
      }
    } else if (errno != EINTR) {
      return last_error();
    }
    if (may_block) continue;
    if (killed == KillReason::None) killed = limit_reached(limits);
    if (killed != KillReason::None) kill_sent = ::kill(own_group ? -pid : pid, SIGKILL) == 0;
    // Without a way to wait on a pid with a timeout, look again after a short pause.
    if (!kill_sent) pause_for(std::min(poll_timeout_ms(limits), static_cast<int>(limits.check_interval.count())));
  }
}

// The members of process group `group` other than `leader` that are still running (zombies are
// over), read from /proc; nullopt where there is no /proc to read.
std::optional<std::size_t> running_group_members(pid_t group, pid_t leader) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  std::size_t running = 0;
  while (const dirent* entry = ::readdir(processes)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == leader) continue;
    const std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
    std::FILE* stat = std::fopen(stat_path.c_str(), "re");
    if (stat == nullptr) continue;  // it ended meanwhile
    char line[512];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    if (!read) continue;
    // "pid (name) state ppid pgrp ...": the name may hold anything, so parse after its last ')'.
    const char* after_name = std::strrchr(line, ')');
    char state = 0;
    long parent = 0, process_group = 0;
    if (after_name == nullptr || std::sscanf(after_name + 1, " %c %ld %ld", &state, &parent, &process_group) != 3) {
      continue;
    }
    if (process_group == group && state != 'Z' && state != 'X') ++running;
  }
  ::closedir(processes);
  return running;
}

// Ends every process still in the child's group and waits (a bounded while) until none runs;
// returns how many ran. Called once the leader is reaped: a group id stays reserved while any
// member lives, so an empty group is the common, cheap answer (ESRCH) and a live one is ours.
std::size_t end_group(pid_t group) {
  if (::kill(-group, 0) != 0) return 0;
  std::optional<std::size_t> running = running_group_members(group, group);
  if (running && *running == 0) return 0;  // only zombies left: they hold nothing
  ::kill(-group, SIGKILL);
  constexpr int settle_ms = 5;
  for (int waited = 0; waited < 5000; waited += settle_ms) {
    auto left = running_group_members(group, group);
    if (!left || *left == 0) break;
    pause_for(settle_ms);
  }
  return running.value_or(1);
}

// Ends the group `group` of a child on the way to a termination, and waits (a bounded while) until
// its leader has exited and no member runs, so that the files it wrote are no longer being written
// when the homes are removed.
void end_group_for_termination(pid_t group) {
  ::kill(-group, SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < give_up) {
    siginfo_t info{};
    const int looked = ::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT);
    const bool leader_gone = (looked == 0 && info.si_pid == group) || (looked != 0 && errno == ECHILD);
    const auto members = running_group_members(group, group);
    if (leader_gone && (!members || *members == 0)) return;
    pause_for(1);
  }
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  bool own_group = false;
  Fd stdin_pipe;
  Fd stdout_pipe;
  Fd stderr_pipe;
  Fd exit_notice;
  // While the group may still run: ends it if the process is told to end.
  std::unique_ptr<TerminationCleanup> group_cleanup;
};

Child::Child(std::unique_ptr<State> state) : state_(state.release()) {}
void Child::StateDeleter::operator()(State* state) const { delete state; }

std::pair<std::optional<Child>, std::error_code> Child::spawn(const Command& command) {
  SpawnActions actions;
  SpawnAttributes attributes;
  using Result = std::pair<std::optional<Child>, std::error_code>;
  auto failed = [](std::error_code error) { return Result(std::nullopt, error); };
  if (int error = set_child_attributes(attributes, command.own_group)) return failed({error, std::generic_category()});

  std::array<StreamSetup, 3> streams;
  const std::array<StreamMode, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (auto error = prepare_stream(modes[target], target, actions, streams[target])) return failed(error);
  }
  // Descriptors this process inherited without close-on-exec stay out of the child too.
  if (int error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)) {
    return failed({error, std::generic_category()});
  }

  std::string program = command.program.string();
  std::vector<std::string> argument_texts{program};
  argument_texts.insert(argument_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> environment_texts = child_environment(command);
  std::vector<char*> arguments = pointers_to(argument_texts);
  std::vector<char*> environment = pointers_to(environment_texts);

  auto state = std::make_unique<State>();
  state->own_group = command.own_group;
  pid_t pid = -1;
  {
    int error = 0;
    auto start = [&] {
      error = ::posix_spawn(&state->pid, program.c_str(), actions.get(), attributes.get(), arguments.data(),
                            environment.data());
    };
    // A group is started and its cleanup registered in one step, so that a signal arriving at any
    // moment either finds it registered or stops it from starting. The watcher reads the group id
    // after the registration's lock, which the start wrote it under.
    auto group = std::make_shared<pid_t>(0);
    std::unique_ptr<TerminationCleanup> cleanup;
    if (command.own_group) {
      cleanup = std::make_unique<TerminationCleanup>(
          CleanupStage::EndProcesses, [group] { if (*group > 0) end_group_for_termination(*group); },
          [&] {
            start();
            if (error == 0) *group = state->pid;
          });
    } else {
      start();
    }
    if (error != 0) return failed({error, std::generic_category()});
    pid = state->pid;
    state->group_cleanup = std::move(cleanup);
  }
  state->exit_notice = open_exit_notice(pid);
  state->stdin_pipe = std::move(streams[0].parent_end);
  state->stdout_pipe = std::move(streams[1].parent_end);
  state->stderr_pipe = std::move(streams[2].parent_end);
  // The child ends close here as `streams` goes out of scope: only the child holds them now.
  return Result(Child(std::move(state)), std::error_code());
}

bool Child::has_stdin() const { return state_ && static_cast<bool>(state_->stdin_pipe); }

std::uint64_t Child::id() const { return state_ ? static_cast<std::uint64_t>(state_->pid) : 0; }

std::pair<ChildOutput, std::error_code> Child::wait_with_output(std::string_view input, const WaitLimits& limits) {
  ChildOutput output;
  if (!state_ || waited_) return {std::move(output), std::make_error_code(std::errc::no_child_process)};
  if (!input.empty() && !state_->stdin_pipe) output.input_error = std::make_error_code(std::errc::bad_file_descriptor);
  if (input.empty()) state_->stdin_pipe.reset();

  ReadBuffer buffer(chunk_size);
  std::error_code first_error;
  {
    BrokenPipeGuard guard;
    ExitWatch exit_watch{state_->pid, state_->exit_notice, limits.output_grace, std::nullopt};
    first_error = exchange_until_closed(Pipes{state_->stdin_pipe, state_->stdout_pipe, state_->stderr_pipe}, input,
                                        limits, exit_watch, output, guard, buffer);
  }
  state_->stdin_pipe.reset();
  std::error_code wait_error = wait_for_exit(state_->pid, state_->own_group, limits, output.killed);
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(state_->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped < 0 && !wait_error) wait_error = last_error();
  if (state_->own_group) {
    const std::size_t ended = end_group(state_->pid);
    if (output.killed == KillReason::None && !output.output_held) output.left_running = ended;
  }
  state_->group_cleanup.reset();
  waited_ = true;
  state_->exit_notice.reset();
  // What a killed child wrote before it died is still in the pipes: it is part of what it printed.
  drain_available(state_->stdout_pipe, Sink{output.stdout_bytes, output.stdout_excess, limits}, buffer);
  drain_available(state_->stderr_pipe, Sink{output.stderr_bytes, output.stderr_excess, limits}, buffer);
  state_->stdout_pipe.reset();
  state_->stderr_pipe.reset();
  if (wait_error) return {std::move(output), first_error ? first_error : wait_error};
  output.exit_code = exit_code_of(status);
  if (WIFSIGNALED(status)) output.end_signal = WTERMSIG(status);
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
