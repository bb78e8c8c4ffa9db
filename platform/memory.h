// Memory hints the runner gives the operating system; hints only, never a failure.
#pragma once

#include <cstddef>

namespace platform {

// Asks for huge pages behind [start, start + length) where the system offers them on request.
void advise_huge_pages(void* start, std::size_t length);

}  // namespace platform
