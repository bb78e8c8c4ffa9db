#include "runner/output_stream.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

#include "platform/console.h"
#include "runner/capture.h"

namespace runner {
namespace {

std::error_code last_stdio_error() {
  const int code = errno;
  std::clearerr(stdout);  // a later write reports its own failure, not this one's
  return code != 0 ? std::error_code(code, std::generic_category()) : std::make_error_code(std::errc::io_error);
}

// Report bytes wait until the operation that wrote them flushes, so a result line (name, verdict,
// line feed) costs one write to the pipe; past this size they go out at once, so a long document
// is never held whole.
constexpr std::size_t pending_limit = std::size_t{64} << 10;

// Writes after what the C stream holds, so that what a test prints with capture off and what the
// reports print keep their order. Its bytes are guarded by the console lock.
class StandardOutput final : public OutputStream {
 public:
  std::error_code write(std::string_view bytes) override {
    auto lock = lock_console_writes();
    if (pending_.size() + bytes.size() <= pending_limit) {
      pending_.append(bytes);
      return {};
    }
    if (auto error = write_pending()) return error;
    return write_through(bytes);
  }

  std::error_code flush() override {
    auto lock = lock_console_writes();
    if (auto error = write_pending()) return error;
    errno = 0;
    if (std::fflush(stdout) != 0) return last_stdio_error();
    return {};
  }

  // Dropped on failure, as a failed write drops what it could not write.
  std::error_code write_pending() noexcept {
    std::error_code error = write_through(pending_);
    pending_.clear();
    return error;
  }

 private:
  static std::error_code write_through(std::string_view bytes) noexcept {
    if (bytes.empty()) return {};
    errno = 0;
    if (auto error = platform::write_standard_output(bytes)) {
      std::clearerr(stdout);
      return error;
    }
    return {};
  }

  std::string pending_;
};

StandardOutput& the_standard_output() {
  static StandardOutput stream;
  return stream;
}

}  // namespace

OutputStream& standard_output() { return the_standard_output(); }

void flush_standard_output() noexcept {
  auto lock = lock_console_writes();
  (void)the_standard_output().write_pending();
  std::fflush(stdout);
}

}  // namespace runner
