#include "platform/files.h"

#include <cerrno>
#include <cstdio>

namespace platform {

std::pair<std::FILE*, std::error_code> create_binary_file(const std::filesystem::path& path) {
  // The narrow fopen would pass the path through the ANSI code page and lose other characters.
  std::FILE* file = _wfopen(path.c_str(), L"wb");
  if (file == nullptr) return {nullptr, std::error_code(errno, std::generic_category())};
  return {file, {}};
}

}  // namespace platform
