#include "platform/file_lock.h"
#include "platform/directories.h"

#include <windows.h>

namespace platform {

namespace {

const std::intptr_t no_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != no_handle) CloseHandle(handle_of(handle_));  // closing releases the lock
}

std::pair<std::optional<FileLock>, std::error_code> FileLock::try_lock(const std::filesystem::path& path) {
  // Opening the reparse point itself: a link in the lock's place is never followed.
  const HANDLE handle = CreateFileW(native_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return {std::nullopt, std::error_code(static_cast<int>(GetLastError()), std::system_category())};
  }
  FileLock lock(reinterpret_cast<std::intptr_t>(handle));
  // Byte-range locks are released by the system when the process ends, however it ends.
  OVERLAPPED whole_file{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole_file)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return {std::nullopt, std::error_code()};
    return {std::nullopt, std::error_code(static_cast<int>(error), std::system_category())};
  }
  return {std::move(lock), std::error_code()};
}

std::pair<std::optional<FileLock>, std::error_code> FileLock::try_lock_directory(const std::filesystem::path& directory,
                                                                                 const std::filesystem::path& stand_in) {
  // A byte-range lock needs a file: a directory handle cannot carry one.
  return try_lock(directory / stand_in);
}

}  // namespace platform
