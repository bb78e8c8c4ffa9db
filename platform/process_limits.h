// How the process layer of each platform looks at a wait's limits; not part of the platform API.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/process.h"

namespace platform::detail {

// The limit the wait has reached now, if any (the stop question is asked here, on the waiting thread).
KillReason limit_reached(const WaitLimits& limits);

// How long the wait may block before it must look at the limits again; nullopt: for good.
std::optional<std::chrono::milliseconds> time_to_next_look(const WaitLimits& limits);

// Appends what a child wrote to the bytes kept of its stream, or past them to `excess`, within the
// bounds of `limits`.
void keep_bounded(std::string& kept, StreamExcess& excess, const char* data, std::size_t size,
                  const WaitLimits& limits);

}  // namespace platform::detail
