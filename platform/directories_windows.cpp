#include "platform/directories.h"

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/state_entries.h"

namespace platform {
namespace {

constexpr std::wstring_view verbatim_prefix = L"\\\\?\\";
constexpr std::wstring_view device_prefix = L"\\\\.\\";
constexpr std::wstring_view unc_prefix = L"\\\\?\\UNC\\";

std::error_code windows_error(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return std::error_code(static_cast<int>(code), std::system_category());
}

std::error_code last_error() { return windows_error(GetLastError()); }

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The absolute path as Windows would resolve the plain one; empty when it cannot.
std::wstring full_path(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // the size asked for includes the terminator
  }
}

bool is_dot_or_dot_dot(const wchar_t* name) {
  return std::wstring_view(name) == L"." || std::wstring_view(name) == L"..";
}

}  // namespace

std::filesystem::path native_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.empty() || text.starts_with(verbatim_prefix) || text.starts_with(device_prefix)) return path;
  const std::wstring full = full_path(text);
  if (full.empty()) return path;  // the call made with it reports what is wrong
  if (full.starts_with(L"\\\\") && !full.starts_with(device_prefix)) {
    return std::filesystem::path(std::wstring(unc_prefix) + full.substr(2));
  }
  // A drive path; a reserved device name came back as "\\.\NAME" and stays as it is.
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
    return std::filesystem::path(std::wstring(verbatim_prefix) + full);
  }
  return std::filesystem::path(full);
}

const char* sqlite_vfs_for_native_paths() { return "win32-longpath"; }

std::pair<std::vector<std::filesystem::path>, std::error_code> list_directory(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> entries;
  const std::wstring pattern = native_path(directory).native() + L"\\*";
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // The search's own code does not tell a missing directory from a file (which gives "not found",
    // "invalid name" or "not a directory" depending on the system): the directory's attributes do.
    const DWORD attributes = GetFileAttributesW(native_path(directory).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD attributes_code = GetLastError();
      return {std::move(entries), is_missing(attributes_code) ? windows_error(attributes_code) : windows_error(code)};
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return {std::move(entries), std::make_error_code(std::errc::not_a_directory)};
    }
    if (code == ERROR_FILE_NOT_FOUND) return {std::move(entries), {}};  // nothing matched: empty
    return {std::move(entries), windows_error(code)};
  }
  std::error_code error;
  do {
    if (!is_dot_or_dot_dot(found.cFileName)) entries.push_back(directory / std::wstring(found.cFileName));
  } while (FindNextFileW(search, &found));
  if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) error = windows_error(code);
  FindClose(search);
  return {std::move(entries), error};
}

std::error_code remove_entry(const std::filesystem::path& path) {
  const std::filesystem::path native = native_path(path);
  const DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return is_missing(code) ? std::error_code() : windows_error(code);
  }
  // A directory link (junction, directory symbolic link) is removed as a directory: itself, not its target.
  const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (directory ? RemoveDirectoryW(native.c_str()) : DeleteFileW(native.c_str())) return {};
  const DWORD code = GetLastError();
  return is_missing(code) ? std::error_code() : windows_error(code);
}

std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(native_path(from).c_str(), native_path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

namespace {

// Held without delete sharing: while held, neither it nor a directory above it can be renamed or
// removed, so its path keeps naming it.
std::pair<HANDLE, std::error_code> hold_directory(const std::filesystem::path& path, DWORD flags) {
  const HANDLE handle = CreateFileW(native_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {handle, last_error()};
  BY_HANDLE_FILE_INFORMATION information{};
  std::error_code error;
  if (!GetFileInformationByHandle(handle, &information)) {
    error = last_error();
  } else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  } else if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) {
    CloseHandle(handle);
    return {INVALID_HANDLE_VALUE, error};
  }
  return {handle, {}};
}

}  // namespace

std::pair<std::optional<HeldDirectory>, std::error_code> HeldDirectory::open(const std::filesystem::path& path) {
  const auto [handle, error] = hold_directory(path, 0);
  if (error) return {std::nullopt, error};
  return {std::optional<HeldDirectory>(HeldDirectory(reinterpret_cast<std::intptr_t>(handle), path)), std::error_code()};
}

HeldDirectory::HeldDirectory(HeldDirectory&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), path_(std::move(other.path_)), above_(std::move(other.above_)) {
  other.above_.clear();
}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, 0);
    path_ = std::move(other.path_);
    above_ = std::move(other.above_);
    other.above_.clear();
  }
  return *this;
}

HeldDirectory::~HeldDirectory() { close(); }

void HeldDirectory::close() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = 0;
  for (const std::intptr_t handle : above_) CloseHandle(reinterpret_cast<HANDLE>(handle));
  above_.clear();
}

std::pair<std::optional<HeldDirectory>, std::error_code> HeldDirectory::open_subdirectory(
    const std::filesystem::path& name) const {
  // The reparse point itself is opened, never what it points to, and then refused.
  const auto [handle, error] = hold_directory(path_ / name, FILE_FLAG_OPEN_REPARSE_POINT);
  if (error) return {std::nullopt, error};
  // The subdirectory holds its own copies of this directory's handles: the chain stays held as
  // long as it is, whatever becomes of this one.
  std::vector<std::intptr_t> above;
  std::vector<std::intptr_t> originals = above_;
  originals.push_back(handle_);
  for (const std::intptr_t original : originals) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(original), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      const auto duplicate_error = last_error();
      for (const std::intptr_t done : above) CloseHandle(reinterpret_cast<HANDLE>(done));
      CloseHandle(handle);
      return {std::nullopt, duplicate_error};
    }
    above.push_back(reinterpret_cast<std::intptr_t>(copy));
  }
  return {std::optional<HeldDirectory>(
              HeldDirectory(reinterpret_cast<std::intptr_t>(handle), path_ / name, std::move(above))),
          std::error_code()};
}

std::pair<std::vector<std::filesystem::path>, std::error_code> HeldDirectory::list() const {
  auto [entries, error] = list_directory(path_);
  for (auto& entry : entries) entry = entry.filename();
  return {std::move(entries), error};
}

std::pair<std::FILE*, std::error_code> HeldDirectory::open_regular_for_reading(const std::filesystem::path& name) const {
  return platform::open_regular_for_reading(path_ / name);
}

std::error_code HeldDirectory::remove_file(const std::filesystem::path& name) const {
  return remove_entry(path_ / name);
}

std::error_code HeldDirectory::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
  return rename_entry(path_ / from, path_ / to);
}
// Depth first without recursion, so that a deep tree needs no deep stack; every path passes
// through native_path, so the depth stops only at the system's own limit on a path's length.
TreeRemoval remove_tree(const std::filesystem::path& path) {
  struct Pending {
    std::filesystem::path path;
    bool emptied = false;  // its entries were listed and lie above it on the stack
  };
  std::vector<Pending> pending{{path}};
  while (!pending.empty()) {
    if (!pending.back().emptied) {
      const std::filesystem::path current = pending.back().path;
      const EntryStatus status = entry_status(current);
      if (status.error) return {status.error, current};
      if (status.kind == EntryKind::missing) {
        pending.pop_back();
        continue;
      }
      if (status.kind == EntryKind::directory) {  // a link is removed itself, never entered
        auto [entries, error] = list_directory(current);
        if (error) return {error, current};
        pending.back().emptied = true;
        for (auto& entry : entries) pending.push_back({std::move(entry)});
        continue;
      }
    }
    const std::filesystem::path done = std::move(pending.back().path);
    pending.pop_back();
    if (const auto error = remove_entry(done)) return {error, done};
  }
  return {};
}

}  // namespace platform
