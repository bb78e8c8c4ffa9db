#include "zel/drain_lock.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "zel/file_ops.h"
#include "zel/lock_wait.h"

namespace zel {
namespace {

// The one hook-check of an agent that is draining holds a lock on the perch directory itself,
// which no entry in the perch (a directory, a link, another user's file) can keep it from taking;
// the system releases it when that run ends in any way, so a killed run never strands its
// messages. Where a directory cannot be locked (Windows), this file in the perch is locked instead.
constexpr std::string_view drain_lock_name = ".drain-lock";
}  // namespace

// A second hook-check of the same agent waits for the first one's host to read its output, while
// the run's waits stay within their bound.
std::optional<platform::FileLock> wait_for_drain_lock(const std::filesystem::path& perch) {
  const auto give_up = lock_wait_deadline(run_lock_wait_bound);
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    auto [lock, error] = platform::FileLock::try_lock_directory(perch, drain_lock_name);
    if (lock) return std::move(lock);
    if (error) {
      report("cannot take the drain lock of " + utf8_from_path(perch) + ": " + error.message() +
             "; the messages stay pending");
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      report("another hook-check of this agent is still handing its messages to its host; the messages stay pending");
      return std::nullopt;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::optional<platform::FileLock> try_drain_lock(const std::filesystem::path& perch) {
  return platform::FileLock::try_lock_directory(perch, drain_lock_name).first;
}

}  // namespace zel
