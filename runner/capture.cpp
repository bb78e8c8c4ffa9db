#include "runner/capture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>

#include "platform/memory.h"
#include "runner/output_stream.h"

namespace runner {

namespace {

// The innermost capture scope's buffer, held by that scope; null when output passes through. A
// plain pointer, since a thread_local with a destructor costs every test thread a registration at
// start and a call at exit.
thread_local const std::shared_ptr<CaptureBuffer>* thread_capture = nullptr;

// Held by every write to the real streams; the abort hook takes it and never gives it back, so
// nothing printed by another thread can follow the dying test's output. Recursive, so that a
// failure on a thread in the middle of such a write still gets through.
std::recursive_mutex& console_mutex() {
  static auto* mutex = new std::recursive_mutex;  // leaked: must outlive every thread at exit
  return *mutex;
}

// Read by whichever thread fails; set and cleared by the thread that runs the tests.
std::atomic<std::terminate_handler> hooked_previous_handler{nullptr};

// Unbuffered, so concurrent writers never share a put area and every byte is routed as it is written.
// It never reports a failure: the stream it serves is shared by all tests, and a failed write would
// set badbit on it and silence every test's output from then on.
class RoutingStreambuf final : public std::streambuf {
 public:
  explicit RoutingStreambuf(std::streambuf* passthrough) : passthrough_(passthrough) {}
  std::streambuf* passthrough() const { return passthrough_; }

 protected:
  int_type overflow(int_type character) override {
    if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
    char byte = traits_type::to_char_type(character);
    xsputn(&byte, 1);
    return character;
  }

  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    if (thread_capture != nullptr) {
      (*thread_capture)->append(std::string_view(bytes, static_cast<std::size_t>(count)));
      return count;
    }
    auto lock = lock_console_writes();
    passthrough_->sputn(bytes, count);
    return count;
  }

  int sync() override {
    if (thread_capture) return 0;
    auto lock = lock_console_writes();
    passthrough_->pubsync();
    return 0;
  }

 private:
  std::streambuf* passthrough_;
};

[[noreturn]] void flush_capture_then_terminate() {
  console_mutex().lock();  // deliberately never unlocked
  std::fflush(stderr);
  flush_standard_output();  // what the report wrote so far comes before the dying test's output
  if (const auto* buffer = std::exchange(thread_capture, nullptr)) {
    std::string text = (*buffer)->contents();
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  if (std::terminate_handler previous = hooked_previous_handler.load()) previous();
  std::abort();
}

}  // namespace

void CaptureBuffer::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (discarding_) return;
  if (bytes_.size() + bytes.size() > bytes_.capacity()) grow(bytes_.size() + bytes.size());
  bytes_.append(bytes);
}

// A test that prints hundreds of megabytes spends most of its capture time in page faults on the
// fresh memory of each doubling; huge pages cut their number 512-fold. Small outputs grow as usual.
void CaptureBuffer::grow(std::size_t needed) {
  constexpr std::size_t large_output = std::size_t{4} << 20;
  const std::size_t capacity = std::max(needed, 2 * bytes_.capacity());
  if (capacity < large_output) return;
  std::string grown;
  grown.reserve(capacity);
  platform::advise_huge_pages(grown.data(), grown.capacity());
  grown.append(bytes_);
  bytes_.swap(grown);
}

std::string CaptureBuffer::contents() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::string CaptureBuffer::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(bytes_, std::string());
}

void CaptureBuffer::discard() {
  std::lock_guard lock(mutex_);
  discarding_ = true;
  bytes_ = std::string();
}

std::shared_ptr<CaptureBuffer> current_capture() { return thread_capture != nullptr ? *thread_capture : nullptr; }

void write_test_error_output(std::string_view bytes) {
  if (thread_capture != nullptr) {
    (*thread_capture)->append(bytes);
    return;
  }
  auto lock = lock_console_writes();
  std::fflush(stdout);  // keeps the report after whatever the test printed before it
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

std::unique_lock<std::recursive_mutex> lock_console_writes() { return std::unique_lock(console_mutex()); }

StandardStreamStates::State::State(const std::ostream& stream)
    : flags(stream.flags()),
      fill(stream.fill()),
      precision(stream.precision()),
      width(stream.width()),
      exceptions(stream.exceptions()),
      locale(stream.getloc()) {}

// Each part is written only when it differs, so tests that leave the streams alone never write
// state that other threads are reading.
void StandardStreamStates::State::restore_on(std::ostream& stream) const {
  if (stream.exceptions() != exceptions) stream.exceptions(std::ios_base::goodbit);  // clear() must not throw
  if (stream.rdstate() != std::ios_base::goodbit) stream.clear();
  if (stream.exceptions() != exceptions) stream.exceptions(exceptions);
  if (stream.flags() != flags) stream.flags(flags);
  if (stream.fill() != fill) stream.fill(fill);
  if (stream.precision() != precision) stream.precision(precision);
  if (stream.width() != width) stream.width(width);
  if (stream.getloc() != locale) stream.imbue(locale);
}

StandardStreamStates::StandardStreamStates() : out_(std::cout), err_(std::cerr), log_(std::clog) {}

void StandardStreamStates::restore() const {
  std::lock_guard lock(mutex_);
  out_.restore_on(std::cout);
  err_.restore_on(std::cerr);
  log_.restore_on(std::clog);
}

ScopedCapture::ScopedCapture(std::shared_ptr<CaptureBuffer> buffer)
    : buffer_(std::move(buffer)), previous_(std::exchange(thread_capture, buffer_ ? &buffer_ : nullptr)) {}

ScopedCapture::~ScopedCapture() { thread_capture = previous_; }

struct CapturedStandardStreams::Routes {
  RoutingStreambuf out{std::cout.rdbuf()};
  RoutingStreambuf err{std::cerr.rdbuf()};
  RoutingStreambuf log{std::clog.rdbuf()};
};

CapturedStandardStreams::CapturedStandardStreams() : routes_(new Routes) {
  std::cout.flush();
  std::cout.rdbuf(&routes_->out);
  std::cerr.rdbuf(&routes_->err);
  std::clog.rdbuf(&routes_->log);
}

CapturedStandardStreams::~CapturedStandardStreams() {
  std::cout.rdbuf(routes_->out.passthrough());
  std::cerr.rdbuf(routes_->err.passthrough());
  std::clog.rdbuf(routes_->log.passthrough());
  std::cout.flush();
}

AbortFlushHook::AbortFlushHook() : previous_(std::get_terminate()) {
  hooked_previous_handler.store(previous_);
  std::set_terminate(&flush_capture_then_terminate);
}

AbortFlushHook::~AbortFlushHook() {
  std::set_terminate(previous_);
  hooked_previous_handler.store(nullptr);
}

}  // namespace runner
