// The Windows console: terminal detection, console text attributes, environment and streams.
#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include <cstdio>
#include <vector>

#include "platform/terminal_pipe.h"
#include "platform/windows_text.h"

namespace platform {
namespace {

// The name of the pipe behind `handle`, without its device prefix (e.g. "\msys-1234-pty0-to-master").
std::optional<std::string> pipe_name(HANDLE handle) {
  // FILE_NAME_INFO is a length followed by the name in UTF-16, not terminated.
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info, static_cast<DWORD>(buffer.size())))
    return std::nullopt;
  return narrow_utf16(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
}

class WindowsConsole final : public ConsoleAttributes {
 public:
  std::optional<std::uint16_t> read_attributes() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
    return info.wAttributes;
  }
  // Not a console (a file, a pipe): the call fails and nothing changes, which is what we want.
  void write_attributes(std::uint16_t attributes) override {
    SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), attributes);
  }
};

}  // namespace

bool stdout_is_terminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) return true;
  if (GetFileType(out) != FILE_TYPE_PIPE) return false;
  auto name = pipe_name(out);
  return name && names_pseudo_terminal_pipe(*name);
}

// The C runtime starts both streams in text mode, which would write every "\n" as "\r\n".
void use_binary_standard_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::optional<std::string> environment_variable(const char* name) {
  auto wide_name = widen_utf8(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // 0 is both "absent" and "set to the empty text"; only the error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return narrow_utf16(value);  // an unpaired surrogate is not valid Unicode: absent
    }
    value.resize(length);  // too small: `length` is the size needed, terminator included
  }
}

ConsoleAttributes& standard_output_console() {
  static WindowsConsole console;
  return console;
}

std::error_code write_standard_output(std::string_view bytes) {
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
    const int code = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    return {code, std::generic_category()};
  }
  return {};
}

// A process started without a standard handle gets none; files never take their place.
void hold_closed_standard_streams() {}

}  // namespace platform
