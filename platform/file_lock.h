// An exclusive advisory lock on a file, held while the object lives and released by the operating
// system when the process ends in any way (a killed holder leaves no stale lock behind).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace platform {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Creates `path` when missing (never through a symbolic link or reparse point) and locks it
  // without waiting: the lock, or nothing with no error when another holder has it, or the error.
  static std::pair<std::optional<FileLock>, std::error_code> try_lock(const std::filesystem::path& path);

  // Locks the directory itself without waiting (POSIX; never through a symbolic link), as try_lock
  // answers: no entry inside it can keep the lock from being taken. Where a directory cannot be
  // locked (Windows) the file `stand_in` inside it is locked instead, as try_lock does.
  static std::pair<std::optional<FileLock>, std::error_code> try_lock_directory(const std::filesystem::path& directory,
                                                                                const std::filesystem::path& stand_in);

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace platform
