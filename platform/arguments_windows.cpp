#include "platform/arguments.h"

#include <windows.h>
#include <shellapi.h>

namespace platform {

namespace {
std::string narrow(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string bytes(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  return bytes;
}
}  // namespace

std::vector<std::string> process_arguments() {
  // The narrow argv of the C runtime is in the ANSI code page; the wide command line is not.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

std::vector<std::string> process_arguments(int, char**) { return process_arguments(); }

}  // namespace platform
