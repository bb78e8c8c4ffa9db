// A small suite on the runner with hostile names, messages and output; machine_report_test runs it
// as a process and checks its JSON events and JUnit documents.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "runner/bencher.h"
#include "runner/check.h"
#include "runner/execution.h"
#include "tests/support/fixture_entry.h"

namespace {

using runner::TestDescriptor;
using runner::TestResult;

TestResult passes_quietly() { return std::nullopt; }

// The text holds "<?xml" and "]]>", two sequences that the CDATA wrapping of the JUnit document
// has to split. Since the test passes, its output reaches a report only under --show-output.
TestResult passes_talking() {
  std::cout << "talks <?xml ]]> & \"done\"\nsecond line\n";
  return std::nullopt;
}

TestResult fails_with_hostile_output() {
  // The byte 0xFF is not valid UTF-8 and has to come back as one U+FFFD, while 0xC3 0xA9 is a
  // valid letter and has to survive. The tests compare the start of this text up to the first
  // "red".
  std::cout << "]]>\n<?xml version?>\n\n"
               "esc \x1b[31mred\x1b[0m bell \x07 del \x7f bad \xFF letter \xC3\xA9\n\n";
  runner::check(false, "failure with \"quotes\" <&> and\na line feed");
  return std::nullopt;
}

TestResult panics() {
  runner::check(false, "boom");
  return std::nullopt;
}

// Long enough to pass any critical time of a few milliseconds under --ensure-time.
TestResult sleeps() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  return std::nullopt;
}

constexpr TestDescriptor entry(std::string_view name, unsigned line, runner::StaticTestFn body) {
  return test_support::fixture_entry("tests\\unit\\machine_report_fixture.cpp", name, line, body);
}

// Takes the descriptor by value, so it changes a copy and can be used in constant initialisers.
constexpr TestDescriptor ignored(TestDescriptor d, std::optional<std::string_view> message) {
  d.ignore = true;
  d.ignore_message = message;
  return d;
}

// The body it is used with panics with "boom", which does not contain this text, so the test
// counts as failed although it panics.
constexpr TestDescriptor expects_other_panic(TestDescriptor d) {
  d.should_panic = {runner::ShouldPanicMode::YesWithMessage, "a \"text\" never <printed>"};
  return d;
}

// In ascending name order, as a static table is.
constexpr TestDescriptor quiet_case = entry("a_passes_quietly", 15, passes_quietly);
constexpr TestDescriptor talking_case = entry("b_passes_talking", 17, passes_talking);
constexpr TestDescriptor hostile_case =
    entry("c_fails \"quoted\" back\\slash \x01 del\x7f letter \xC3\xA9 <&>", 22, fails_with_hostile_output);
constexpr TestDescriptor line_feed_case = entry("d_passes_with\na line feed", 15, passes_quietly);
constexpr TestDescriptor ignored_message_case =
    ignored(entry("e_ignored_with_message", 15, passes_quietly), "needs \"net\" <&>\nsoon");
constexpr TestDescriptor ignored_plain_case = ignored(entry("f_ignored_plain", 15, passes_quietly), std::nullopt);
constexpr TestDescriptor sleeps_case = entry("g_sleeps", 35, sleeps);
constexpr TestDescriptor wrong_panic_case = expects_other_panic(entry("h_panics_with_other_text", 29, panics));

// The tests address events by their position in this order, so a new entry shifts their indices
// and totals.
constexpr const TestDescriptor* table[] = {
    &quiet_case,         &talking_case,       &hostile_case, &line_feed_case,
    &ignored_message_case, &ignored_plain_case, &sleeps_case,  &wrong_panic_case,
};

// Selected by MACHINE_REPORT_BENCHMARKS instead of the table above: a benchmark to measure.
TestResult sums_numbers(runner::Bencher& bencher) {
  // volatile obliges the compiler to carry out each increment, so the loop body is not optimised
  // away.
  volatile unsigned sink = 0;
  bencher.iter([&] { sink = sink + 1; });
  return std::nullopt;
}

constexpr TestDescriptor bench_case = [] {
  // Starts from an ordinary entry and then swaps in the benchmark body, so passes_quietly does not
  // run here.
  TestDescriptor d = entry("benches::sums", 75, passes_quietly);
  d.test_kind = runner::TestKind::Unit;
  d.test_fn = runner::TestFn::static_bench(sums_numbers);
  return d;
}();

constexpr const TestDescriptor* bench_table[] = {&bench_case};

}  // namespace

int main() {
  // The presence of the variable decides, not its value: "0" selects the benchmark as well.
  if (std::getenv("MACHINE_REPORT_BENCHMARKS") != nullptr) {
    runner::run_static_tests(bench_table);
    return 0;
  }
  runner::run_static_tests(table);
  return 0;
}
