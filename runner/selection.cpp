/*
 * Narrows the test list to what the run options ask for, and derives the benchmark name width and
 * the shuffle seed. Selection works on its own copy of the list, first erasing and then adjusting
 * what is left.
 */
#include "runner/selection.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "runner/failure_report.h"

namespace runner {

namespace {

bool name_matches(std::string_view name, std::string_view text, bool exact) {
  return exact ? name == text : name.find(text) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& texts, bool exact) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return name_matches(name, text, exact); });
}

}  // namespace

bool is_benchmark(const TestDescriptor& descriptor) { return descriptor.test_fn.kind == TestFnKind::StaticBench; }

std::vector<TestDescriptor> select_tests(const RunOptions& options, std::vector<TestDescriptor> tests) {
  std::erase_if(tests, [&](const TestDescriptor& test) {
    // One matching filter is enough, but a matching skip removes the test all the same. With
    // filter "io" and skip "slow", "io::read" stays and "io::slow_read" goes; under `exact`
    // neither text would match those names.
    if (!options.filters.empty() && !matches_any(test.name, options.filters, options.exact)) return true;
    if (!options.skip.empty() && matches_any(test.name, options.skip, options.exact)) return true;
    if (options.exclude_should_panic && test.should_panic.mode != ShouldPanicMode::No) return true;
    if (options.ignored_mode == IgnoredMode::Only && !test.ignore) return true;
    return false;
  });
  // Must follow the erase: Only selects by this same flag, so clearing it earlier would drop every
  // test.
  if (options.ignored_mode != IgnoredMode::No) {
    for (TestDescriptor& test : tests) test.ignore = false;
  }
  return tests;
}

std::size_t benchmark_name_width(const std::vector<TestDescriptor>& tests) {
  std::size_t width = 0;
  for (const TestDescriptor& test : tests) {
    // Measured in bytes, so a non-ASCII name counts for more than the characters it shows.
    if (is_benchmark(test)) width = std::max(width, test.name.size());
  }
  return width;
}

std::optional<std::uint64_t> shuffle_seed_for(const RunOptions& options) {
  // A given seed counts even when `shuffle` is off.
  if (options.shuffle_seed) return options.shuffle_seed;
  if (!options.shuffle) return std::nullopt;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which the unsigned cast below would turn
  // into a huge seed.
  if (since_epoch.count() < 0) runtime_failure("Failed to get system time");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace runner
