// How long this process has run: the operating system keeps its start, so a bound on a whole run
// needs no clock of the program's own.
#pragma once

#include <chrono>
#include <optional>

namespace platform {

// The time since the operating system started this process, on a clock that goes on through a
// suspend; nullopt when the system does not say.
std::optional<std::chrono::milliseconds> process_age();

}  // namespace platform
