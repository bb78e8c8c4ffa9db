/*
 * Converts between UTF-8 and UTF-16 by asking Windows for the size first, then filling a string of
 * exactly that size. Empty input is answered before the API call, which rejects a zero length, so
 * nullopt is left to mean a failed conversion.
 */
#include "platform/windows_text.h"

#include <windows.h>

namespace platform {
namespace {

std::optional<std::string> narrow(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  int size = WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, flags, text.data(), length, result.data(), size, nullptr, nullptr);
  return result;
}

}  // namespace

std::optional<std::wstring> widen_utf8(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int length = static_cast<int>(text.size());
  // Without this flag invalid bytes would be replaced and still give a positive size, so the check
  // below would miss them.
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, result.data(), size);
  return result;
}

std::optional<std::string> narrow_utf16(std::wstring_view text) {
  return narrow(text, WC_ERR_INVALID_CHARS);
}

std::string narrow_utf16_lossy(std::wstring_view text) {
  // With no strict flag an unpaired surrogate is replaced, not refused; the empty string covers
  // other failures.
  return narrow(text, 0).value_or(std::string());
}

}  // namespace platform
