/*
 * Implements the platform-neutral side of running a child: a Child waits for its unwaited process
 * before it is destroyed or assigned over, and a wait loop checks limit_reached, blocks no longer
 * than time_to_next_look and hands what it reads to keep_bounded.
 */
#include "platform/process.h"

#include <algorithm>

#include "platform/process_limits.h"

namespace platform {

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    wait_unless_waited();
    state_ = std::move(other.state_);
    waited_ = other.waited_;
  }
  return *this;
}

Child::~Child() { wait_unless_waited(); }

void Child::wait_unless_waited() {
  // A moved-from Child has a null state_, so it waits for nothing.
  if (state_ && !waited_) wait_with_output();
}

std::string describe(const std::error_code& error) {
  std::string text = error.message();
  // Windows messages end in CR LF; a description is always followed by our own text.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text + " (code " + std::to_string(error.value()) + ")";
}

namespace detail {

KillReason limit_reached(const WaitLimits& limits) {
  // A passed deadline wins: stop_requested is then not called.
  if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline) return KillReason::DeadlinePassed;
  if (limits.stop_requested && limits.stop_requested()) return KillReason::StopRequested;
  return KillReason::None;
}

std::optional<std::chrono::milliseconds> time_to_next_look(const WaitLimits& limits) {
  using std::chrono::milliseconds;
  std::optional<milliseconds> wait;
  if (limits.stop_requested) wait = limits.check_interval;
  if (limits.deadline) {
    // Rounded up, since 0.4 ms left cut to 0 would make the caller spin until the deadline.
    auto left = std::chrono::ceil<milliseconds>(*limits.deadline - std::chrono::steady_clock::now());
    wait = std::max(milliseconds(0), wait ? std::min(*wait, left) : left);
  }
  return wait;
}

// With kept_per_stream 10, kept_tail 4 and 8 bytes kept, 9 new bytes split into 2 for `kept` and 7
// for the tail, whose oldest 3 are dropped and counted.
void keep_bounded(std::string& kept, StreamExcess& excess, const char* data, std::size_t size,
                  const WaitLimits& limits) {
  if (kept.size() < limits.kept_per_stream) {
    const std::size_t room = std::min(size, limits.kept_per_stream - kept.size());
    kept.append(data, room);
    data += room;
    size -= room;
  }
  if (size == 0) return;
  excess.tail.append(data, size);
  if (excess.tail.size() > limits.kept_tail) {
    const std::size_t cut = excess.tail.size() - limits.kept_tail;
    excess.dropped += cut;
    excess.tail.erase(0, cut);
  }
}

}  // namespace detail

}  // namespace platform
