// How one test runs: in process on its own thread, in a child process of its own, or as a measured
// benchmark; whatever goes wrong, each way yields exactly one result.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runner/capture.h"
#include "runner/records.h"

namespace runner {

struct RunEntry {
  std::size_t id = 0;
  TestDescriptor descriptor;
};

// What every test thread needs to know about the run; copied into each thread.
struct StrategySettings {
  bool no_capture = false;
  std::optional<TimingOptions> timing;
  bool child_process = false;
  bool run_benchmarks = false;
  std::string program_path;
  std::shared_ptr<const StandardStreamStates> clean_streams;  // as they were when the run started
};

// Runs the test in process or in a child, as `settings` say; when running it throws, the test fails
// with what it printed. A thread exit goes on unwinding.
FinishedTest run_or_break_down(const RunEntry& entry, const StrategySettings& settings,
                               const std::shared_ptr<CaptureBuffer>& output);

// Runs a benchmark's measurement on the calling thread, its output captured.
FinishedTest measure_benchmark(const RunEntry& entry, const StrategySettings& settings);

// The result of a test whose run broke down (its thread exited, or running it threw): failed, with
// whatever it printed and the note when there is one. Allocates nothing but the note.
FinishedTest broken_down(const RunEntry& entry, CaptureBuffer& buffer, const char* note = nullptr) noexcept;

}  // namespace runner
