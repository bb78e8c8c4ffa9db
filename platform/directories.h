// Paths of any length, and directories walked without following links: the calls that list,
// remove and rename entries by path. On Windows every path passes through native_path, so none
// of them stops at the 260-character limit of plain Windows paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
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

// A directory held open, so that what is done in it stays in it even while another process swaps
// its path (or a directory it was opened from) for a link elsewhere. POSIX: every call is made
// relative to its descriptor. Windows: it is held without delete sharing, which keeps it and the
// directories it was opened from from being renamed or removed while held (a held subdirectory
// keeps the ones above it held), so its path keeps naming it. Entries are named by their bare names.
class HeldDirectory {
 public:
  // Holds the directory at `path`, following links on the way (where it lies is the caller's choice).
  static std::pair<std::optional<HeldDirectory>, std::error_code> open(const std::filesystem::path& path);

  HeldDirectory(HeldDirectory&& other) noexcept;
  HeldDirectory& operator=(HeldDirectory&& other) noexcept;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory();

  // Holds the subdirectory `name`, never through a link: too_many_symbolic_link_levels for a link,
  // not_a_directory for another kind of entry, no_such_file_or_directory when nothing is there.
  std::pair<std::optional<HeldDirectory>, std::error_code> open_subdirectory(const std::filesystem::path& name) const;

  // The names of the entries (neither "." nor ".."), in no particular order.
  std::pair<std::vector<std::filesystem::path>, std::error_code> list() const;

  // Opens the regular file `name` for binary reading, as open_regular_for_reading does.
  std::pair<std::FILE*, std::error_code> open_regular_for_reading(const std::filesystem::path& name) const;

  // Removes the file or link `name` (a link itself, never its target); nothing there is no error.
  std::error_code remove_file(const std::filesystem::path& name) const;

  // Renames the entry `from` to `to` in one step, replacing a file at `to`.
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

  // Where it was opened, for messages.
  const std::filesystem::path& path() const { return path_; }

 private:
  HeldDirectory(std::intptr_t handle, std::filesystem::path path, std::vector<std::intptr_t> above = {})
      : handle_(handle), path_(std::move(path)), above_(std::move(above)) {}
  void close();

  std::intptr_t handle_;  // a descriptor on POSIX, a HANDLE on Windows
  std::filesystem::path path_;
  std::vector<std::intptr_t> above_;  // Windows: the directories it was opened from, held with it
};

}  // namespace platform
