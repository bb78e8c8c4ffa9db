#include "runner/abandonment.h"

#include <utility>

namespace runner {
namespace {

// The innermost scope's flag, held by that scope: a plain pointer, since a thread_local with a
// destructor costs every test thread a registration at start and a call at exit.
thread_local const AbandonFlag* current_flag = nullptr;

AbandonFlag copy_of_current_flag() { return current_flag != nullptr ? *current_flag : AbandonFlag(); }

}  // namespace

bool current_test_abandoned() noexcept {
  return current_flag != nullptr && *current_flag && (*current_flag)->load(std::memory_order_acquire);
}

AbandonFlagScope::AbandonFlagScope(AbandonFlag flag) noexcept
    : flag_(std::move(flag)), previous_(std::exchange(current_flag, &flag_)) {}

AbandonFlagScope::~AbandonFlagScope() { current_flag = previous_; }

WorkBesideTest::WorkBesideTest(std::function<void()> work)
    : thread_([this, flag = copy_of_current_flag(), work = std::move(work)] {
        AbandonFlagScope scope(flag);
        try {
          work();
        } catch (...) {
          failure_ = std::current_exception();
        }
      }) {}

WorkBesideTest::~WorkBesideTest() {
  if (thread_.joinable()) thread_.join();
}

void WorkBesideTest::join() {
  if (thread_.joinable()) thread_.join();
  // Read only after the join, which makes the worker's write visible; the exchange keeps a second
  // join from rethrowing.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace runner
