// Named threads for tests: each carries the test's full name and a process-wide numeric id, which
// the failure report shows, and runs with a fixed stack size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <pthread.h>

namespace runner {

// The name the failure report shows for the calling thread ("<unnamed>" when none was given).
const std::string& current_thread_name();

// The numeric id the failure report shows for the calling thread; taken on first use when not set.
std::uint64_t current_thread_id();

// Marks the calling thread as the process's main thread: name "main", id 1.
void adopt_main_thread();

// Gives the calling thread a name and the next id; what a thread started by a test should call.
void name_current_thread(std::string name);

// The stack size of test threads from the minimum-stack setting's value (absent: 2 MiB), raised to the
// system's minimum and rounded up to whole pages; nullopt when the value is not a decimal byte count
// or is too large to be a stack size.
std::optional<std::size_t> test_thread_stack_size(std::optional<std::string_view> setting);

struct TestThreadState;

// A started test thread; must be joined or detached before it is destroyed.
class TestThread {
 public:
  TestThread(TestThread&& other) noexcept;
  TestThread& operator=(TestThread&&) = delete;
  ~TestThread();

  // Starts `body` on a new thread named `name` with the next id and a stack of `stack_size` bytes (a
  // value of test_thread_stack_size). The error is std::errc::resource_unavailable_try_again when the
  // system refuses more threads; on any error `body` is left with the caller, to run it another way.
  static std::pair<std::optional<TestThread>, std::error_code> start(std::string name, std::function<void()>&& body,
                                                                     std::size_t stack_size);

  // Waits for the thread to end; true when something escaped from `body` (the thread "panicked").
  bool join();
  // Lets the thread run on unobserved; used for tests abandoned by a fail-fast stop.
  void detach();

 private:
  TestThread(pthread_t handle, std::shared_ptr<TestThreadState> shared);
  pthread_t handle_{};
  std::shared_ptr<TestThreadState> shared_;
  bool attached_ = false;
};

}  // namespace runner
