// Hand-written rather than built on an option library: the splitting rules, the order of validation,
// every message and the usage layout must come out byte for byte as this runner defines them.
#include "runner/options.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <span>
#include <utility>

#include "runner/escaping.h"
#include "runner/option_table.h"
#include "runner/report_formats.h"

namespace runner {

namespace {

using namespace cli;

// Shared by check_gate and gate_text, so both refusals name the channel in the same words.
constexpr std::string_view channel_words = "preview channel";
constexpr std::string_view no_program_name = "...";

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

// Bytes of the UTF-8 character at `pos`, so an unknown short option is named by its whole character;
// a byte that starts no well-formed sequence counts alone.
std::size_t character_length(std::string_view text, std::size_t pos) {
  // The minimum of one also keeps the cluster loop in split_arguments moving: a length of zero
  // would leave it on the same byte forever.
  return std::max<std::size_t>(1, utf8_sequence_length(text, pos));
}

std::optional<Opt> find_long(std::string_view name) {
  // An option with only a short name has an empty long name in the table, so without this check
  // "--=x" would match -Z instead of being refused as unrecognized.
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < option_count; ++i) {
    if (option_table[i].long_name == name) return static_cast<Opt>(i);
  }
  return std::nullopt;
}

// Needs a non-empty name, since an empty one would match the first option without a short form.
// split_arguments passes at least one byte.
std::optional<Opt> find_short(std::string_view name) {
  for (std::size_t i = 0; i < option_count; ++i) {
    if (option_table[i].short_name == name) return static_cast<Opt>(i);
  }
  return std::nullopt;
}

// The options and free arguments of a command line, before any validation.
struct SplitArguments {
  // Indexed by Opt. A flag must store its empty string too, because the number of entries is what
  // marks an option as given and as repeated.
  std::array<std::vector<std::string>, option_count> occurrences;  // one value per occurrence ("" for flags)
  std::vector<std::string> free;

  // Tests for an occurrence, not for text: "--logfile=" counts as given, with an empty value.
  bool given(Opt opt) const { return !occurrences[opt].empty(); }
  // Points into this object, so it must not outlive it. The front entry is the only one once
  // repeated_option_error has passed, except for a Repeatable option, whose values are read from
  // `occurrences` directly.
  const std::string* value(Opt opt) const { return given(opt) ? &occurrences[opt].front() : nullptr; }
};

// `split` may be partly meaningful or empty when `error` is set, so callers check `error` first.
struct SplitOrError {
  SplitArguments split;
  std::optional<std::string> error;
};

// The name comes without dashes or value: "--foo=1" is reported as 'foo'.
std::string unrecognized(std::string_view name) { return "Unrecognized option: '" + std::string(name) + "'"; }
std::string value_missing(std::string_view name) { return "Argument to option '" + std::string(name) + "' missing"; }

// Scans in table order, so with "--color=auto --color=auto --list --list" the error names 'list',
// which stands earlier in the table. "-q --quiet" is a repeat, as both spellings share one entry,
// while "--no-capture --nocapture" is not, as those are two entries.
std::optional<std::string> repeated_option_error(const SplitArguments& split) {
  for (std::size_t i = 0; i < option_count; ++i) {
    const OptionSpec& option = option_table[i];
    if (option.arity == Arity::Repeatable || split.occurrences[i].size() < 2) continue;
    const std::string_view name = option.long_name.empty() ? option.short_name : option.long_name;
    return "Option '" + std::string(name) + "' given more than once";
  }
  return std::nullopt;
}

// Reads left to right and stops at the first unknown option, missing value or unwanted value.
// Repeats are looked for only after the whole line has been split, so those errors win over a
// repeat.
SplitOrError split_arguments(const std::vector<std::string>& args) {
  SplitOrError result;
  SplitArguments& split = result.split;
  bool options_ended = false;
  // Starts at 1 to skip the program path; an empty list simply yields nothing.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" and an empty argument are free arguments. After "--" everything is, including a
    // second "--".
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
      // Without "=", `equals` is npos and substr takes the whole body as the name.
      const std::string_view name = body.substr(0, equals);
      const std::optional<Opt> opt = find_long(name);
      if (!opt) return {{}, unrecognized(name)};
      if (option_table[*opt].arity == Arity::Flag) {
        if (equals != std::string_view::npos) {
          return {{}, "Option '" + std::string(name) + "' does not take an argument"};
        }
        split.occurrences[*opt].emplace_back();
      } else if (equals != std::string_view::npos) {
        // Only the first "=" separates, so "--skip=a=b" stores "a=b", and "--skip=" stores an
        // empty value.
        split.occurrences[*opt].emplace_back(body.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, even "--" or another option, and the
        // increment keeps the loop from reading it again.
        split.occurrences[*opt].push_back(args[++i]);
      } else {
        return {{}, value_missing(name)};
      }
      continue;
    }
    const std::string_view cluster = arg.substr(1);
    std::size_t pos = 0;
    // Walks a group of short options: "-qh" gives quiet, then help. An option that takes a value
    // ends the group.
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
        // The rest of the group is the value, so "-Zunstable-options" works without a space. An
        // "=" here is kept as part of the value.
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

// What the experimental gate refuses: `what` is "flag", "option" or "format".
std::string gate_text(std::string_view what, std::string_view name) {
  return "The \"" + std::string(name) + "\" " + std::string(what) + " is only accepted on the " +
         std::string(channel_words) + " with -Z unstable-options";
}

ParseOutcome error_outcome(std::string text) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::Error;
  outcome.text = std::move(text);
  return outcome;
}

// Kept apart from error_outcome because the caller reports a malformed environment setting
// differently from a bad command line.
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

// Without -Z the gate stays closed and that is no error. The environment setting is tested before
// the value, so when it is absent, a wrong -Z value still gets the channel message. Only its
// presence counts, not its content.
GateOrError check_gate(const SplitArguments& split, EnvReader env) {
  const std::string* value = split.value(unstable);
  if (!value) return {};
  if (!env(experimental_setting)) return {false, "the option `Z` is only accepted on the " + std::string(channel_words)};
  if (*value != "unstable-options") return {false, std::string("Unrecognized option to `Z`")};
  return {true, std::nullopt};
}

// An explicit --format wins over --quiet, which only changes the default. An unknown name is
// refused before the gate is considered.
std::optional<std::string> read_format(const SplitArguments& split, bool gate_open, std::string& format) {
  // Qualified because the parameter `format` hides the enumerator; read_color does the same for
  // `color`.
  const std::string* value = split.value(Opt::format);
  if (!value) {
    format = split.given(quiet) ? "terse" : "pretty";
    return std::nullopt;
  }
  const ReportFormat* found = find_report_format(*value);
  if (!found) return "argument for --format must be " + report_format_choices() + " (was " + *value + ")";
  if (found->experimental() && !gate_open) return gate_text("format", *value);
  format = found->name;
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

// Leaves `threads` untouched when the option is absent.
std::optional<std::string> read_test_threads(const SplitArguments& split, std::optional<std::size_t>& threads) {
  const std::string* value = split.value(test_threads);
  if (!value) return std::nullopt;
  NumberReading reading = read_unsigned_decimal(*value);
  // Matters where size_t is narrower than 64 bits: with 32 bits, 4294967296 is refused here
  // instead of being cut to 0 by the cast below.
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

// The order of the checks decides which error is reported when several apply, since the first one
// returns.
ParseOutcome validate(const SplitArguments& split, EnvReader env) {
  ParseOutcome outcome;
  RunOptions& options = outcome.options;

  const GateOrError gate = check_gate(split, env);
  if (gate.error) return error_outcome(*gate.error);

  // Refusals follow this list, not the command line: "--report-time --fail-fast" with the gate
  // closed names fail-fast.
  for (Opt gated : {force_run_in_process, exclude_should_panic, fail_fast, report_time, ensure_time}) {
    if (split.given(gated) && !gate.open) return error_outcome(gate_text("flag", option_table[gated].long_name));
  }
  options.force_run_in_process = split.given(force_run_in_process);
  options.exclude_should_panic = split.given(exclude_should_panic);
  options.fail_fast = split.given(fail_fast);
  // The threshold settings are read only when a timing option is given, so a malformed one cannot
  // stop other runs.
  if (split.given(report_time) || split.given(ensure_time)) {
    TimeThresholdsOrError thresholds = read_time_thresholds(env, split.given(ensure_time));
    if (thresholds.error) return runtime_failure_outcome(*thresholds.error);
    options.timing = thresholds.timing;
  }
  if (split.given(shuffle) && !gate.open) return error_outcome(gate_text("flag", option_table[shuffle].long_name));
  // With the gate closed the flag is an error, but the environment setting is silently ignored.
  options.shuffle = split.given(shuffle) || (gate.open && setting_is_on(env, shuffle_setting));

  // A seed on the command line wins, and the environment's seed is then not read at all, even if
  // malformed.
  if (const std::string* seed = split.value(shuffle_seed)) {
    if (!gate.open) return error_outcome(gate_text("option", option_table[shuffle_seed].long_name));
    const NumberReading reading = read_unsigned_decimal(*seed);
    if (!reading.value) {
      return error_outcome("argument for --shuffle-seed must be a number (error: " + std::string(reading.reason) + ")");
    }
    options.shuffle_seed = reading.value;
  } else if (gate.open) {
    auto setting = read_shuffle_seed_setting(env);
    if (setting.error) return runtime_failure_outcome(std::move(*setting.error));
    options.shuffle_seed = setting.value;
  }

  options.exact = split.given(exact);
  options.list = split.given(list);
  options.skip = split.occurrences[skip];
  options.run_benchmarks = split.given(bench);
  // Neither flag runs tests only, --bench alone benchmarks only, and both together run both.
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

  // Added after the last check, so an error outcome carries no warning.
  if (options.log_file) outcome.warnings.emplace_back("warning: `--logfile` is deprecated");
  return outcome;
}

}  // namespace

ParseOutcome parse_options(const std::vector<std::string>& args, EnvReader env) {
  SplitOrError split = split_arguments(args);
  if (split.error) return error_outcome(std::move(*split.error));
  // Help comes after splitting but before validation: "--help --color=pink" prints the usage text,
  // while "--help --help" is a repeat error.
  if (split.split.given(help)) {
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Kind::Help;
    outcome.text = usage_text(args.empty() ? no_program_name : std::string_view(args.front()));
    return outcome;
  }
  return validate(split.split, env);
}

}  // namespace runner
