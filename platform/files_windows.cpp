#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace platform {
namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

}  // namespace

std::pair<std::FILE*, std::error_code> create_binary_file(const std::filesystem::path& path) {
  // The narrow fopen would pass the path through the ANSI code page and lose other characters;
  // "N" keeps the handle out of child processes.
  std::FILE* file = _wfopen(path.c_str(), L"wbN");
  if (file == nullptr) return {nullptr, std::error_code(errno, std::generic_category())};
  return {file, {}};
}

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // CREATE_NEW refuses any existing name, a link included; no security attributes: not inheritable,
  // and the file takes the access rules of its (private) directory.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  std::error_code error;
  while (!bytes.empty() && !error) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) error = last_error();
    bytes.remove_prefix(written);
  }
  if (!CloseHandle(file) && !error) error = last_error();
  return error;
}

std::pair<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {std::move(bytes), last_error()};
  std::error_code error;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      error = last_error();
      break;
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  CloseHandle(file);
  return {std::move(bytes), error};
}

}  // namespace platform
