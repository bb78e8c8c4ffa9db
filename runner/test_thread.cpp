#include "runner/test_thread.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>

#include "platform/thread.h"
#include "runner/settings.h"

namespace runner {

namespace {

constexpr std::uint64_t main_thread_id = 1;
constexpr std::size_t default_stack_size = 2 * 1024 * 1024;

// Starts at 2, because 1 is reserved for the main thread and 0 means that no id has been taken.
std::atomic<std::uint64_t> next_thread_id{main_thread_id + 1};

// A test thread's name lives in its shared state, which outlives the thread's run; only the
// threads named by hand keep a copy of their own. A thread_local with a destructor costs every
// thread that touches it a registration at start and a call at exit, so test threads hold a
// plain pointer.
thread_local const std::string* thread_name = nullptr;
thread_local std::string own_thread_name;
thread_local std::uint64_t thread_id = 0;

// Relaxed order is enough: the atomic add alone makes the ids distinct, and no other data is
// published through the counter.
std::uint64_t take_thread_id() { return next_thread_id.fetch_add(1, std::memory_order_relaxed); }

// Nullopt when the rounded value would not fit.
std::optional<std::size_t> round_up(std::size_t value, std::size_t unit) {
  if (value > SIZE_MAX - (unit - 1)) return std::nullopt;
  // With a unit of 4096, 5000 becomes 8192 and 4096 stays 4096. The check above keeps the addition
  // from wrapping around.
  return (value + unit - 1) / unit * unit;
}

// Tries the size on a throwaway attribute object, so an unacceptable value is found before any
// thread is started.
bool accepted_as_stack_size(std::size_t size) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool accepted = pthread_attr_setstacksize(&attributes, size) == 0;
  pthread_attr_destroy(&attributes);
  return accepted;
}

// AddressSanitizer's redzones and fake frames make each frame several times larger: the same
// code needs about 40 KiB where the plain build fits the system's 16 KiB minimum.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t instrumented_frame_factor = 4;
#else
constexpr std::size_t instrumented_frame_factor = 1;
#endif

std::size_t minimum_stack_size() {
#if defined(PTHREAD_STACK_MIN)
  return static_cast<std::size_t>(PTHREAD_STACK_MIN) * instrumented_frame_factor;
#else
  return 16 * 1024 * instrumented_frame_factor;  // winpthreads names no minimum
#endif
}

std::size_t page_size() {
#if defined(_SC_PAGESIZE)
  long page = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which falls through to the fixed 4096.
  if (page > 0) return static_cast<std::size_t>(page);
#endif
  return 4096;
}

}  // namespace

const std::string& current_thread_name() {
  static const std::string unnamed = "<unnamed>";
  return thread_name == nullptr || thread_name->empty() ? unnamed : *thread_name;
}

std::uint64_t current_thread_id() {
  if (thread_id == 0) thread_id = take_thread_id();
  return thread_id;
}

void adopt_main_thread() {
  own_thread_name = "main";
  thread_name = &own_thread_name;
  thread_id = main_thread_id;
}

void name_current_thread(std::string name) {
  platform::set_current_thread_os_name(name);
  own_thread_name = std::move(name);
  thread_name = &own_thread_name;
  thread_id = take_thread_id();
}

std::optional<std::size_t> test_thread_stack_size(std::optional<std::string_view> setting) {
  std::size_t requested = default_stack_size;
  if (setting) {
    const NumberReading reading = read_unsigned_decimal(*setting);
    // The second test matters where size_t is narrower than the parsed value: the cast below would
    // silently cut it down.
    if (!reading.value || *reading.value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    requested = static_cast<std::size_t>(*reading.value);
  }
  // The minimum is applied before rounding, so the result is whole pages either way. With a
  // 16384-byte minimum and 4096-byte pages, "100000" gives 102400 and "0" gives 16384.
  std::optional<std::size_t> size = round_up(std::max(requested, minimum_stack_size()), page_size());
  if (!size || !accepted_as_stack_size(*size)) return std::nullopt;
  return size;
}

// Freed by whichever of the thread and its TestThread lets go last, normally the joining thread:
// a test thread that frees nothing never sets up a malloc cache of its own.
struct TestThreadState {
  std::string name;
  std::uint64_t id = 0;
  std::function<void()> body;
  std::atomic<bool> panicked{false};
  std::shared_ptr<TestThreadState> thread_hold;  // the thread's own reference, taken over as it starts
};

namespace {
// Points the thread's name at its shared state for as long as the thread holds that state.
class NameBinding {
 public:
  explicit NameBinding(const std::string& name) noexcept { thread_name = &name; }
  NameBinding(const NameBinding&) = delete;
  NameBinding& operator=(const NameBinding&) = delete;
  ~NameBinding() { thread_name = nullptr; }
};

// A thread exit unwinds with no exception object behind the handler's reference: the sanitizer's
// null-reference check is off here for that handler.
__attribute__((no_sanitize("null"), noinline)) void* thread_entry(void* argument) {
  std::shared_ptr<TestThreadState> shared = std::move(static_cast<TestThreadState*>(argument)->thread_hold);
  platform::set_current_thread_os_name(shared->name);
  NameBinding name_binding(shared->name);
  thread_id = shared->id;
  // Whatever escapes the body would otherwise end the process; the dispatcher judges it after join.
  try {
    shared->body();
  } catch (const abi::__forced_unwind&) {
    shared->panicked.store(true);
    throw;  // a thread exit must finish unwinding: swallowing it aborts the process
  } catch (...) {
    shared->panicked.store(true);
  }
  return nullptr;
}
}  // namespace

TestThread::TestThread(pthread_t handle, std::shared_ptr<TestThreadState> shared)
    : handle_(handle), shared_(std::move(shared)), attached_(true) {}

TestThread::TestThread(TestThread&& other) noexcept
    : handle_(other.handle_), shared_(std::move(other.shared_)), attached_(other.attached_) {
  // A pthread_t can be copied freely, so this flag alone decides who must join or detach; clearing
  // it keeps the source's destructor away from the thread.
  other.attached_ = false;
}

TestThread::~TestThread() {
  // A forgotten thread is left running rather than ending the process.
  if (attached_) pthread_detach(handle_);
}

std::pair<std::optional<TestThread>, std::error_code> TestThread::start(std::string name,
                                                                          std::function<void()>&& body,
                                                                          std::size_t stack_size) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return {std::nullopt, std::error_code(error, std::generic_category())};
  }
  auto shared = std::make_shared<TestThreadState>();
  shared->name = std::move(name);
  shared->body = std::move(body);
  shared->id = take_thread_id();
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t handle{};
  shared->thread_hold = shared;
  if (error == 0) error = pthread_create(&handle, &attributes, &thread_entry, shared.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    shared->thread_hold.reset();
    body = std::move(shared->body);
    return {std::nullopt, std::error_code(error, std::generic_category())};
  }
  std::optional<TestThread> thread(TestThread(handle, std::move(shared)));
  return {std::move(thread), std::error_code()};
}

bool TestThread::join() {
  if (attached_) {
    pthread_join(handle_, nullptr);
    attached_ = false;
  }
  // A repeated join skips the wait and returns the same answer. After detach it does not wait
  // either and gives the flag as it stands; a moved-from object gives false.
  return shared_ && shared_->panicked.load();
}

void TestThread::detach() {
  if (attached_) {
    pthread_detach(handle_);
    attached_ = false;
  }
}

}  // namespace runner
