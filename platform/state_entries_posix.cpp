#include "platform/state_entries.h"

#include "platform/open_at_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

// Call this before close or any other call that may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The cast comes first so the product is 64-bit even where time_t is narrower: 5 s and 7 ns give
// 5000000007.
std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// A descriptor of a regular file, opened without following a link, and its size when opened.
struct RegularDescriptor {
  int descriptor = -1;
  std::error_code error;
  std::size_t size = 0;
};

// Opens `path` below `directory` with `flags`; anything but a regular file is closed again and
// refused (not_supported), and the descriptor is blocking once it is known to be a file.
RegularDescriptor open_regular_descriptor(int directory, const std::filesystem::path& path, int flags) {
  // O_NONBLOCK: opening a pipe would otherwise wait for its other end.
  // Owner only whatever the umask: the files hold other agents' messages.
  const int descriptor = openat(directory, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    // ELOOP is what O_NOFOLLOW reports for a link; a pipe without a reader gives ENXIO.
    if (errno == ENXIO) return {-1, std::make_error_code(std::errc::not_supported)};
    return {-1, last_error()};
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    const auto error = last_error();
    close(descriptor);
    return {-1, error};
  }
  if (!S_ISREG(status.st_mode)) {
    close(descriptor);
    return {-1, std::make_error_code(std::errc::not_supported)};
  }
  // Blocking again: the non-blocking flag only kept the open from waiting on a pipe. The flags are
  // the ones it was opened with, so asking for them would only cost a system call.
  fcntl(descriptor, F_SETFL, flags);
  return {descriptor, {}, static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 0)};
}

std::pair<std::FILE*, std::error_code> open_no_follow(int directory, const std::filesystem::path& path, int flags,
                                                      const char* mode) {
  const RegularDescriptor opened = open_regular_descriptor(directory, path, flags);
  if (opened.error) return {nullptr, opened.error};
  std::FILE* stream = fdopen(opened.descriptor, mode);
  if (stream == nullptr) {
    const auto error = last_error();
    close(opened.descriptor);
    return {nullptr, error};
  }
  return {stream, {}};
}

}  // namespace

EntryStatus entry_status(const std::filesystem::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    // ENOTDIR counts as missing too: below a regular file `a`, nothing can exist at `a/b`.
    if (errno == ENOENT || errno == ENOTDIR) return EntryStatus{};
    return EntryStatus{EntryKind::other, 0, last_error()};
  }
  // Pipes, sockets and devices match none of the tests and stay `other`.
  EntryKind kind = EntryKind::other;
  if (S_ISLNK(status.st_mode)) kind = EntryKind::link;
  if (S_ISREG(status.st_mode)) kind = EntryKind::regular;
  if (S_ISDIR(status.st_mode)) kind = EntryKind::directory;
  return EntryStatus{kind, nanoseconds(status.st_mtim), {}, static_cast<std::uint64_t>(status.st_size)};
}

bool modified_within(std::int64_t modified, std::chrono::seconds span) {
  struct timespec now {};
  // The clock file times are taken from; unreadable, nothing is vouched for.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  return nanoseconds(now) - modified <= std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
}

std::error_code set_modified(const std::filesystem::path& path, std::int64_t modified) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  // 5000000007 becomes 5 s here and 7 ns below.
  times[1].tv_sec = static_cast<time_t>(modified / 1000000000);
  times[1].tv_nsec = static_cast<long>(modified % 1000000000);
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return {};
}

// The directory descriptor is only borrowed and stays open for the caller.
std::pair<std::FILE*, std::error_code> open_regular_for_reading_at(int directory, const std::filesystem::path& path) {
  return open_no_follow(directory, path, O_RDONLY, "rb");
}

std::pair<std::FILE*, std::error_code> open_regular_for_reading(const std::filesystem::path& path) {
  return open_regular_for_reading_at(AT_FDCWD, path);
}

RegularFileRead read_regular_file(const std::filesystem::path& path, std::size_t most) {
  RegularFileRead result;
  const RegularDescriptor opened = open_regular_descriptor(AT_FDCWD, path, O_RDONLY);
  if (opened.error) {
    result.error = opened.error;
    return result;
  }
  const int descriptor = opened.descriptor;
  // The first read asks for one byte more than the file holds, so a file read whole ends on its
  // short read; one that grew since goes on in pages.
  constexpr std::size_t page = 4096;
  std::size_t ask = std::min(most, std::max(opened.size + 1, page));
  while (result.bytes.size() < most) {
    const std::size_t start = result.bytes.size();
    result.bytes.resize(start + ask);
    const ssize_t got = read(descriptor, result.bytes.data() + start, ask);
    if (got < 0 && errno == EINTR) {
      result.bytes.resize(start);
      continue;
    }
    if (got < 0) {
      result.bytes.resize(start);
      result.read_failed = true;
      break;
    }
    result.bytes.resize(start + static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < ask) break;
    ask = std::min(most - result.bytes.size(), page);
  }
  close(descriptor);
  return result;
}

std::pair<std::FILE*, std::error_code> open_regular_for_writing(const std::filesystem::path& path,
                                                                Creation creation) {
  // O_APPEND places each write at the current end of the file, even with several writers. O_EXCL
  // makes an existing entry, even a link, fail with EEXIST.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | (creation == Creation::create_new ? O_EXCL : 0);
  return open_no_follow(AT_FDCWD, path, flags, "ab");
}

std::error_code flush_to_disk(std::FILE* stream) {
  // The order matters: fsync sees only what fflush has already handed to the kernel.
  if (std::fflush(stream) != 0 || fsync(fileno(stream)) != 0) return last_error();
  return {};
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);  // the bytes as given: a POSIX path need not be UTF-8
}

bool is_absolute_path(const std::filesystem::path& path) { return path.is_absolute(); }

std::filesystem::path resolved_directory(const std::filesystem::path& directory) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(directory, error);
  return error ? directory : resolved;
}

std::optional<std::string> permissions_open_to_others(const std::filesystem::path& directory) {
  struct stat status {};
  // 077 selects the group and other bits: 0750 leaves 050 and is reported, 0700 leaves 0 and gives
  // nullopt.
  if (lstat(directory.c_str(), &status) != 0 || (status.st_mode & 077) == 0) return std::nullopt;
  char text[8];
  // The wider mask keeps the set-id and sticky bits, so 01777 is written as "1777".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return text;
}

}  // namespace platform
