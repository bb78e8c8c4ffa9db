/*
 * The three bodies share no state and each ends by returning an empty result, so they differ only
 * in the work done before it.
 */
#include "bench/bodies.h"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace bench {

runner::TestResult trivial_body() { return std::nullopt; }

runner::TestResult sleep_body() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return std::nullopt;
}

runner::TestResult write_100mb_body() {
  constexpr std::size_t line_bytes = 100;
  constexpr std::size_t total_bytes = 100'000'000;
  // 99 letters plus the newline make 100 bytes, so 1,000,000 passes write the total exactly.
  const std::string line = std::string(line_bytes - 1, 'x') + '\n';
  for (std::size_t written = 0; written < total_bytes; written += line_bytes) std::cout << line;
  std::cout.flush();
  return std::nullopt;
}

}  // namespace bench
