// Per-thread capture of what tests print: std::cout, std::cerr and std::clog write into the
// capture buffer of the writing thread when it has one, and pass through otherwise. C stdio
// (printf) and direct writes to file descriptors are not captured.
#pragma once

#include <exception>
#include <functional>
#include <ios>
#include <locale>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace runner {

// The bytes a test printed; shared by its thread, the threads it starts and the dispatcher.
class CaptureBuffer {
 public:
  void append(std::string_view bytes);
  std::string contents() const;
  // Moves the bytes out, leaving the buffer empty: the test's result takes them without a copy.
  std::string take();
  // Drops what the buffer holds and everything appended later: the output of a test the run gave up on.
  void discard();

 private:
  void grow(std::size_t needed);  // with the lock held

  mutable std::mutex mutex_;
  std::string bytes_;
  bool discarding_ = false;
};

// The calling thread's capture target; null when its output passes through.
std::shared_ptr<CaptureBuffer> current_capture();

// Writes bytes to the calling thread's standard error as a test sees it: its capture buffer, else stderr.
void write_test_error_output(std::string_view bytes);

// Held by every write that reaches the real standard output or error through the runner: the
// reports and uncaptured test output. A failure that cannot unwind takes it for good.
std::unique_lock<std::recursive_mutex> lock_console_writes();

// The format and error state of std::cout, std::cerr and std::clog as taken when the run starts.
// These are single objects shared by every test: restoring them around each test keeps one test's
// std::hex, fill, precision, width, locale or failed write (badbit) out of the next test's output.
class StandardStreamStates {
 public:
  StandardStreamStates();  // takes the current state
  StandardStreamStates(const StandardStreamStates&) = delete;
  StandardStreamStates& operator=(const StandardStreamStates&) = delete;

  // Puts the taken state back on each stream where it differs; safe from any thread.
  void restore() const;

 private:
  struct State {
    explicit State(const std::ostream& stream);
    void restore_on(std::ostream& stream) const;
    std::ios_base::fmtflags flags;
    char fill;
    std::streamsize precision;
    std::streamsize width;
    std::ios_base::iostate exceptions;
    std::locale locale;
  };
  State out_;
  State err_;
  State log_;
  mutable std::mutex mutex_;  // restorers write the shared streams' state one at a time
};

// Restores the standard streams' state when the test starts and again when it ends.
class StreamStateScope {
 public:
  explicit StreamStateScope(const StandardStreamStates& states) : states_(states) { states_.restore(); }
  StreamStateScope(const StreamStateScope&) = delete;
  StreamStateScope& operator=(const StreamStateScope&) = delete;
  ~StreamStateScope() { states_.restore(); }

 private:
  const StandardStreamStates& states_;
};

// Sets the calling thread's capture target (null: none) for its lifetime and restores the previous
// one after; the scope holds the buffer for as long as it is the target.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::shared_ptr<CaptureBuffer> buffer);
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  ~ScopedCapture();

 private:
  std::shared_ptr<CaptureBuffer> buffer_;
  const std::shared_ptr<CaptureBuffer>* previous_;
};

// While alive, std::cout, std::cerr and std::clog route each write by the writing thread's capture target.
class CapturedStandardStreams {
 public:
  CapturedStandardStreams();
  CapturedStandardStreams(const CapturedStandardStreams&) = delete;
  CapturedStandardStreams& operator=(const CapturedStandardStreams&) = delete;
  ~CapturedStandardStreams();

 private:
  struct Routes;
  Routes* routes_;  // never freed: an abandoned test thread may still be writing through it
};

// While alive, a failure that cannot unwind (std::terminate) locks the console writes for good,
// writes the dying thread's captured output to standard output, then calls the previous handler.
class AbortFlushHook {
 public:
  AbortFlushHook();
  AbortFlushHook(const AbortFlushHook&) = delete;
  AbortFlushHook& operator=(const AbortFlushHook&) = delete;
  ~AbortFlushHook();

 private:
  std::terminate_handler previous_;
};

// Starts a thread that prints into the starting thread's capture target; how a test starts threads.
template <class F, class... Args>
std::thread spawn_captured_thread(F&& function, Args&&... args) {
  return std::thread(
      [buffer = current_capture()](auto&& body, auto&&... body_args) {
        ScopedCapture capture(buffer);
        std::invoke(std::forward<decltype(body)>(body), std::forward<decltype(body_args)>(body_args)...);
      },
      std::forward<F>(function), std::forward<Args>(args)...);
}

}  // namespace runner
