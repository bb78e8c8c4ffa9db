// The console seam on POSIX: terminal detection by isatty, no console attributes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    // The smallest code point this length may carry. C0 80 decodes to 0, below 0x80, so the final
    // check refuses it as overlong.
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
    // pos is below size here, so the subtraction cannot wrap; a sequence cut off at the end is
    // refused before any byte past the view is read.
    if (length > text.size() - pos) return false;
    for (std::size_t index = 1; index < length; ++index) {
      auto continuation = static_cast<unsigned char>(text[pos + index]);
      if ((continuation & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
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
  // A variable set to the empty text passes the check and comes back as an empty string, not
  // nullopt.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

ConsoleAttributes& standard_output_console() {
  static NoConsole console;
  return console;
}

std::error_code write_standard_output(std::string_view bytes) {
  // write bypasses the stdio buffer, so buffered text must go out first to keep its place. EIO
  // stands in for a zero errno, which would read as success.
  if (std::fflush(stdout) != 0) return {errno != 0 ? errno : EIO, std::generic_category()};
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written >= 0) {
      // A write may take only part: with 4 of 10 bytes accepted, the next round sends the other 6.
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {errno, std::generic_category()};
    // revents is not examined: if poll wakes for an error or hangup, the next write reports it.
    pollfd writable{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
}

void hold_closed_standard_streams() {
  // Opened the wrong way round on purpose: a read of 0 or a write to 1 or 2 still fails (EBADF).
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int placeholder = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    // open returns the lowest free number, and the loop ascends, so the placeholder normally is fd
    // already and must then stay open.
    if (placeholder >= 0 && placeholder != fd) {
      ::dup2(placeholder, fd);
      ::close(placeholder);
    }
  }
}

}  // namespace platform
