#include "runner/output_stream.h"

#include <cerrno>
#include <cstdio>

#include "runner/capture.h"

namespace runner {
namespace {

std::error_code last_stdio_error() {
  const int code = errno;
  std::clearerr(stdout);  // a later write reports its own failure, not this one's
  return code != 0 ? std::error_code(code, std::generic_category()) : std::make_error_code(std::errc::io_error);
}

// Goes through the C stream rather than the descriptor, so that what a test prints with capture
// off and what the reports print share one buffer and keep their order.
class StandardOutput final : public OutputStream {
 public:
  std::error_code write(std::string_view bytes) override {
    if (bytes.empty()) return {};
    auto lock = lock_console_writes();
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return last_stdio_error();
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
