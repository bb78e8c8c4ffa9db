#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void advise_huge_pages([[maybe_unused]] void* start, [[maybe_unused]] std::size_t length) {
#if defined(MADV_HUGEPAGE)
  // One fault per 2 MiB instead of one per 4 KiB; the range must cover whole huge pages.
  constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(start) + huge_page - 1) & ~(huge_page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(huge_page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace platform
