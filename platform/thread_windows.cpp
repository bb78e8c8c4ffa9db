/*
 * Names the calling thread and counts processors through Win32; naming is best effort and gives up
 * silently, while a count that cannot be obtained comes back as nullopt.
 */
#include "platform/thread.h"

#include <windows.h>

#include <string>

namespace platform {

namespace {
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // The first call only measures. With an explicit length the size has no terminator in it, so
  // "abc" gives 3 and the string is allocated exactly.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}
}  // namespace

void set_current_thread_os_name(std::string_view name) {
  // Looked up at run time: older Windows versions (and some wine builds) lack the call.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set_description =
      reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description == nullptr) return;
  std::wstring wide = widen(name);
  set_description(GetCurrentThread(), wide.c_str());
}

std::optional<std::size_t> available_parallelism() {
  // Counts across all processor groups, since a single group holds at most 64 logical processors.
  DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (count == 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

}  // namespace platform
