#include "runner/output_stream.h"

#include <cerrno>
#include <cstdio>

#include "platform/console.h"
#include "runner/capture.h"

namespace runner {
namespace {

std::error_code last_stdio_error() {
  const int code = errno;
  std::clearerr(stdout);  // a later write reports its own failure, not this one's
  return code != 0 ? std::error_code(code, std::generic_category()) : std::make_error_code(std::errc::io_error);
}

// Writes after what the C stream holds, so that what a test prints with capture off and what the
// reports print keep their order.
class StandardOutput final : public OutputStream {
 public:
  std::error_code write(std::string_view bytes) override {
    if (bytes.empty()) return {};
    auto lock = lock_console_writes();
    errno = 0;
    if (auto error = platform::write_standard_output(bytes)) {
      std::clearerr(stdout);
      return error;
    }
    return {};
  }

  std::error_code flush() override {
    auto lock = lock_console_writes();
    errno = 0;
    if (std::fflush(stdout) != 0) return last_stdio_error();
    return {};
  }
};

}  // namespace

OutputStream& standard_output() {
  static StandardOutput stream;
  return stream;
}

}  // namespace runner
