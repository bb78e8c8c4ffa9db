#include "runner/settings.h"

#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/thread.h"
#include "runner/failure_report.h"
#include "runner/test_thread.h"

namespace runner {

namespace {

std::optional<std::size_t> parse_positive_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> read_environment(const char* name) { return platform::environment_variable(name); }

std::size_t default_thread_count() { return default_thread_count(&read_environment); }

std::size_t default_thread_count(EnvReader env) {
  if (std::optional<std::string> value = env(test_threads_setting)) {
    std::optional<std::size_t> count = parse_positive_count(*value);
    if (!count) {
      runtime_failure(std::string(test_threads_setting) + " is `" + *value + "`, should be a positive integer.");
    }
    return *count;
  }
  return platform::available_parallelism().value_or(1);
}

std::size_t test_stack_size(EnvReader env) {
  const std::optional<std::string> value = env(min_stack_setting);
  const std::optional<std::size_t> size =
      test_thread_stack_size(value ? std::optional<std::string_view>(*value) : std::nullopt);
  if (!size) runtime_failure(std::string(min_stack_setting) + " is `" + *value + "`, should be a stack size in bytes.");
  return *size;
}

}  // namespace runner
