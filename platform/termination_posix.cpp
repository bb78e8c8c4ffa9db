#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "platform/termination.h"

namespace platform {

namespace {

void start_watching() {
  sigset_t watched;
  sigemptyset(&watched);
  for (int signal_number : std::array{SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current{};
    // A blocked signal is delivered even where it was ignored: respect the parent's choice (nohup).
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&watched, signal_number);
  }
  ::pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  pthread_t watcher;
  auto* set = new sigset_t(watched);
  auto watch = [](void* argument) -> void* {
    const sigset_t signals = *static_cast<sigset_t*>(argument);
    delete static_cast<sigset_t*>(argument);
    int received = 0;
    while (::sigwait(&signals, &received) != 0) {
    }
    detail::run_termination_cleanups();
    // Die of the same signal, so that the parent sees the real cause.
    ::signal(received, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, received);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(received);
    ::_exit(128 + received);
  };
  if (::pthread_create(&watcher, nullptr, watch, set) != 0) {
    delete set;
    ::pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);  // no watcher: the signals act as before
    return;
  }
  ::pthread_detach(watcher);
}

}  // namespace

void watch_termination_signals() {
  static std::once_flag started;
  std::call_once(started, start_watching);
}

void end_abruptly() {
  std::raise(SIGKILL);
  std::abort();  // not reached: SIGKILL cannot be caught
}

}  // namespace platform
