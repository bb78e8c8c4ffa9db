// Opening files by path where the path's own encoding (UTF-16 on Windows) must reach the OS intact.
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace platform {

// Creates or truncates `path` for binary writing; the error when it cannot be opened.
std::pair<std::FILE*, std::error_code> create_binary_file(const std::filesystem::path& path);

}  // namespace platform
