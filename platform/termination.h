// Cleaning up when the process is told to end from outside: SIGINT, SIGTERM, SIGHUP and SIGQUIT on POSIX,
// the console's control events on Windows. The registered cleanups run (processes ended first,
// then files removed), and the process then ends as the signal or event would have ended it.
// SIGKILL (and a forced termination on Windows) cannot be caught: nothing is cleaned up after it.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

enum class CleanupStage { EndProcesses, RemoveFiles };

// Starts watching for the termination signals. Call once at entry, before any other thread starts:
// on POSIX the signals are blocked in every thread and taken by one watcher thread. A signal the
// parent had set to be ignored stays ignored.
void watch_termination_signals();

// While it lives, `cleanup` runs if the process is ended from outside. Each cleanup must be quick
// and take no lock; the destructor waits for a cleanup already running. Once the cleanups have
// started, whatever registers one or releases one waits for the end of the process.
class TerminationCleanup {
 public:
  TerminationCleanup(CleanupStage stage, std::function<void()> cleanup);
  // Runs `start` (which makes what `cleanup` undoes: starts a process, creates a directory), then
  // registers `cleanup`, as one step the cleanups cannot fall between: they run either after the
  // registration, or before `start`, which then never runs (the caller waits for the end of the
  // process). So nothing is made once they have started. `start` must be quick and register
  // nothing; what it throws comes out of the constructor, with nothing registered.
  TerminationCleanup(CleanupStage stage, std::function<void()> cleanup, const std::function<void()>& start);
  TerminationCleanup(const TerminationCleanup&) = delete;
  TerminationCleanup& operator=(const TerminationCleanup&) = delete;
  ~TerminationCleanup();

 private:
  std::uint64_t id_;
};

// Ends this process at once, as a death nothing can catch would: by SIGKILL on POSIX; on Windows,
// which has no signal deaths, by abort (its status carries a code anyway).
[[noreturn]] void end_abruptly();

namespace detail {
// Runs every registered cleanup, stage by stage; registrations stay blocked from then on.
void run_termination_cleanups() noexcept;
}  // namespace detail

}  // namespace platform
