#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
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

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL also refuses a link at `path`, dangling or not, so nothing planted is written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code error = write_all(fd, bytes);
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

std::pair<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::move(bytes), last_error()};
  std::array<char, 65536> buffer;
  std::error_code error;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      error = last_error();
      break;
    }
  }
  ::close(fd);
  return {std::move(bytes), error};
}

}  // namespace platform
