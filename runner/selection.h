// Which tests a run takes and in what order: filters, skips, the ignored modes, the shuffle seed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runner/records.h"

namespace runner {

// The tests a run is given, read in place: a suite's static table of pointers, or descriptors the
// caller holds for the whole run. A large table is never copied.
class TestTable {
 public:
  TestTable(std::span<const TestDescriptor* const> entries) : entries_(entries), size_(entries.size()) {}
  TestTable(const std::vector<TestDescriptor>& descriptors) : descriptors_(descriptors), size_(descriptors.size()) {}

  std::size_t size() const { return size_; }
  const TestDescriptor& operator[](std::size_t index) const {
    return entries_.empty() ? descriptors_[index] : *entries_[index];
  }

 private:
  std::span<const TestDescriptor* const> entries_;
  std::span<const TestDescriptor> descriptors_;
  std::size_t size_ = 0;
};

// The tests a run takes, in order. Each points into the table, or into the selection's own copy
// once the run has changed a flag of it, so only the changed ones cost a descriptor.
class TestSelection {
 public:
  std::vector<const TestDescriptor*> tests;

  // Replaces the test at `position` by a copy of its own and returns the copy, to be changed.
  TestDescriptor& adjust(std::size_t position);

 private:
  std::vector<std::unique_ptr<TestDescriptor>> adjusted_;  // each copy stays where `tests` points
};

// Keeps the tests the options select, in their order, with `ignore` adjusted for --ignored/--include-ignored.
TestSelection select_tests(const RunOptions& options, TestTable table);

bool is_benchmark(const TestDescriptor& descriptor);

// The length of the longest benchmark name in `table`, 0 when there is none.
std::size_t benchmark_name_width(TestTable table);

// The shuffle seed of a run: the given seed, else the wall clock when shuffling, else none.
std::optional<std::uint64_t> shuffle_seed_for(const RunOptions& options);

}  // namespace runner
