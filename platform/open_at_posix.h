// POSIX only: the state-entry opens, relative to a directory descriptor, for held directories.
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace platform {

// open_regular_for_reading of `path` relative to the directory descriptor `directory` (AT_FDCWD:
// the current directory).
std::pair<std::FILE*, std::error_code> open_regular_for_reading_at(int directory, const std::filesystem::path& path);

}  // namespace platform
