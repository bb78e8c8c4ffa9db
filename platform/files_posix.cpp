#include "platform/files.h"
#include "platform/files_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

constexpr mode_t private_directory_mode = 0700;
constexpr mode_t private_file_mode = 0600;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::error_code write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::pair<std::FILE*, std::error_code> create_binary_file(const std::filesystem::path& path) {
  // "e": close-on-exec, so no child we start holds the file open or writes into it.
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return {nullptr, last_error()};
  return {file, {}};
}

std::pair<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  std::string bytes;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return {std::move(bytes), last_error()};
  std::vector<char> buffer(65536);  // on the heap: callers may run on the smallest stack
  std::error_code error;
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
    if (got > 0) {
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      error = last_error();
      break;
    }
  }
  ::close(descriptor);
  return {std::move(bytes), error};
}

std::error_code create_private_directory(const std::filesystem::path& path) {
  // mkdir never follows a link at the last component and fails on any existing entry.
  if (::mkdir(path.c_str(), private_directory_mode) != 0) return last_error();
  return {};
}

std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const int descriptor =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, private_file_mode);
  if (descriptor < 0) return last_error();
  std::error_code error = write_all(descriptor, bytes);
  if (::close(descriptor) != 0 && !error) error = last_error();
  return error;
}

std::error_code fill_with_random_bytes(std::span<unsigned char> bytes) {
  if (getentropy(bytes.data(), bytes.size()) != 0) return last_error();
  return {};
}

bool is_name_taken(const std::error_code& error) { return error == std::errc::file_exists; }

std::error_code make_removable(const std::filesystem::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return last_error();
  if (!S_ISDIR(status.st_mode)) return {};  // removing a file needs only its directory's rights
  // A link swapped in since the lstat is not followed: fchmodat refuses to change a link.
  if (::fchmodat(AT_FDCWD, path.c_str(), (status.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  return {};
}

std::pair<TempDirectory, std::error_code> temp_directory() {
  // The variables the C++ library and the usual tools look at, in their order.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return {TempDirectory{value, name}, {}};
  }
  return {TempDirectory{"/tmp", "the system's default"}, {}};
}

}  // namespace platform
