// Hand-written rather than built on an option library: the splitting rules, the order of validation,
// every message and the usage layout must come out byte for byte as this runner defines them.
#include "runner/options.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <utility>

#include "runner/escaping.h"

namespace runner {

namespace {

constexpr std::string_view channel_words = "preview channel";
constexpr std::string_view no_program_name = "...";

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

// Windows names files in UTF-16, so bytes that are not UTF-8 cannot name one there and the path
// conversion throws: such bytes are repaired instead. Elsewhere the bytes pass unchanged.
std::filesystem::path log_file_path(const std::string& text) {
  try {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
  } catch (const std::filesystem::filesystem_error&) {
    const std::string repaired = to_valid_utf8(text);
    return std::filesystem::path(std::u8string(repaired.begin(), repaired.end()));
  }
}

// Continuation lines keep the twelve-space indentation they are stored with; the usage layout drops it.
constexpr std::array<OptionSpec, option_count> option_table{{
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
    {"", "format", "pretty|terse|json|junit", Arity::Value, true,
     "Configure formatting of output:\n"
     "            pretty = Print verbose output;\n"
     "            terse  = Display one character per test;\n"
     "            json   = Output a json document;\n"
     "            junit  = Output a JUnit document"},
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

constexpr std::string_view guide_text =
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all tests matching any of the filters.\n"
    "\n"
    "By default, all tests are run in parallel. This can be altered with the\n"
    "--test-threads flag when running tests (set it to 1).\n"
    "\n"
    "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
    "the tests in random order. Pass the generated \"shuffle seed\" to\n"
    "--shuffle-seed to run the tests in the same order again. Note that\n"
    "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
    "parallel.\n"
    "\n"
    "All tests have their standard output and standard error captured by default.\n"
    "Pass --no-capture, or set RUNNER_NOCAPTURE to any value other than \"0\", to let\n"
    "them print directly instead. Logging is not captured by default.\n"
    "\n"
    "Test Attributes:\n"
    "\n"
    "    Tests are the TestDescriptor entries of the suite's table:\n"
    "\n"
    "    test_fn = TestFn::static_test(body) - Marks `body` as a test: a function\n"
    "        without arguments that passes when it returns without a failure.\n"
    "    test_fn = TestFn::static_bench(body) - Marks `body` as a benchmark: it takes\n"
    "        a Bencher& and is measured with --bench, else run once as a test.\n"
    "    should_panic = {ShouldPanicMode::Yes} - The test passes only when its body\n"
    "        fails.\n"
    "    should_panic = {ShouldPanicMode::YesWithMessage, \"text\"} - The test passes\n"
    "        only when its body fails with a failure text that contains \"text\".\n"
    "    ignore = true - Does not run the test and reports it as ignored;\n"
    "        ignore_message may say why. Ignored tests run only with --ignored or\n"
    "        --include-ignored.\n";

constexpr std::size_t description_column = 24;
constexpr std::size_t row_width = 54;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && is_white_space(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !is_white_space(line[pos])) ++pos;
    if (pos > start) words.push_back(line.substr(start, pos - start));
  }
  return words;
}

// Every line of the help text packed greedily into rows of at most row_width; empty lines give no row.
std::vector<std::string> description_rows(std::string_view help) {
  std::vector<std::string> rows;
  std::size_t line_start = 0;
  while (line_start <= help.size()) {
    std::size_t line_end = help.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = help.size();
    std::string row;
    for (std::string_view word : split_words(help.substr(line_start, line_end - line_start))) {
      if (!row.empty() && row.size() + 1 + word.size() > row_width) {
        rows.push_back(std::move(row));
        row.clear();
      }
      if (!row.empty()) row += ' ';
      row += word;
    }
    if (!row.empty()) rows.push_back(std::move(row));
    line_start = line_end + 1;
  }
  return rows;
}

std::string usage_entry(const OptionSpec& option) {
  std::string head = "    ";
  if (!option.short_name.empty()) {
    head += "-" + std::string(option.short_name) + (option.long_name.empty() ? " " : ", ");
  } else {
    head += "    ";
  }
  if (!option.long_name.empty()) head += "--" + std::string(option.long_name) + " ";
  if (option.arity != Arity::Flag) head += option.hint;
  const std::string indent(description_column, ' ');
  if (head.size() < description_column) {
    head.resize(description_column, ' ');
  } else {
    head += "\n" + indent;
  }
  const std::vector<std::string> rows = description_rows(option.help);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) head += "\n" + indent;
    head += rows[i];
  }
  return head;
}

// Bytes of the UTF-8 character at `pos`, so an unknown short option is named by its whole character;
// a byte that starts no well-formed sequence counts alone.
std::size_t character_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (pos + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

std::optional<Opt> find_long(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < option_count; ++i) {
    if (option_table[i].long_name == name) return static_cast<Opt>(i);
  }
  return std::nullopt;
}

std::optional<Opt> find_short(std::string_view name) {
  for (std::size_t i = 0; i < option_count; ++i) {
    if (option_table[i].short_name == name) return static_cast<Opt>(i);
  }
  return std::nullopt;
}

// The options and free arguments of a command line, before any validation.
struct SplitArguments {
  std::array<std::vector<std::string>, option_count> occurrences;  // one value per occurrence ("" for flags)
  std::vector<std::string> free;

  bool given(Opt opt) const { return !occurrences[opt].empty(); }
  const std::string* value(Opt opt) const { return given(opt) ? &occurrences[opt].front() : nullptr; }
};

struct SplitOrError {
  SplitArguments split;
  std::optional<std::string> error;
};

std::string unrecognized(std::string_view name) { return "Unrecognized option: '" + std::string(name) + "'"; }
std::string value_missing(std::string_view name) { return "Argument to option '" + std::string(name) + "' missing"; }

std::optional<std::string> repeated_option_error(const SplitArguments& split) {
  for (std::size_t i = 0; i < option_count; ++i) {
    const OptionSpec& option = option_table[i];
    if (option.arity == Arity::Repeatable || split.occurrences[i].size() < 2) continue;
    const std::string_view name = option.long_name.empty() ? option.short_name : option.long_name;
    return "Option '" + std::string(name) + "' given more than once";
  }
  return std::nullopt;
}

SplitOrError split_arguments(const std::vector<std::string>& args) {
  SplitOrError result;
  SplitArguments& split = result.split;
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      split.free.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg.starts_with("--")) {
      const std::string_view body = arg.substr(2);
      const std::size_t equals = body.find('=');
      const std::string_view name = body.substr(0, equals);
      const std::optional<Opt> opt = find_long(name);
      if (!opt) return {{}, unrecognized(name)};
      if (option_table[*opt].arity == Arity::Flag) {
        if (equals != std::string_view::npos) {
          return {{}, "Option '" + std::string(name) + "' does not take an argument"};
        }
        split.occurrences[*opt].emplace_back();
      } else if (equals != std::string_view::npos) {
        split.occurrences[*opt].emplace_back(body.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        split.occurrences[*opt].push_back(args[++i]);
      } else {
        return {{}, value_missing(name)};
      }
      continue;
    }
    const std::string_view cluster = arg.substr(1);
    std::size_t pos = 0;
    while (pos < cluster.size()) {
      const std::size_t length = character_length(cluster, pos);
      const std::string_view name = cluster.substr(pos, length);
      pos += length;
      const std::optional<Opt> opt = find_short(name);
      if (!opt) return {{}, unrecognized(name)};
      if (option_table[*opt].arity == Arity::Flag) {
        split.occurrences[*opt].emplace_back();
        continue;
      }
      if (pos < cluster.size()) {
        split.occurrences[*opt].emplace_back(cluster.substr(pos));
      } else if (i + 1 < args.size()) {
        split.occurrences[*opt].push_back(args[++i]);
      } else {
        return {{}, value_missing(name)};
      }
      break;
    }
  }
  result.error = repeated_option_error(split);
  return result;
}

std::string flag_gate_text(std::string_view long_name) {
  return "The \"" + std::string(long_name) + "\" flag is only accepted on the " + std::string(channel_words) +
         " with -Z unstable-options";
}

std::string option_gate_text(std::string_view long_name) {
  return "The \"" + std::string(long_name) + "\" option is only accepted on the " + std::string(channel_words) +
         " with -Z unstable-options";
}

std::string format_gate_text(std::string_view format_name) {
  return "The \"" + std::string(format_name) + "\" format is only accepted on the " + std::string(channel_words) +
         " with -Z unstable-options";
}

// A switch-like setting is on when present with any value other than exactly "0".
bool setting_is_on(EnvReader env, const char* name) {
  const std::optional<std::string> value = env(name);
  return value && *value != "0";
}

ParseOutcome error_outcome(std::string text) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::Error;
  outcome.text = std::move(text);
  return outcome;
}

ParseOutcome runtime_failure_outcome(std::string text) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::RuntimeFailure;
  outcome.text = std::move(text);
  return outcome;
}

// The experimental gate: whether it is open, or the error text of a refused -Z.
struct GateOrError {
  bool open = false;
  std::optional<std::string> error;
};

GateOrError check_gate(const SplitArguments& split, EnvReader env) {
  const std::string* value = split.value(unstable);
  if (!value) return {};
  if (!env(experimental_setting)) return {false, "the option `Z` is only accepted on the " + std::string(channel_words)};
  if (*value != "unstable-options") return {false, std::string("Unrecognized option to `Z`")};
  return {true, std::nullopt};
}

std::optional<std::string> read_format(const SplitArguments& split, bool gate_open, OutputFormat& format) {
  const std::string* value = split.value(Opt::format);
  if (!value) {
    format = split.given(quiet) ? OutputFormat::Terse : OutputFormat::Pretty;
    return std::nullopt;
  }
  if (*value == "pretty") format = OutputFormat::Pretty;
  else if (*value == "terse") format = OutputFormat::Terse;
  else if (*value == "json" || *value == "junit") {
    if (!gate_open) return format_gate_text(*value);
    format = *value == "json" ? OutputFormat::Json : OutputFormat::Junit;
  } else {
    return "argument for --format must be pretty, terse, json or junit (was " + *value + ")";
  }
  return std::nullopt;
}

std::optional<std::string> read_color(const SplitArguments& split, ColorChoice& color) {
  const std::string* value = split.value(Opt::color);
  if (!value || *value == "auto") color = ColorChoice::Auto;
  else if (*value == "always") color = ColorChoice::Always;
  else if (*value == "never") color = ColorChoice::Never;
  else return "argument for --color must be auto, always, or never (was " + *value + ")";
  return std::nullopt;
}

std::optional<std::string> read_test_threads(const SplitArguments& split, std::optional<std::size_t>& threads) {
  const std::string* value = split.value(test_threads);
  if (!value) return std::nullopt;
  NumberReading reading = read_unsigned_decimal(*value);
  if (reading.value && *reading.value > std::numeric_limits<std::size_t>::max()) {
    reading = {std::nullopt, "number too large to fit in target type"};
  }
  if (!reading.value) {
    return "argument for --test-threads must be a number > 0 (error: " + std::string(reading.reason) + ")";
  }
  if (*reading.value == 0) return std::string("argument for --test-threads must not be 0");
  threads = static_cast<std::size_t>(*reading.value);
  return std::nullopt;
}

ParseOutcome validate(const SplitArguments& split, EnvReader env) {
  ParseOutcome outcome;
  RunOptions& options = outcome.options;

  const GateOrError gate = check_gate(split, env);
  if (gate.error) return error_outcome(*gate.error);

  for (Opt gated : {force_run_in_process, exclude_should_panic, fail_fast, report_time, ensure_time}) {
    if (split.given(gated) && !gate.open) return error_outcome(flag_gate_text(option_table[gated].long_name));
  }
  options.force_run_in_process = split.given(force_run_in_process);
  options.exclude_should_panic = split.given(exclude_should_panic);
  options.fail_fast = split.given(fail_fast);
  if (split.given(report_time) || split.given(ensure_time)) {
    TimeThresholdsOrError thresholds = read_time_thresholds(env, split.given(ensure_time));
    if (thresholds.error) return runtime_failure_outcome(*thresholds.error);
    options.timing = thresholds.timing;
  }
  if (split.given(shuffle) && !gate.open) return error_outcome(flag_gate_text(option_table[shuffle].long_name));
  options.shuffle = split.given(shuffle) || (gate.open && setting_is_on(env, shuffle_setting));

  if (const std::string* seed = split.value(shuffle_seed)) {
    if (!gate.open) return error_outcome(option_gate_text(option_table[shuffle_seed].long_name));
    const NumberReading reading = read_unsigned_decimal(*seed);
    if (!reading.value) {
      return error_outcome("argument for --shuffle-seed must be a number (error: " + std::string(reading.reason) + ")");
    }
    options.shuffle_seed = reading.value;
  } else if (gate.open) {
    if (std::optional<std::string> setting = env(shuffle_seed_setting)) {
      const NumberReading reading = read_unsigned_decimal(*setting);
      if (!reading.value) {
        return runtime_failure_outcome(std::string(shuffle_seed_setting) + " is `" + *setting + "`, should be a number.");
      }
      options.shuffle_seed = reading.value;
    }
  }

  options.exact = split.given(exact);
  options.list = split.given(list);
  options.skip = split.occurrences[skip];
  options.run_benchmarks = split.given(bench);
  options.run_tests = !split.given(bench) || split.given(test);
  // Arguments arrive as UTF-8 on every platform; a narrow path would be read in the ANSI code page on Windows.
  if (const std::string* path = split.value(logfile)) {
    options.log_file = log_file_path(*path);
  }

  if (split.given(include_ignored) && split.given(ignored)) {
    return error_outcome("the options --include-ignored and --ignored are mutually exclusive");
  }
  options.ignored_mode = split.given(include_ignored) ? IgnoredMode::Yes
                         : split.given(ignored)       ? IgnoredMode::Only
                                                      : IgnoredMode::No;
  options.filters = split.free;
  options.no_capture =
      split.given(no_capture) || split.given(nocapture_alias) || setting_is_on(env, nocapture_setting);

  if (auto error = read_test_threads(split, options.test_threads)) return error_outcome(*error);
  if (auto error = read_color(split, options.color)) return error_outcome(*error);
  if (auto error = read_format(split, gate.open, options.format)) return error_outcome(*error);
  options.show_output = split.given(show_output);
  options.panic_abort = false;

  if (options.log_file) outcome.warnings.emplace_back("warning: `--logfile` is deprecated");
  return outcome;
}

// ---- time thresholds ----

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* unit_time_setting = "RUNNER_TIME_UNIT";
constexpr const char* integration_time_setting = "RUNNER_TIME_INTEGRATION";
constexpr const char* doc_time_setting = "RUNNER_TIME_DOC";

// A threshold in milliseconds that exceeds the nanosecond range saturates instead of wrapping around.
Duration from_millis(std::uint64_t ms) {
  constexpr std::uint64_t max_ms =
      static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max()) / 1'000'000;
  if (ms > max_ms) return Duration::max();
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

// Reads one "WARN,CRITICAL" setting into `thresholds`; returns the stop text of a malformed value.
std::optional<std::string> read_threshold_setting(EnvReader env, const char* name, DurationThresholds& thresholds) {
  std::optional<std::string> value = env(name);
  if (!value) return std::nullopt;
  const std::string_view text = *value;
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return "Duration variable " + std::string(name) + " expected to have 2 numbers separated by comma, but got " +
           std::string(text);
  }
  std::array<std::uint64_t, 2> millis{};
  const std::array<std::string_view, 2> parts{text.substr(0, comma), text.substr(comma + 1)};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const NumberReading reading = read_unsigned_decimal(parts[i]);
    if (!reading.value) {
      return "Duration value in variable " + std::string(name) + " is expected to be a number, but got " +
             std::string(parts[i]);
    }
    millis[i] = *reading.value;
  }
  // Compared before conversion, so saturation can never make a bad pair look valid.
  if (millis[0] > millis[1]) return std::string("Test execution warn time should be less or equal to the critical time");
  thresholds = {from_millis(millis[0]), from_millis(millis[1])};
  return std::nullopt;
}

}  // namespace

NumberReading read_unsigned_decimal(std::string_view text) {
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  // One leading "+" is dropped only when digits may follow, so a lone "+" is an invalid digit.
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return {std::nullopt, "number too large to fit in target type"};
    value = value * 10 + digit;
  }
  return {value, {}};
}

std::string usage_text(std::string_view program_name) {
  std::string text = "Usage: " + std::string(program_name) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  bool first = true;
  for (const OptionSpec& option : option_table) {
    if (!option.listed) continue;
    if (!first) text += '\n';
    first = false;
    text += usage_entry(option);
  }
  text += "\n\n\n";
  text += guide_text;
  return text;
}

ParseOutcome parse_options(const std::vector<std::string>& args, EnvReader env) {
  SplitOrError split = split_arguments(args);
  if (split.error) return error_outcome(std::move(*split.error));
  if (split.split.given(help)) {
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Kind::Help;
    outcome.text = usage_text(args.empty() ? no_program_name : std::string_view(args.front()));
    return outcome;
  }
  return validate(split.split, env);
}

TimeThresholdsOrError read_time_thresholds(EnvReader env, bool error_on_excess) {
  TimeThresholdsOrError result;
  result.timing.error_on_excess = error_on_excess;
  const std::array<std::pair<const char*, DurationThresholds*>, 3> settings{{
      {unit_time_setting, &result.timing.unit},
      {integration_time_setting, &result.timing.integration},
      {doc_time_setting, &result.timing.documentation},
  }};
  for (const auto& [name, thresholds] : settings) {
    result.error = read_threshold_setting(env, name, *thresholds);
    if (result.error) break;
  }
  return result;
}

}  // namespace runner
