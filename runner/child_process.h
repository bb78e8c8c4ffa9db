// The child-process strategy, both halves: the parent starts the test program again with a marker
// naming one test, the child runs just that test and tells the parent by its exit status.
#pragma once

#include <span>
#include <string_view>

#include "runner/strategies.h"

namespace runner {

// The markers in a child's environment: the name of the test to run, and that it is a benchmark run.
inline constexpr const char* child_test_setting = "RUNNER_CHILD_TEST";
inline constexpr const char* child_bench_setting = "RUNNER_CHILD_BENCH";

// Parent half: runs the entry's test in a child process and judges it by its exit status.
FinishedTest run_in_child(const RunEntry& entry, const StrategySettings& settings);

// Child half: runs the test named `name` from `table` on the calling thread; returns the exit status
// the parent reads (child_success_status when it ended as expected).
int run_as_child(std::span<const TestDescriptor* const> table, std::string_view name);

}  // namespace runner
