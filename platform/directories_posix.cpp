#include "platform/directories.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

std::filesystem::path native_path(const std::filesystem::path& path) { return path; }

const char* sqlite_vfs_for_native_paths() { return nullptr; }

std::pair<std::vector<std::filesystem::path>, std::error_code> list_directory(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> entries;
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return {std::move(entries), last_error()};
  std::error_code error;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) error = last_error();
      break;
    }
    if (!is_dot_or_dot_dot(entry->d_name)) entries.push_back(directory / entry->d_name);
  }
  ::closedir(stream);
  return {std::move(entries), error};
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

TreeRemoval remove_tree(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return {last_error(), path};
  }
  if (S_ISDIR(status.st_mode)) {
    auto [entries, error] = list_directory(path);
    if (error) return {error, path};
    for (const auto& entry : entries) {
      if (auto removal = remove_tree(entry); removal.error) return removal;
    }
  }
  if (const auto error = remove_entry(path)) return {error, path};
  return {};
}

}  // namespace platform
