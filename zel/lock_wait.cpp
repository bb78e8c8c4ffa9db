/*
 * Turns a bound counted from process start into a deadline.
 */
#include "zel/lock_wait.h"

#include <algorithm>

#include "platform/process_age.h"

namespace zel {

std::chrono::steady_clock::time_point lock_wait_deadline(std::chrono::milliseconds bound) {
  const auto age = platform::process_age().value_or(std::chrono::milliseconds(0));
  // At age 700 ms a bound of 500 ms gives now.
  return std::chrono::steady_clock::now() + std::max(bound - age, std::chrono::milliseconds(0));
}

}  // namespace zel
