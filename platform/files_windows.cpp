#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/directories.h"
#include "platform/state_entries.h"

#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace platform {
namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

enum class ProtectedKind { Directory, File };

// A security descriptor that gives the current user full access and nobody else any, protected
// from the parent's inheritable entries; a directory's passes to what is created inside. Files get
// one of their own too, rather than relying on inheritance, which not every Windows layer applies.
std::pair<std::unique_ptr<void, LocalFreer>, std::error_code> owner_only_descriptor(ProtectedKind kind) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return {nullptr, last_error()};
  const OwnedHandle token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {nullptr, last_error()};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR sid_text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &sid_text)) return {nullptr, last_error()};
  const std::wstring inheritance = kind == ProtectedKind::Directory ? L"OICI" : L"";
  const std::wstring sddl = L"D:P(A;" + inheritance + L";FA;;;" + std::wstring(sid_text) + L")";
  LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return {nullptr, last_error()};
  }
  return {std::unique_ptr<void, LocalFreer>(descriptor), std::error_code()};
}

}  // namespace

std::pair<std::FILE*, std::error_code> create_binary_file(const std::filesystem::path& path) {
  // The narrow fopen would pass the path through the ANSI code page and lose other characters;
  // "N" keeps the handle out of child processes.
  std::FILE* file = _wfopen(native_path(path).c_str(), L"wbN");
  if (file == nullptr) return {nullptr, std::error_code(errno, std::generic_category())};
  return {file, {}};
}

std::pair<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  std::string bytes;
  const OwnedHandle file(CreateFileW(native_path(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return {std::move(bytes), last_error()};
  std::vector<char> buffer(65536);  // on the heap: callers may run on the smallest stack
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return {std::move(bytes), last_error()};
    }
    if (got == 0) break;
    bytes.append(buffer.data(), got);
  }
  return {std::move(bytes), {}};
}

std::error_code create_private_directory(const std::filesystem::path& path) {
  auto [descriptor, error] = owner_only_descriptor(ProtectedKind::Directory);
  if (error) return error;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  // Fails with ERROR_ALREADY_EXISTS on any existing entry, a link included.
  if (!CreateDirectoryW(native_path(path).c_str(), &attributes)) return last_error();
  return {};
}

std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto [descriptor, error] = owner_only_descriptor(ProtectedKind::File);
  if (error) return error;
  // Opens a link itself rather than its target, so that it can be refused below; not inheritable.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  const OwnedHandle file(CreateFileW(native_path(path).c_str(), GENERIC_WRITE, 0, &attributes, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return last_error();
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) return last_error();
  if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  }
  if (!SetEndOfFile(file.get())) return last_error();
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

std::error_code fill_with_random_bytes(std::span<unsigned char> bytes) {
  const NTSTATUS status =
      BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return std::make_error_code(std::errc::io_error);
  return {};
}

bool is_name_taken(const std::error_code& error) {
  return error.category() == std::system_category() && error.value() == ERROR_ALREADY_EXISTS;
}

std::error_code make_removable(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return {};
  if (!SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) return last_error();
  return {};
}

std::pair<TempDirectory, std::error_code> temp_directory() {
  // The system's own lookup, but read here: it refuses a value of MAX_PATH characters or more.
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (auto value = environment_path(name)) return {TempDirectory{std::move(*value), name}, {}};
  }
  std::error_code error;
  std::filesystem::path path = std::filesystem::temp_directory_path(error);
  return {TempDirectory{std::move(path), "the system's default"}, error};
}

}  // namespace platform
