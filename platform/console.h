// What the runner needs to know about the console it writes to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// True when standard output is a terminal: isatty on POSIX; on Windows a console, or a pipe whose
// name marks it as an MSYS or Cygwin pseudo-terminal.
bool stdout_is_terminal();

// Puts standard output and error in binary mode where the platform has a text mode (Windows).
void use_binary_standard_streams();

// Reads an environment variable as UTF-8; nullopt when absent or not valid Unicode.
std::optional<std::string> environment_variable(const char* name);

// The Windows console's text attributes for standard output (a no-op seam elsewhere).
class ConsoleAttributes {
 public:
  virtual ~ConsoleAttributes() = default;
  // The attribute word at creation time, or nullopt when standard output is not a console.
  virtual std::optional<std::uint16_t> read_attributes() = 0;
  virtual void write_attributes(std::uint16_t attributes) = 0;
};

// The real console of this process (on POSIX: never a console).
ConsoleAttributes& standard_output_console();

// Whether consoles of this platform take colours as text attributes (Windows) at all.
#ifdef _WIN32
inline constexpr bool console_attributes_supported = true;
#else
inline constexpr bool console_attributes_supported = false;
#endif

// Writes all of `bytes` to standard output after what the C stream still holds. A descriptor that
// whoever shares it made non-blocking is waited on until it takes more, never given up on.
std::error_code write_standard_output(std::string_view bytes);

// Puts a placeholder on each of the standard descriptors that is closed, so that no file opened
// later takes its number (a log file opened as descriptor 1 would receive the reports). The
// placeholder fails reads and writes as the closed descriptor did. Call once at entry.
void hold_closed_standard_streams();

}  // namespace platform
