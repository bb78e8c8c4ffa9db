#include "platform/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

// Owns one descriptor; -1 when empty.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(-1); }
  int get() const { return descriptor_; }
  void reset(int descriptor) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = descriptor;
  }

 private:
  int descriptor_;
};

constexpr int directory_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_directory_entry(int directory, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat status {};
  return ::fstatat(directory, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// Removes every entry of the open `directory` but its subdirectories; returns the name of one of
// those (empty when there is none) or the error and the entry it failed on.
std::pair<std::string, TreeRemoval> remove_all_but_subdirectories(int directory) {
  const int own = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return {{}, {last_error(), {}}};
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    const auto error = last_error();
    ::close(own);
    return {{}, {error, {}}};
  }
  std::string subdirectory;
  TreeRemoval failure;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) failure = {last_error(), {}};
      break;
    }
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    if (is_directory_entry(directory, *entry)) {
      if (subdirectory.empty()) subdirectory = entry->d_name;
    } else if (::unlinkat(directory, entry->d_name, 0) != 0 && errno != ENOENT) {
      failure = {last_error(), entry->d_name};
      break;
    }
  }
  ::closedir(stream);
  return {std::move(subdirectory), std::move(failure)};
}

// Empties the directory `root`, walking down and back up by descriptor: each level is opened
// relative to the one above, so no path handed to the system grows with the depth. The way back
// up goes through "..", checked against the directory recorded on the way down, so a level moved
// elsewhere meanwhile stops the walk instead of taking it into another tree.
TreeRemoval empty_directory(const std::filesystem::path& root) {
  Descriptor current(::open(root.c_str(), directory_open_flags));
  if (current.get() < 0) return {last_error(), root};
  struct Level {
    std::string name;  // of the level below, in this one
    dev_t device;
    ino_t inode;
  };
  std::vector<Level> above;
  std::filesystem::path where = root;  // for messages only
  for (;;) {
    auto [subdirectory, failure] = remove_all_but_subdirectories(current.get());
    if (failure.error) return {failure.error, failure.failed.empty() ? where : where / failure.failed};
    if (!subdirectory.empty()) {
      struct stat here {};
      if (::fstat(current.get(), &here) != 0) return {last_error(), where};
      const int below = ::openat(current.get(), subdirectory.c_str(), directory_open_flags);
      if (below < 0) return {last_error(), where / subdirectory};
      above.push_back({subdirectory, here.st_dev, here.st_ino});
      current.reset(below);
      where /= subdirectory;
      continue;
    }
    if (above.empty()) return {};
    const Level level = std::move(above.back());
    above.pop_back();
    const int parent = ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return {last_error(), where};
    current.reset(parent);
    where = where.parent_path();
    struct stat reached {};
    if (::fstat(current.get(), &reached) != 0) return {last_error(), where};
    if (reached.st_dev != level.device || reached.st_ino != level.inode) {
      return {std::make_error_code(std::errc::operation_canceled), where / level.name};
    }
    if (::unlinkat(current.get(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return {last_error(), where / level.name};
    }
  }
}

}  // namespace

TreeRemoval remove_tree(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return {last_error(), path};
  }
  if (S_ISDIR(status.st_mode)) {  // a link is removed itself, never entered
    if (TreeRemoval removal = empty_directory(path); removal.error) return removal;
  }
  if (const auto error = remove_entry(path)) return {error, path};
  return {};
}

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
