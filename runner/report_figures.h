// The figures of the reports: durations in seconds and benchmark results.
#pragma once

#include <string>

#include "runner/records.h"

namespace runner {

// A test's duration in seconds with three decimals and "s", rounded half to even ("0.012s").
std::string format_test_duration(Duration d);
// The whole run's duration in seconds with two decimals and "s", rounded half to even ("1.25s").
std::string format_run_duration(Duration d);

// The machine-readable reals: the shortest fixed-notation text that reads back as the same double,
// with no exponent ("0.000123", "12.5").
std::string real_text(double value);
// A duration in seconds as a real (every nanosecond digit kept, also for long durations).
std::string seconds_real_text(Duration d);

// "<median, right-aligned in 14> ns/iter (+/- <deviation>)" and " = <n> MB/s" when known.
std::string format_bench_text(const BenchSummary& bench);

}  // namespace runner
