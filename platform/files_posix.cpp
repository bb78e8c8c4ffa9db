#include "platform/files.h"

#include <cerrno>

namespace platform {

std::pair<std::FILE*, std::error_code> create_binary_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return {nullptr, std::error_code(errno, std::generic_category())};
  return {file, {}};
}

}  // namespace platform
