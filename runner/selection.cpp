/*
 * Builds the list a run works from as pointers into the table, in table order, then clears ignore
 * flags on private copies where the options ask for it. The two helpers at the end work out
 * figures from the table and the options alone.
 */
#include "runner/selection.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "runner/failure_report.h"

namespace runner {

namespace {

// Without `exact`, the text "add" takes "math::add_one"; with it, only a test named exactly "add".
bool name_matches(std::string_view name, std::string_view text, bool exact) {
  return exact ? name == text : name.find(text) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& texts, bool exact) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return name_matches(name, text, exact); });
}

}  // namespace

bool is_benchmark(const TestDescriptor& descriptor) { return descriptor.test_fn.kind == TestFnKind::StaticBench; }

// `position` must be below tests.size(). Each copy has its own heap allocation, so growth of
// `adjusted_` leaves earlier pointers in `tests` valid.
TestDescriptor& TestSelection::adjust(std::size_t position) {
  adjusted_.push_back(std::make_unique<TestDescriptor>(*tests[position]));
  tests[position] = adjusted_.back().get();
  return *adjusted_.back();
}

TestSelection select_tests(const RunOptions& options, TestTable table) {
  auto selected = [&](const TestDescriptor& test) {
    // One matching filter is enough, but a matching skip still drops the test.
    if (!options.filters.empty() && !matches_any(test.name, options.filters, options.exact)) return false;
    if (!options.skip.empty() && matches_any(test.name, options.skip, options.exact)) return false;
    if (options.exclude_should_panic && test.should_panic.mode != ShouldPanicMode::No) return false;
    if (options.ignored_mode == IgnoredMode::Only && !test.ignore) return false;
    return true;
  };
  TestSelection selection;
  selection.tests.reserve(table.size());
  for (std::size_t index = 0; index < table.size(); ++index) {
    if (selected(table[index])) selection.tests.push_back(&table[index]);
  }
  // Runs after the filtering because IgnoredMode::Only selects by the very flag cleared here.
  if (options.ignored_mode != IgnoredMode::No) {
    for (std::size_t position = 0; position < selection.tests.size(); ++position) {
      if (selection.tests[position]->ignore) selection.adjust(position).ignore = false;
    }
  }
  return selection;
}

std::size_t benchmark_name_width(TestTable table) {
  std::size_t width = 0;
  for (std::size_t index = 0; index < table.size(); ++index) {
    if (is_benchmark(table[index])) width = std::max(width, table[index].name.size());
  }
  return width;
}

std::optional<std::uint64_t> shuffle_seed_for(const RunOptions& options) {
  // A given seed counts even when `shuffle` is off.
  if (options.shuffle_seed) return options.shuffle_seed;
  if (!options.shuffle) return std::nullopt;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which the unsigned cast would turn into a
  // huge seed.
  if (since_epoch.count() < 0) runtime_failure("Failed to get system time");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace runner
