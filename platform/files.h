// Opening files by path where the path's own encoding (UTF-16 on Windows) must reach the OS intact.
// Every file opened here stays out of child processes (close-on-exec; on Windows not inheritable).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

// Creates or truncates `path` for binary writing; the error when it cannot be opened.
std::pair<std::FILE*, std::error_code> create_binary_file(const std::filesystem::path& path);

// Creates `path`, which must not exist yet, readable and writable by its owner alone, and writes
// `bytes` to it. An existing file or link at `path` is an error (EEXIST), never written through.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of the file at `path`.
std::pair<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace platform
