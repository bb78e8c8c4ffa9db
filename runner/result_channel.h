// The path of finished tests from the test threads to the dispatcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include "runner/records.h"

namespace runner {

// Many test threads send, the dispatcher alone receives; unbounded, so a sender never waits.
class ResultChannel {
 public:
  // Room for one result, taken before the test starts: the dispatcher waits for exactly one result
  // per test, so sending it must not fail for want of memory once the test has run.
  using Slot = std::list<FinishedTest>;
  static Slot reserve() { return Slot(1); }

  // Moves the slot's room into the queue, leaving `slot` empty.
  void send(Slot& slot, FinishedTest finished) noexcept {
    slot.front() = std::move(finished);
    {
      std::lock_guard lock(mutex_);
      queue_.splice(queue_.end(), slot);
    }
    ready_.notify_one();
  }

  FinishedTest receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    return pop();
  }

  // Waits until a result arrives or `deadline` passes, whichever is first.
  std::optional<FinishedTest> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return std::nullopt;
    return pop();
  }

 private:
  FinishedTest pop() {
    FinishedTest finished = std::move(queue_.front());
    queue_.pop_front();
    return finished;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  Slot queue_;
};

}  // namespace runner
