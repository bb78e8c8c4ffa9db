/*
 * Runs a command on a new pseudo-terminal and keeps the controlling end, the master, in this
 * process. spawn opens and sizes the terminal, starts the command as leader of a new session, then
 * starts a thread that moves output from the master into a buffer under a lock. Keystrokes go
 * straight to the master from the caller's thread, while drawn copies the buffer. The child is
 * reaped by polling in wait_until, which the destructor also uses after killing the child's
 * process group and before stopping the thread.
 */
#include "platform/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The inherited environment with the command's settings added or replacing, the last one winning.
std::vector<std::string> environment_of(const Command& command) {
  // The map holds the latest value and `order` the place where a name was first seen: inherited
  // A=1, B=2 with a setting A=3 gives A=3, B=2.
  std::map<std::string, std::string> settings;
  std::vector<std::string> order;
  const auto set = [&](const std::string& name, const std::string& value) {
    if (!settings.count(name)) order.push_back(name);
    settings[name] = value;
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) set(text.substr(0, equals), text.substr(equals + 1));
  }
  for (const auto& [name, value] : command.env) set(name, value);
  std::vector<std::string> result;
  for (const auto& name : order) result.push_back(name + "=" + settings[name]);
  return result;
}

// The pointers borrow the strings' own storage, so `texts` must stay alive and unchanged while
// they are in use. The closing null ends the array, as argv and envp require.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Lives on the heap because the reader thread holds its address, which must stay the same when the
// TerminalChild is moved.
struct TerminalChild::State {
  int master = -1;
  pid_t pid = -1;
  // Once the child is reaped the system may reuse its pid, so from then on wait_until no longer
  // waits for it and end_session no longer signals its group.
  bool reaped = false;
  std::optional<std::int32_t> exit_code;
  // Guards `drawn`, which the reader thread appends to while callers copy it.
  mutable std::mutex mutex;
  std::string drawn;
  std::atomic<bool> stop{false};
  std::thread reader;

  void drain() {
    char buffer[8192];
    while (!stop.load()) {
      pollfd ready{master, POLLIN, 0};
      // The 50 ms timeout bounds how long a silent terminal can delay noticing `stop`.
      const int polled = ::poll(&ready, 1, 50);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) continue;
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // EIO: every process has closed the terminal
      std::lock_guard lock(mutex);
      drawn.append(buffer, static_cast<std::size_t>(got));
    }
  }
};

TerminalChild::TerminalChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
TerminalChild::TerminalChild(TerminalChild&&) noexcept = default;
TerminalChild& TerminalChild::operator=(TerminalChild&&) noexcept = default;

// The order matters: the reader polls and reads the master, so it is joined before the descriptor
// closes. The wait for the killed child is capped at five seconds.
TerminalChild::~TerminalChild() {
  if (!state_) return;
  end_session();
  wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  state_->stop = true;
  if (state_->reader.joinable()) state_->reader.join();
  if (state_->master >= 0) ::close(state_->master);
}

std::pair<std::optional<TerminalChild>, std::error_code> TerminalChild::spawn(const Command& command, int columns, int rows) {
  auto state = std::make_unique<State>();
  state->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (state->master < 0) return {std::nullopt, last_error()};
  if (::grantpt(state->master) != 0 || ::unlockpt(state->master) != 0) {
    // Saved first, since close may overwrite errno.
    const auto error = last_error();
    ::close(state->master);
    return {std::nullopt, error};
  }
  char name[128];
  if (::ptsname_r(state->master, name, sizeof name) != 0) {
    const auto error = last_error();
    ::close(state->master);
    return {std::nullopt, error};
  }
  // Set before the child starts, so its first size query already sees these dimensions.
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(state->master, TIOCSWINSZ, &size);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // A new session first, so that opening the terminal makes it the session's controlling one.
  sigset_t all;
  // Ignored signals and the signal mask survive exec; resetting both keeps this process's signal
  // setup from leaking into the program.
  sigfillset(&all);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &empty);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, name, O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> argument_texts = {command.program.string()};
  argument_texts.insert(argument_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> environment_texts = environment_of(command);
  // Taken only after both text vectors are complete, as further growth could move the strings.
  std::vector<char*> arguments = pointers_to(argument_texts);
  std::vector<char*> environment = pointers_to(environment_texts);
  // posix_spawn returns its error number instead of setting errno, and it does not search PATH for
  // the program.
  const int error = ::posix_spawn(&state->pid, command.program.c_str(), &actions, &attributes, arguments.data(),
                                  environment.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    ::close(state->master);
    return {std::nullopt, std::error_code(error, std::generic_category())};
  }
  State* raw = state.get();
  state->reader = std::thread([raw] { raw->drain(); });
  return {std::optional<TerminalChild>(TerminalChild(std::move(state))), std::error_code()};
}

// A write may take only part of the keys, so the rest is retried. After an error, some keys may
// already have been delivered.
std::error_code TerminalChild::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t written = ::write(state_->master, keys.data(), keys.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::string TerminalChild::drawn() const {
  std::lock_guard lock(state_->mutex);
  return state_->drawn;
}

// Checks the child before the clock, so a deadline already past still gets one look. A later call
// returns the stored result without waiting again.
std::optional<std::int32_t> TerminalChild::wait_until(std::chrono::steady_clock::time_point deadline) {
  while (!state_->reaped) {
    int status = 0;
    const pid_t done = ::waitpid(state_->pid, &status, WNOHANG);
    if (done == state_->pid) {
      state_->reaped = true;
      // A child ended by a signal leaves exit_code empty.
      if (WIFEXITED(status)) state_->exit_code = WEXITSTATUS(status);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return state_->exit_code;
}

void TerminalChild::end_session() {
  // The session leader's process group holds what it started on the terminal (a program that made
  // groups of its own for its jobs gets SIGHUP from the terminal's hang-up below).
  if (!state_->reaped) ::kill(-state_->pid, SIGKILL);
  if (state_->master >= 0) {
    ::ioctl(state_->master, TIOCSIG, SIGHUP);
  }
}

}  // namespace platform
