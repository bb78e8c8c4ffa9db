// How a running test learns that the run has given up on it (a fail-fast stop): the test should
// end what it started (child processes above all) and return, so that it leaves nothing behind.
#pragma once

#include <atomic>
#include <memory>

namespace runner {

// One test's flag: set once by the dispatcher, read on the test's own thread.
using AbandonFlag = std::shared_ptr<std::atomic<bool>>;

// True once the run has abandoned the test running on the calling thread; false on a thread that
// runs no test.
bool current_test_abandoned() noexcept;

// Binds `flag` to the calling thread for the scope's lifetime (the runner does this for each test).
class AbandonFlagScope {
 public:
  explicit AbandonFlagScope(AbandonFlag flag) noexcept;
  AbandonFlagScope(const AbandonFlagScope&) = delete;
  AbandonFlagScope& operator=(const AbandonFlagScope&) = delete;
  ~AbandonFlagScope();

 private:
  AbandonFlag previous_;
};

}  // namespace runner
