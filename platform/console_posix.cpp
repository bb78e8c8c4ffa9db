// The console seam on POSIX: terminal detection by isatty, no console attributes.
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/console.h"

namespace platform {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    char32_t minimum = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++pos;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, minimum = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    if (length > text.size() - pos) return false;
    for (std::size_t index = 1; index < length; ++index) {
      auto continuation = static_cast<unsigned char>(text[pos + index]);
      if ((continuation & 0xC0) != 0x80) return false;
      code = (code << 6) | (continuation & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    pos += length;
  }
  return true;
}

class NoConsole final : public ConsoleAttributes {
 public:
  std::optional<std::uint16_t> read_attributes() override { return std::nullopt; }
  void write_attributes(std::uint16_t) override {}
};

}  // namespace

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

void use_binary_standard_streams() {}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

ConsoleAttributes& standard_output_console() {
  static NoConsole console;
  return console;
}

}  // namespace platform
