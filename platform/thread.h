// Thread services the runner needs from the operating system beyond what the standard library gives.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform {

// Gives the calling thread an OS-visible name, cut to what the OS allows; a debugging aid only.
void set_current_thread_os_name(std::string_view name);

// The number of processors this process may run on; nullopt when it cannot be determined.
std::optional<std::size_t> available_parallelism();

}  // namespace platform
