// The wall clock as the tool's records store it.
#pragma once

#include <chrono>
#include <cstdint>

namespace zel {

// Seconds since the Unix epoch.
inline std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zel
