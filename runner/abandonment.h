// How the run gives up on a running test (a fail-fast stop): a flag per test, bound to its thread,
// which the test reads through current_test_abandoned (suite.h).
#pragma once

#include <atomic>
#include <memory>

#include "runner/suite.h"  // current_test_abandoned, the query a test asks

namespace runner {

// One test's flag: set once by the dispatcher, read on the test's own thread.
using AbandonFlag = std::shared_ptr<std::atomic<bool>>;

// Binds `flag` to the calling thread for the scope's lifetime (the runner does this for each test).
class AbandonFlagScope {
 public:
  explicit AbandonFlagScope(AbandonFlag flag) noexcept;
  AbandonFlagScope(const AbandonFlagScope&) = delete;
  AbandonFlagScope& operator=(const AbandonFlagScope&) = delete;
  ~AbandonFlagScope();

 private:
  AbandonFlag flag_;
  const AbandonFlag* previous_;
};

}  // namespace runner
