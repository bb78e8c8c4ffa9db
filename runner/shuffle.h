// The seeded shuffle of the test list: a keyed hash (SipHash-1-3 with zero keys) drives a
// Fisher-Yates walk, so one seed and one selection always give one order on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/test_descriptor.h"

namespace runner {

// SipHash with `compression_rounds` and `finalization_rounds` over `bytes`, keyed with (k0, k1).
std::uint64_t siphash(unsigned compression_rounds, unsigned finalization_rounds, std::uint64_t k0,
                      std::uint64_t k1, std::string_view bytes);

// SipHash-1-3 with both keys zero: the hash the shuffle uses.
std::uint64_t shuffle_hash(std::string_view bytes);

// The bytes hashed for the shuffle's extra input: the count, then per test 2, its name, 0xFF and its padding mark.
std::string shuffle_identity_bytes(const std::vector<TestDescriptor>& tests);

// For `count` tests whose identity hashes to `extra`: the original index of the test at each position.
std::vector<std::size_t> shuffled_order(std::size_t count, std::uint64_t extra, std::uint64_t seed);

// Reorders `tests` (with anything that travels along) for `seed`.
template <class Test, class DescriptorOf>
void shuffle_tests(std::vector<Test>& tests, std::uint64_t seed, DescriptorOf descriptor_of) {
  std::vector<TestDescriptor> descriptors;
  descriptors.reserve(tests.size());
  for (const Test& test : tests) descriptors.push_back(descriptor_of(test));
  std::uint64_t extra = shuffle_hash(shuffle_identity_bytes(descriptors));
  std::vector<std::size_t> order = shuffled_order(tests.size(), extra, seed);
  std::vector<Test> reordered;
  reordered.reserve(tests.size());
  for (std::size_t index : order) reordered.push_back(std::move(tests[index]));
  tests = std::move(reordered);
}

}  // namespace runner
