#include "platform/memory.h"

namespace platform {

// Large pages on Windows need a privilege that a test run does not have; the hint is dropped.
void advise_huge_pages(void*, std::size_t) {}

}  // namespace platform
