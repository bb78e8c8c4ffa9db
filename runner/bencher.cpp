/*
 * Runs a benchmark routine once, or times it in equal batches and reduces the per-iteration times
 * to a summary.
 */
#include "runner/bencher.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <vector>

namespace runner {

namespace {

constexpr int sample_count = 25;
constexpr std::chrono::nanoseconds shortest_sample = std::chrono::milliseconds(1);
constexpr std::uint64_t most_iterations_per_sample = std::uint64_t{1} << 24;

double nanoseconds_per_iteration(const std::function<void()>& routine, std::uint64_t iterations) {
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < iterations; ++i) routine();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
         static_cast<double>(iterations);
}

}  // namespace

void Bencher::iter(const std::function<void()>& routine) {
  if (mode_ == Mode::RunOnce) {
    routine();
    return;
  }
  // Grow the batch until one sample is long enough for the clock's resolution not to matter.
  std::uint64_t iterations = 1;
  // A steady 100 ns routine stops at 16384 iterations (about 1.6 ms), as 8192 take only 0.8 ms.
  // The cap bounds the doubling for routines too quick to reach the minimum.
  while (iterations < most_iterations_per_sample &&
         nanoseconds_per_iteration(routine, iterations) * static_cast<double>(iterations) <
             static_cast<double>(shortest_sample.count())) {
    iterations *= 2;
  }
  std::vector<double> samples;
  for (int i = 0; i < sample_count; ++i) samples.push_back(nanoseconds_per_iteration(routine, iterations));
  std::sort(samples.begin(), samples.end());
  BenchSummary summary;
  // With 25 sorted samples this is index 12, the exact middle.
  summary.median = samples[samples.size() / 2];
  // The full spread from fastest to slowest sample, not a standard deviation.
  summary.deviation = samples.back() - samples.front();
  summary.sum = std::accumulate(samples.begin(), samples.end(), 0.0);
  if (bytes != 0 && summary.median > 0) {
    // Bytes per nanosecond times 1000 gives millions of bytes per second: 4096 bytes at a median
    // of 2048 ns yield 2000. Fractions are dropped.
    summary.mb_s = static_cast<std::uint64_t>(static_cast<double>(bytes) * 1000.0 / summary.median);
  }
  summary_ = summary;
}

}  // namespace runner
