/*
 * Inspects, opens, reads and time-stamps directory entries through Win32 calls that act on the
 * entry itself rather than on a link's target. Both openers pass their raw handle to
 * regular_stream, which checks the object actually opened, so a swap of the path after opening
 * cannot change the verdict, and turns it into a stdio stream the caller must close. Modification
 * times travel as one 64-bit count from entry_status to modified_within and set_modified. Most
 * Win32 failures become error codes through windows_error.
 */
#include "platform/state_entries.h"
#include "platform/directories.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace platform {
namespace {

// Other processes may read, append to, rename or delete a file while it is open here; a narrower
// mode would make their calls fail with a sharing violation.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Gives the missing and already-exists codes their portable errc values, so callers can test for
// them without knowing Windows codes; other codes keep their number in the system category.
std::error_code windows_error(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
  return std::error_code(static_cast<int>(code), std::system_category());
}

// Widens the high half before shifting, since a 32-bit value cannot be shifted by 32. High 1 and
// low 5 give 4294967301.
std::int64_t file_time(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// Wraps a handle opened on the entry itself (FILE_FLAG_OPEN_REPARSE_POINT) that must be a regular
// file; closes it otherwise.
std::pair<std::FILE*, std::error_code> regular_stream(HANDLE handle, int flags, const char* mode) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) {
    const auto error = windows_error(GetLastError());
    CloseHandle(handle);
    return {nullptr, error};
  }
  // Tested before the directory attribute because a junction carries both and must be reported as
  // a link.
  if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(handle);
    return {nullptr, std::make_error_code(std::errc::too_many_symbolic_link_levels)};
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return {nullptr, std::make_error_code(std::errc::not_supported)};
  }
  // On success the descriptor owns the handle, and later the stream owns the descriptor. From here
  // on a failure must close only the outermost owner, as closing the handle too would close it
  // twice.
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(handle);
    return {nullptr, std::make_error_code(std::errc::too_many_files_open)};
  }
  std::FILE* stream = _fdopen(descriptor, mode);
  if (stream == nullptr) {
    _close(descriptor);
    return {nullptr, std::make_error_code(std::errc::not_enough_memory)};
  }
  return {stream, {}};
}

}  // namespace

EntryStatus entry_status(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(native_path(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryStatus{};
    return EntryStatus{EntryKind::other, 0, windows_error(code)};
  }
  EntryKind kind = EntryKind::regular;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) kind = EntryKind::directory;
  // Comes last so that it overrides: a junction or directory symlink also has the directory
  // attribute, yet counts as a link.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) kind = EntryKind::link;
  const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return EntryStatus{kind, file_time(data.ftLastWriteTime), {}, size};
}

RegularFileRead read_regular_file(const std::filesystem::path& path, std::size_t most) {
  RegularFileRead result;
  auto [stream, error] = open_regular_for_reading(path);
  if (error) {
    result.error = error;
    return result;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);  // read into our own buffer
  char buffer[4096];
  while (result.bytes.size() < most) {
    const std::size_t ask = std::min(sizeof buffer, most - result.bytes.size());
    const std::size_t got = std::fread(buffer, 1, ask, stream);
    result.bytes.append(buffer, got);
    // A short count means end of file or an error, which ferror tells apart below. With `most`
    // 5000, a 10000-byte file is read as 4096 and then 904 bytes, and the loop ends on the size
    // limit instead.
    if (got < ask) break;
  }
  result.read_failed = std::ferror(stream) != 0;
  std::fclose(stream);
  return result;
}

bool modified_within(std::int64_t modified, std::chrono::seconds span) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);  // the clock file times are kept in, in the same 100 ns units
  // One second is 10000000 units, so a span of 2 allows a difference of 20000000. A time in the
  // future gives a negative difference and counts as within the span.
  return file_time(now) - modified <= span.count() * 10000000;
}

std::error_code set_modified(const std::filesystem::path& path, std::int64_t modified) {
  HANDLE handle = CreateFileW(native_path(path).c_str(), FILE_WRITE_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return windows_error(GetLastError());
  FILETIME time{};
  time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(modified) & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(modified) >> 32);
  // The null arguments leave the creation and access times as they are.
  const bool set = SetFileTime(handle, nullptr, nullptr, &time);
  // Saved before CloseHandle, which may overwrite the thread's last error.
  const DWORD code = GetLastError();
  CloseHandle(handle);
  return set ? std::error_code() : windows_error(code);
}

std::pair<std::FILE*, std::error_code> open_regular_for_reading(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(native_path(path).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {nullptr, windows_error(GetLastError())};
  return regular_stream(handle, _O_RDONLY, "rb");
}

std::pair<std::FILE*, std::error_code> open_regular_for_writing(const std::filesystem::path& path,
                                                                Creation creation) {
  // CREATE_NEW fails on an existing entry, which windows_error turns into file_exists. OPEN_ALWAYS
  // sets a last error even when it succeeds in opening an existing file, so only the handle tells
  // success.
  const DWORD disposition = creation == Creation::create_new ? CREATE_NEW : OPEN_ALWAYS;
  // Append access without general write access makes the system place each write at the current
  // end of the file, even with several writers. The attribute right is what regular_stream needs
  // to query the handle.
  HANDLE handle = CreateFileW(native_path(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, share_all,
                              nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {nullptr, windows_error(GetLastError())};
  return regular_stream(handle, _O_WRONLY | _O_APPEND, "ab");
}

std::error_code flush_to_disk(std::FILE* stream) {
  // The stream's own buffer has to reach the system first, because FlushFileBuffers knows nothing
  // of bytes still held by the C runtime.
  if (std::fflush(stream) != 0) return std::error_code(errno, std::generic_category());
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))))) return windows_error(GetLastError());
  return {};
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // ASCII names only
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size <= 1) return std::nullopt;  // unset (0) or empty (1: the terminator)
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  // The size counts the terminator but the returned length does not: a four-character value gives
  // 5, then 4. A length of 0 or one not below the size means the variable was removed, emptied or
  // grew between the calls.
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return std::filesystem::path(value);  // UTF-16 as stored, unpaired surrogates included
}

// SQLite's Windows layer does not refuse linked path components, so nothing needs resolving;
// the tool's own entries are checked for reparse points one by one.
std::filesystem::path resolved_directory(const std::filesystem::path& directory) { return directory; }

bool is_absolute_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // Accepts mixed separators too, such as `\/`. A single leading separator falls through to
  // is_absolute, which refuses it for lack of a drive.
  if (text.size() >= 2 && separator(text[0]) && separator(text[1])) return true;
  return path.is_absolute();
}

std::optional<std::string> permissions_open_to_others(const std::filesystem::path&) { return std::nullopt; }

}  // namespace platform
