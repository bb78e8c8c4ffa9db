// The dispatcher: starts the selected tests on their threads, at most `workers` at a time, reports
// each as it starts, turns slow and finishes, stops on the first failure under --fail-fast, then
// measures the benchmarks one after another.
#pragma once

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "runner/records.h"
#include "runner/run_accounting.h"

namespace runner {

// How the dispatcher runs; tests shorten the slow-test warning deadline and the abandon grace.
struct DispatchSettings {
  std::size_t workers = 1;
  std::chrono::steady_clock::duration slow_after = std::chrono::seconds(60);
  // How long a stopped run waits for the tests it abandoned to end before it leaves them running.
  std::chrono::steady_clock::duration abandon_grace = std::chrono::seconds(10);
  std::size_t stack_size = 2 * 1024 * 1024;
  std::string program_path;  // the executable started by the child-process strategy
};

// A test waiting in the run list: its descriptor stays in the selected tests, which outlive the
// dispatch, so a large table is not held twice; a test's thread gets its own copy.
struct QueuedTest {
  std::size_t id = 0;
  const TestDescriptor* descriptor = nullptr;
};

// Runs `tests` (in this order, as workers free up) and then `benchmarks`; the first error of the
// report ends the dispatch.
std::error_code dispatch(const RunOptions& options, const DispatchSettings& settings, RunAccounting& accounting,
                         std::vector<QueuedTest> tests, std::vector<QueuedTest> benchmarks);

}  // namespace runner
