// What a benchmark body is handed: it passes the routine to measure to `iter`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "runner/records.h"

namespace runner {

class Bencher {
 public:
  enum class Mode { RunOnce, Measure };
  explicit Bencher(Mode mode) : mode_(mode) {}

  // Runs `routine` once (a benchmark run as a test) or enough times to measure it.
  void iter(const std::function<void()>& routine);

  // Bytes one iteration processes; when set, the summary carries a throughput.
  std::uint64_t bytes = 0;

  // The measurement, once `iter` has measured something.
  std::optional<BenchSummary> summary() const { return summary_; }

 private:
  Mode mode_;
  std::optional<BenchSummary> summary_;
};

}  // namespace runner
