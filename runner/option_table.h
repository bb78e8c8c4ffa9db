// The command line's option table: every option with its names, value, whether the usage text
// lists it, and its help; the order is the usage text's.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace runner::cli {

enum class Arity { Flag, Value, Repeatable };

struct OptionSpec {
  std::string_view short_name;  // empty when the option has none
  std::string_view long_name;   // empty when the option has none
  std::string_view hint;        // value hint, for options that take a value
  Arity arity;
  bool listed;  // false: accepted but left out of the usage text
  std::string_view help;
};

// Indices into option_table; the order is the usage text's and the one used to name a repeated option.
enum Opt : std::size_t {
  include_ignored,
  ignored,
  force_run_in_process,
  exclude_should_panic,
  test,
  bench,
  list,
  fail_fast,
  help,
  logfile,
  no_capture,
  nocapture_alias,
  test_threads,
  skip,
  quiet,
  exact,
  color,
  format,
  show_output,
  unstable,
  report_time,
  ensure_time,
  shuffle,
  shuffle_seed,
  option_count
};

// Continuation lines keep the twelve-space indentation they are stored with; the usage layout drops it.
inline constexpr std::array<OptionSpec, option_count> option_table{{
    {"", "include-ignored", "", Arity::Flag, true, "Run ignored and not ignored tests"},
    {"", "ignored", "", Arity::Flag, true, "Run only ignored tests"},
    {"", "force-run-in-process", "", Arity::Flag, true,
     "Forces tests to run in-process even when they are built to abort the process on failure"},
    {"", "exclude-should-panic", "", Arity::Flag, true, "Excludes tests marked as should_panic"},
    {"", "test", "", Arity::Flag, true, "Run tests and not benchmarks"},
    {"", "bench", "", Arity::Flag, true, "Run benchmarks instead of tests"},
    {"", "list", "", Arity::Flag, true, "List all tests and benchmarks"},
    {"", "fail-fast", "", Arity::Flag, true, "Don't start new tests after the first failure"},
    {"h", "help", "", Arity::Flag, true, "Display this message"},
    {"", "logfile", "PATH", Arity::Value, true, "Write logs to the specified file (deprecated)"},
    {"", "no-capture", "", Arity::Flag, true, "don't capture stdout/stderr of each task, allow printing directly"},
    {"", "nocapture", "", Arity::Flag, false, "Deprecated, use `--no-capture`"},
    {"", "test-threads", "n_threads", Arity::Value, true, "Number of threads used for running tests in parallel"},
    {"", "skip", "FILTER", Arity::Repeatable, true,
     "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    {"q", "quiet", "", Arity::Flag, true,
     "Display one character per test instead of one line. Alias to --format=terse"},
    {"", "exact", "", Arity::Flag, true, "Exactly match filters rather than by substring"},
    {"", "color", "auto|always|never", Arity::Value, true,
     "Configure coloring of output:\n"
     "            auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "            always = always colorize output;\n"
     "            never  = never colorize output;"},
    // The value hint and a line per format come from the report-format registry (usage.cpp).
    {"", "format", "", Arity::Value, true, "Configure formatting of output:"},
    {"", "show-output", "", Arity::Flag, true, "Show captured stdout of successful tests"},
    {"Z", "", "unstable-options", Arity::Value, true,
     "Enable experimental flags. Valid options:\n"
     "            unstable-options = Allow use of experimental features"},
    {"", "report-time", "", Arity::Flag, true,
     "Show execution time of each test.\n"
     "\n"
     "            Threshold values for colorized output can be configured through RUNNER_TIME_UNIT (unit tests), "
     "RUNNER_TIME_INTEGRATION (integration tests) and RUNNER_TIME_DOC (documentation tests).\n"
     "\n"
     "            Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
     "            Durations must be specified in milliseconds, e.g. `500,2000` means that the warn time\n"
     "            is 0.5 seconds, and the critical time is 2 seconds.\n"
     "\n"
     "            Not available for --format=terse"},
    {"", "ensure-time", "", Arity::Flag, true,
     "Treat excess of the test execution time limit as error.\n"
     "\n"
     "            Threshold values for this option can be configured through RUNNER_TIME_UNIT (unit tests), "
     "RUNNER_TIME_INTEGRATION (integration tests) and RUNNER_TIME_DOC (documentation tests).\n"
     "\n"
     "            Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
     "\n"
     "            `CRITICAL_TIME` here means the limit that should not be exceeded by test."},
    {"", "shuffle", "", Arity::Flag, true, "Run tests in random order"},
    {"", "shuffle-seed", "SEED", Arity::Value, true,
     "Run tests in random order; seed the random number generator with SEED"},
}};

}  // namespace runner::cli
