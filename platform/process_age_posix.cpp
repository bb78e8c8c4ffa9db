#include "platform/process_age.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

// Linux gives a process's start in /proc/self/stat (field 22, clock ticks since boot), on the
// clock CLOCK_BOOTTIME reads.
std::optional<std::chrono::milliseconds> process_age() {
  std::FILE* stat = std::fopen("/proc/self/stat", "re");
  if (!stat) return std::nullopt;
  char text[1024];
  const std::size_t length = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  text[length] = '\0';
  // The command name (field 2) is in parentheses and may hold anything, spaces and ')' included.
  const char* after_name = std::strrchr(text, ')');
  if (!after_name) return std::nullopt;
  unsigned long long start_ticks = 0;
  // Fields 3 to 21 are skipped; field 22 is the start.
  if (std::sscanf(after_name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &start_ticks) != 1) {
    return std::nullopt;
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  struct timespec now {};
  if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  const long long start_ms = static_cast<long long>(start_ticks * 1000 / static_cast<unsigned long long>(ticks_per_second));
  return std::chrono::milliseconds(now_ms > start_ms ? now_ms - start_ms : 0);
}

}  // namespace platform
