#include "platform/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/open_at_posix.h"

namespace platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The names in an open directory stream, which it closes.
std::pair<std::vector<std::filesystem::path>, std::error_code> read_names(DIR* stream) {
  std::vector<std::filesystem::path> names;
  std::error_code error;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) error = last_error();
      break;
    }
    if (!is_dot_or_dot_dot(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  return {std::move(names), error};
}

}  // namespace

std::filesystem::path native_path(const std::filesystem::path& path) { return path; }

const char* sqlite_vfs_for_native_paths() { return nullptr; }

std::pair<std::vector<std::filesystem::path>, std::error_code> list_directory(const std::filesystem::path& directory) {
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return {{}, last_error()};
  auto [names, error] = read_names(stream);
  for (auto& name : names) name = directory / name;
  return {std::move(names), error};
}

std::error_code remove_entry(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? std::error_code() : last_error();
  const int result = S_ISDIR(status.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (result != 0 && errno != ENOENT) return last_error();
  return {};
}

std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::pair<std::optional<HeldDirectory>, std::error_code> HeldDirectory::open(const std::filesystem::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return {std::nullopt, last_error()};
  return {std::optional<HeldDirectory>(HeldDirectory(descriptor, path)), std::error_code()};
}

// A descriptor needs nothing above it held: every call is relative to it.
HeldDirectory::HeldDirectory(HeldDirectory&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

HeldDirectory::~HeldDirectory() { close(); }

void HeldDirectory::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::pair<std::optional<HeldDirectory>, std::error_code> HeldDirectory::open_subdirectory(
    const std::filesystem::path& name) const {
  const int directory = static_cast<int>(handle_);
  const int descriptor = ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor >= 0) return {std::optional<HeldDirectory>(HeldDirectory(descriptor, path_ / name)), std::error_code()};
  std::error_code error = last_error();
  // Which of "a link" and "not a directory" the open reports for a link differs between systems.
  struct stat status {};
  if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    error = std::make_error_code(S_ISLNK(status.st_mode) ? std::errc::too_many_symbolic_link_levels
                                                         : std::errc::not_a_directory);
  }
  return {std::nullopt, error};
}

std::pair<std::vector<std::filesystem::path>, std::error_code> HeldDirectory::list() const {
  // A description of its own: the stream's reading position is not shared with the held one.
  const int descriptor = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return {{}, last_error()};
  DIR* stream = ::fdopendir(descriptor);
  if (stream == nullptr) {
    const auto error = last_error();
    ::close(descriptor);
    return {{}, error};
  }
  return read_names(stream);
}

std::pair<std::FILE*, std::error_code> HeldDirectory::open_regular_for_reading(const std::filesystem::path& name) const {
  return open_regular_for_reading_at(static_cast<int>(handle_), name);
}

std::error_code HeldDirectory::remove_file(const std::filesystem::path& name) const {
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::error_code HeldDirectory::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
  const int directory = static_cast<int>(handle_);
  if (::renameat(directory, from.c_str(), directory, to.c_str()) != 0) return last_error();
  return {};
}

}  // namespace platform
