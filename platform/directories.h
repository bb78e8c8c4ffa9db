// Paths of any length, and directories walked without following links: the calls that list,
// remove and rename entries by path. On Windows every path passes through native_path, so none
// of them stops at the 260-character limit of plain Windows paths.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// The form of `path` to hand to the operating system. On Windows: the extended-length form
// ("\\?\C:\...", "\\?\UNC\server\share\...") of the absolute path, normalised first as Windows
// normalises a plain path (separators, "." and "..", the current directory and drive), so that it
// names the same entry without the length limit. Elsewhere: `path` itself.
std::filesystem::path native_path(const std::filesystem::path& path);

// The SQLite VFS that takes native_path's form of a database path as UTF-8; nullptr: the default.
const char* sqlite_vfs_for_native_paths();

// The entries of `directory` (neither "." nor ".."), each as `directory` / name, in no particular
// order. The error says why it could not be listed: no_such_file_or_directory when nothing is
// there, not_a_directory when something else is.
std::pair<std::vector<std::filesystem::path>, std::error_code> list_directory(const std::filesystem::path& directory);

// Removes the file, link or empty directory at `path`; a link is removed itself, never its target.
// Nothing there is no error.
std::error_code remove_entry(const std::filesystem::path& path);

// Renames `from` to `to` in one step, replacing a file at `to`.
std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

struct TreeRemoval {
  std::error_code error;          // the first failure; the removal stops there
  std::filesystem::path failed;   // the entry it failed on
};

// Removes `path` and, when it is a directory (not a link), everything below it; links inside are
// removed themselves, never followed. Nothing there is no error.
TreeRemoval remove_tree(const std::filesystem::path& path);

}  // namespace platform
