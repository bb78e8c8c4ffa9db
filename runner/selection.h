// Which tests a run takes and in what order: filters, skips, the ignored modes, the shuffle seed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runner/records.h"

namespace runner {

// Keeps the tests the options select, in their order, with `ignore` adjusted for --ignored/--include-ignored.
std::vector<TestDescriptor> select_tests(const RunOptions& options, std::vector<TestDescriptor> tests);

bool is_benchmark(const TestDescriptor& descriptor);

// The length of the longest benchmark name among `tests`, 0 when there is none.
std::size_t benchmark_name_width(const std::vector<TestDescriptor>& tests);

// The shuffle seed of a run: the given seed, else the wall clock when shuffling, else none.
std::optional<std::uint64_t> shuffle_seed_for(const RunOptions& options);

}  // namespace runner
