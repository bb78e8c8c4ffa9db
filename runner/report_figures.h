// The figures of the console reports: durations in seconds and benchmark results.
#pragma once

#include <string>

#include "runner/records.h"

namespace runner {

// A test's duration in seconds with three decimals and "s", rounded half to even ("0.012s").
std::string format_test_duration(Duration d);
// The whole run's duration in seconds with two decimals and "s", rounded half to even ("1.25s").
std::string format_run_duration(Duration d);

// "<median, right-aligned in 14> ns/iter (+/- <deviation>)" and " = <n> MB/s" when known.
std::string format_bench_text(const BenchSummary& bench);

}  // namespace runner
