#include "platform/process_age.h"

#include <windows.h>

namespace platform {

namespace {

long long hundred_nanoseconds(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<long long>(value.QuadPart);
}

}  // namespace

// Windows keeps a process's creation time in system time, which the current system time is read against.
std::optional<std::chrono::milliseconds> process_age() {
  FILETIME created, exited, kernel, user, now;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  GetSystemTimeAsFileTime(&now);
  const long long age = hundred_nanoseconds(now) - hundred_nanoseconds(created);
  return std::chrono::milliseconds(age > 0 ? age / 10000 : 0);
}

}  // namespace platform
