// The tool's few file and standard-stream operations: the one place that knows the platform.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

// Puts standard input in binary mode where the platform has a text mode (Windows).
void use_binary_standard_input();

struct InputBytes {
  std::string bytes;       // at most `keep_limit` bytes
  bool truncated = false;  // more bytes followed and were discarded
};

// Reads standard input to its end, keeping at most `keep_limit` bytes; throws ToolError on a read error.
InputBytes read_standard_input(std::size_t keep_limit);

// Writes all bytes to standard output and flushes; false when either step fails.
bool write_standard_output(std::string_view bytes);

// Writes a diagnostic line ("zel: " + text) to standard error.
void report(std::string_view text);

// A path from UTF-8 text, and back.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);

struct FileRead {
  std::optional<std::string> bytes;  // absent when the file is missing, unreadable or too large
  std::string error;                 // why it is absent; empty when the file does not exist
};

// Reads a whole file of at most `limit` bytes.
FileRead read_file(const std::filesystem::path& file, std::size_t limit);

// Replaces `file` with `bytes` through a uniquely named temporary file and a rename, so readers
// see the old or the new content, never a partial one; throws ToolError on failure.
void write_file_atomically(const std::filesystem::path& file, std::string_view bytes);

// Creates `file` if missing, leaving an existing one as it is; throws ToolError on failure.
void create_marker_file(const std::filesystem::path& file);

// Removes `file` if it exists; throws ToolError when it exists and cannot be removed.
void remove_file_if_present(const std::filesystem::path& file);

}  // namespace zel
