#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

constexpr std::intptr_t no_handle = -1;

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != no_handle) close(static_cast<int>(handle_));  // closing releases the lock
}

namespace {

// Takes the flock of an open descriptor, which the lock then owns.
std::pair<std::optional<FileLock>, std::error_code> flock_descriptor(int fd, FileLock lock) {
  // flock belongs to the open file description, so it is exclusive between processes and dies
  // with the last descriptor: a killed holder releases it.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return {std::nullopt, std::error_code()};
    return {std::nullopt, std::error_code(errno, std::generic_category())};
  }
  return {std::move(lock), std::error_code()};
}

}  // namespace

std::pair<std::optional<FileLock>, std::error_code> FileLock::try_lock(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {std::nullopt, std::error_code(errno, std::generic_category())};
  return flock_descriptor(fd, FileLock(fd));
}

std::pair<std::optional<FileLock>, std::error_code> FileLock::try_lock_directory(const std::filesystem::path& directory,
                                                                                 const std::filesystem::path&) {
  // Read access is all flock needs, so neither a foreign file nor a damaged entry can stand in the way.
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {std::nullopt, std::error_code(errno, std::generic_category())};
  return flock_descriptor(fd, FileLock(fd));
}

}  // namespace platform
