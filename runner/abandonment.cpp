/*
 * Keeps a per-thread abandon flag that a test polls, and carries it onto helper threads so that
 * work beside a test sees the same stop.
 */
#include "runner/abandonment.h"

#include <utility>

namespace runner {
namespace {

thread_local AbandonFlag current_flag;

}  // namespace

bool current_test_abandoned() noexcept {
  return current_flag && current_flag->load(std::memory_order_acquire);
}

AbandonFlagScope::AbandonFlagScope(AbandonFlag flag) noexcept : previous_(std::exchange(current_flag, std::move(flag))) {}

AbandonFlagScope::~AbandonFlagScope() { current_flag = std::move(previous_); }

// The flag is captured on the creating thread, because the new thread's own current_flag starts
// empty.
WorkBesideTest::WorkBesideTest(std::function<void()> work)
    : thread_([this, flag = current_flag, work = std::move(work)] {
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
