// A small suite on the runner whose reports the end-to-end test pins down: passing, failing,
// should-panic in every form, ignored with a message, and output from a test and from its thread.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "platform/arguments.h"
#include "platform/console.h"
#include "runner/capture.h"
#include "runner/check.h"
#include "runner/execution.h"
#include "runner/test_thread.h"
#include "tests/support/fixture_entry.h"

namespace {

using runner::TestDescriptor;
using runner::TestResult;

TestResult aborts_after_printing() {
  std::cout << "printed before the abort\n";
  std::terminate();
}

TestResult fails_equality() {
  runner::check_eq(1, 2, "numbers differ");
  return std::nullopt;
}

TestResult passes() { return std::nullopt; }

TestResult prints_and_passes() {
  std::cout << "hello from the test\n";
  return std::nullopt;
}

TestResult panics_as_expected() {
  runner::check(false, "boom");
  return std::nullopt;
}

TestResult thread_prints_then_fails() {
  std::thread helper = runner::spawn_captured_thread([] { std::cerr << "hello from a helper thread\n"; });
  helper.join();
  runner::check_that(false, "helper.succeeded()");
  return std::nullopt;
}

constexpr TestDescriptor entry(std::string_view name, unsigned line, runner::StaticTestFn body) {
  return test_support::fixture_entry("tests\\runner_e2e\\fixture.cpp", name, line, body);
}

constexpr TestDescriptor with_should_panic(TestDescriptor d, runner::ShouldPanicMode mode,
                                           std::string_view expected = {}) {
  d.should_panic = {mode, expected};
  return d;
}

constexpr TestDescriptor ignored(TestDescriptor d, std::string_view message) {
  d.ignore = true;
  d.ignore_message = message;
  return d;
}

constexpr TestDescriptor abort_case =
    ignored(entry("abort_after_printing", 16, aborts_after_printing), "ends the process on purpose");
constexpr TestDescriptor fails_case = entry("fails_equality", 21, fails_equality);
constexpr TestDescriptor passes_case = entry("passes", 26, passes);
constexpr TestDescriptor prints_case = entry("prints_and_passes", 28, prints_and_passes);
constexpr TestDescriptor should_panic_case =
    with_should_panic(entry("should_panic_any", 33, panics_as_expected), runner::ShouldPanicMode::Yes);
constexpr TestDescriptor should_panic_text_case = with_should_panic(
    entry("should_panic_matching_text", 33, panics_as_expected), runner::ShouldPanicMode::YesWithMessage, "oo");
constexpr TestDescriptor should_panic_missed_case =
    with_should_panic(entry("should_panic_not_panicking", 26, passes), runner::ShouldPanicMode::Yes);
constexpr TestDescriptor should_panic_wrong_text_case = with_should_panic(
    entry("should_panic_wrong_text", 33, panics_as_expected), runner::ShouldPanicMode::YesWithMessage, "bang");
constexpr TestDescriptor thread_case = entry("thread_prints_then_fails", 38, thread_prints_then_fails);

constexpr const TestDescriptor* table[] = {
    &abort_case,          &fails_case,           &passes_case,
    &prints_case,         &should_panic_case,    &should_panic_text_case,
    &should_panic_missed_case, &should_panic_wrong_text_case, &thread_case,
};

// The child side of the child-process strategy, which the runner leaves to the program: run the
// named test alone and exit with 50 when it did what it should.
int run_as_child(std::string_view name) {
  runner::adopt_main_thread();
  platform::use_binary_standard_streams();
  for (const TestDescriptor* test : table) {
    if (test->name != name) continue;
    bool panicked = false;
    try {
      panicked = test->test_fn.test().has_value();
    } catch (const runner::TestFailure&) {
      panicked = true;
    }
    bool expected = test->should_panic.mode != runner::ShouldPanicMode::No;
    return panicked == expected ? 50 : 101;
  }
  return 2;
}

}  // namespace

int main() {
  if (const char* child_test = std::getenv("RUNNER_CHILD_TEST")) return run_as_child(child_test);
  if (std::getenv("RUNNER_E2E_PANIC_ABORT") != nullptr) {
    // As a program built to abort on failure would start: the child-process strategy.
    std::vector<TestDescriptor> tests;
    for (const TestDescriptor* test : table) tests.push_back(*test);
    runner::run_with_args(platform::process_arguments(), std::move(tests), runner::EntryOptions{false, true});
    return 0;
  }
  runner::run_static_tests(table);
  return 0;
}
