// The settings whose malformed value stops the process at once. Apart from the other readers so that
// builds that take only the readers (the fuzz targets, whose compiler has no std::source_location)
// need none of the failure report.
#include <limits>

#include "platform/thread.h"
#include "runner/failure_report.h"
#include "runner/settings.h"
#include "runner/test_thread.h"

namespace runner {

std::size_t default_thread_count() { return default_thread_count(&read_environment); }

std::size_t default_thread_count(EnvReader env) {
  const std::optional<std::string> value = env(test_threads_setting);
  if (!value) return platform::available_parallelism().value_or(1);
  const NumberReading reading = read_unsigned_decimal(*value);
  if (!reading.value || *reading.value == 0 || *reading.value > std::numeric_limits<std::size_t>::max()) {
    runtime_failure(stop_text(test_threads_setting, *value, "a positive integer"));
  }
  return static_cast<std::size_t>(*reading.value);
}

std::size_t test_stack_size(EnvReader env) {
  const std::optional<std::string> value = env(min_stack_setting);
  const std::optional<std::size_t> size =
      test_thread_stack_size(value ? std::optional<std::string_view>(*value) : std::nullopt);
  if (!size) runtime_failure(stop_text(min_stack_setting, *value, "a stack size in bytes"));
  return *size;
}

}  // namespace runner
