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

}  // namespace runner
