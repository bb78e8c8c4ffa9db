#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>

#include <string>

namespace platform {

void set_current_thread_os_name(std::string_view name) {
  // Linux keeps 15 bytes plus the terminator and refuses longer names outright.
  constexpr std::size_t os_name_limit = 15;
  std::string cut(name.substr(0, os_name_limit));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::optional<std::size_t> available_parallelism() {
  // The affinity mask, not the online CPU count, is what this process may actually use.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

}  // namespace platform
