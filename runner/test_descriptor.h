// The static description of one test case, as the suite's table registers it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runner {

enum class TestKind { Unit, Integration, Documentation, Unknown };

enum class ShouldPanicMode { No, Yes, YesWithMessage };

struct ShouldPanic {
  ShouldPanicMode mode = ShouldPanicMode::No;
  std::string_view expected;  // only meaningful with YesWithMessage
};

class Bencher;

// A case body's result: nullopt is success, a text is a failure text.
using TestResult = std::optional<std::string>;
using StaticTestFn = TestResult (*)();
using StaticBenchFn = TestResult (*)(Bencher&);

// How the reports align a name: benchmarks being measured are padded on the right.
enum class NamePadding { None, PadOnRight };

enum class TestFnKind { StaticTest, StaticBench };

struct TestFn {
  TestFnKind kind = TestFnKind::StaticTest;
  StaticTestFn test = nullptr;
  StaticBenchFn bench = nullptr;

  static constexpr TestFn static_test(StaticTestFn fn) { return {TestFnKind::StaticTest, fn, nullptr}; }
  static constexpr TestFn static_bench(StaticBenchFn fn) { return {TestFnKind::StaticBench, nullptr, fn}; }
};

// Plain immutable data with static lifetime; the runner reads a table in place and never changes it.
struct TestDescriptor {
  std::string_view name;
  bool ignore = false;
  std::optional<std::string_view> ignore_message;
  std::string_view source_path;
  unsigned start_line = 0;
  unsigned start_col = 0;
  unsigned end_line = 0;
  unsigned end_col = 0;
  ShouldPanic should_panic;
  bool compile_fail = false;
  bool compile_only = false;
  TestKind test_kind = TestKind::Unknown;
  TestFn test_fn;
  // Not part of a table entry: the runner marks its own copies when it builds the run list.
  NamePadding padding = NamePadding::None;
};

// An integration test as a suite's table enters it: run on its own thread, not ignored, expected
// to return without a panic, found at the given span of `source_path`.
constexpr TestDescriptor integration_test(std::string_view name, std::string_view source_path, unsigned start_line,
                                          unsigned start_col, unsigned end_line, unsigned end_col, StaticTestFn fn) {
  return TestDescriptor{
      .name = name,
      .ignore = false,
      .ignore_message = std::nullopt,
      .source_path = source_path,
      .start_line = start_line,
      .start_col = start_col,
      .end_line = end_line,
      .end_col = end_col,
      .should_panic = ShouldPanic{ShouldPanicMode::No, {}},
      .compile_fail = false,
      .compile_only = false,
      .test_kind = TestKind::Integration,
      .test_fn = TestFn::static_test(fn),
  };
}

}  // namespace runner
