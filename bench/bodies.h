// Test bodies of the benchmark suites; the generated tables point at them.
#pragma once

#include "runner/test_descriptor.h"

namespace bench {

// Does nothing: what the runner itself costs per test.
runner::TestResult trivial_body();

// Sleeps 50 ms: what the dispatcher gains from more workers when tests wait rather than compute.
runner::TestResult sleep_body();

// Writes 100 MB through std::cout in 100-byte lines: what capturing costs per byte.
runner::TestResult write_100mb_body();

}  // namespace bench
