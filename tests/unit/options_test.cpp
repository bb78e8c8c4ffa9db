// The command line: (arguments, environment) -> options or the exact error text; help; the usage text.
#include "runner/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runner/report_formats.h"

namespace runner {
namespace {

using Environment = std::map<std::string, std::string>;
using Kind = ParseOutcome::Kind;

// The reader handed to parse_options takes only a variable's name, so the map it should look in
// has to reach it through this pointer. It is non-null only while parse() runs, which also means
// that two parses must not overlap.
const Environment* fake_environment = nullptr;

// An unset name gives nullopt, while a name set to "" gives an empty string. The cases below
// depend on that difference: RUNNER_NOCAPTURE set to "" turns capture off, and leaving it out does
// not. With no map in place every name reads as unset.
std::optional<std::string> read_fake_environment(const char* name) {
  if (fake_environment == nullptr) return std::nullopt;
  const auto found = fake_environment->find(name);
  if (found == fake_environment->end()) return std::nullopt;
  return found->second;
}

// Parses `args` as given after the program path "hook_chain", with `environment` as the only settings.
ParseOutcome parse(std::vector<std::string> args, const Environment& environment = {}) {
  // parse_options expects the program path as the first element, so the cases can list just the
  // arguments. The same name turns up again in the help text.
  args.insert(args.begin(), "hook_chain");
  // Taking the address is sound for the default argument and for maps built in the call, because
  // such temporaries live until the caller's full expression ends, after this function has
  // returned.
  fake_environment = &environment;
  ParseOutcome outcome = parse_options(args, read_fake_environment);
  // Reset so that a later call that passes the reader directly finds nothing set, not a map that
  // may be gone. HelpWinsOverValidation makes such a call.
  fake_environment = nullptr;
  return outcome;
}

// The brackets keep empty arguments and arguments with spaces visible in failure messages: {"a",
// "", "b c"} becomes [a][][b c].
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// Every field of RunOptions as text, so a mismatch shows exactly which field differs.
std::string dump(const RunOptions& o) {
  // The accepted cases compare options only through this text, so a field added to RunOptions goes
  // unchecked until it is written here too.
  std::ostringstream out;
  out << "list=" << o.list << " filters=" << joined(o.filters) << " exact=" << o.exact << " skip=" << joined(o.skip)
      << " exclude_should_panic=" << o.exclude_should_panic << " ignored_mode=" << static_cast<int>(o.ignored_mode)
      << " run_tests=" << o.run_tests << " run_benchmarks=" << o.run_benchmarks
      << " log_file=" << (o.log_file ? o.log_file->string() : "none") << " no_capture=" << o.no_capture
      << " color=" << static_cast<int>(o.color) << " format=" << o.format << " shuffle=" << o.shuffle
      << " shuffle_seed=" << (o.shuffle_seed ? std::to_string(*o.shuffle_seed) : "none")
      << " test_threads=" << (o.test_threads ? std::to_string(*o.test_threads) : "none") << " timing=";
  // Each threshold pair is written as warn/critical and a comma, so an integration setting of 300
  // and 600 shows as "300/600," between the unit and documentation pairs.
  if (o.timing) {
    for (const DurationThresholds& t : {o.timing->unit, o.timing->integration, o.timing->documentation}) {
      out << t.warn.count() << "/" << t.critical.count() << ",";
    }
    out << "error_on_excess:" << o.timing->error_on_excess;
  } else {
    out << "none";
  }
  out << " show_output=" << o.show_output << " panic_abort=" << o.panic_abort
      << " force_run_in_process=" << o.force_run_in_process << " fail_fast=" << o.fail_fast;
  return out.str();
}

// The gate needs two things: this setting, without which -Z itself is refused, and the argument
// pair in gate_args, without which the gated flags are refused.
const Environment gate_setting{{"RUNNER_EXPERIMENTAL", ""}};

// insert leaves a key that is already present alone, so a case that sets RUNNER_EXPERIMENTAL
// itself would keep its own value.
Environment with_gate(Environment environment) {
  environment.insert(gate_setting.begin(), gate_setting.end());
  return environment;
}

const std::vector<std::string> gate_args{"-Z", "unstable-options"};

// The gate arguments go in front, so nothing in the case can swallow them: after a "--" they would
// be read as filters, and after a trailing "--skip" the "-Z" would become its value. gated({})
// opens the gate and asks for nothing else.
std::vector<std::string> gated(std::vector<std::string> args) {
  args.insert(args.begin(), gate_args.begin(), gate_args.end());
  return args;
}

// The thresholds are whatever TimingOptions starts with. --report-time and --ensure-time differ
// only in error_on_excess, false for the first and true for the second.
TimingOptions default_timing(bool error_on_excess) {
  TimingOptions timing;
  timing.error_on_excess = error_on_excess;
  return timing;
}

// Each row starts from default RunOptions and changes just the fields its command line should
// affect. As the whole structure is compared, a row also fails when the parser touches a field it
// should have left alone.
TEST(ParseOptions, AcceptedCommandLinesGiveTheseOptions) {
  struct Case {
    std::vector<std::string> args;
    Environment environment;
    std::function<void(RunOptions&)> expect;  // changes from the defaults
  };
  const Case cases[] = {
      {{}, {}, [](RunOptions&) {}},
      {{"hook_idle"}, {}, [](RunOptions& o) { o.filters = {"hook_idle"}; }},
      {{"--exact", "hook_idle_sets_idle_ready", "hook_check_clears_idle_ready"}, {},
       [](RunOptions& o) {
         // --exact takes no value, so the word after it is already the first filter, and the
         // filters keep the order in which they were given.
         o.exact = true;
         o.filters = {"hook_idle_sets_idle_ready", "hook_check_clears_idle_ready"};
       }},
      {{"--skip", "hook_check", "--skip", "session"}, {}, [](RunOptions& o) { o.skip = {"hook_check", "session"}; }},
      // A value is the next argument whatever it looks like.
      {{"--skip", "-x", "--skip", "--", "--skip=--list"}, {}, [](RunOptions& o) { o.skip = {"-x", "--", "--list"}; }},
      {{"--", "--list", "-q"}, {}, [](RunOptions& o) { o.filters = {"--list", "-q"}; }},
      {{"-", "", "a"}, {}, [](RunOptions& o) { o.filters = {"-", "", "a"}; }},
      {{"a", "--list", "b"}, {}, [](RunOptions& o) {
         // Options and filters may be mixed: a filter in front of --list does not end option
         // parsing. Only a bare "--" does that, as the row with "--", "--list", "-q" shows.
         o.list = true;
         o.filters = {"a", "b"};
       }},
      {{"--test-threads=4"}, {}, [](RunOptions& o) { o.test_threads = 4; }},
      {{"--test-threads", "+4"}, {}, [](RunOptions& o) { o.test_threads = 4; }},
      {{"--test-threads", "007"}, {}, [](RunOptions& o) { o.test_threads = 7; }},
      {{"-q"}, {}, [](RunOptions& o) { o.format = "terse"; }},
      {{"-q", "--format", "pretty"}, {}, [](RunOptions& o) { o.format = "pretty"; }},
      {{"--format=terse"}, {}, [](RunOptions& o) { o.format = "terse"; }},
      {{"--color", "always"}, {}, [](RunOptions& o) { o.color = ColorChoice::Always; }},
      {{"--color=never"}, {}, [](RunOptions& o) { o.color = ColorChoice::Never; }},
      {{"--color", "auto"}, {}, [](RunOptions& o) { o.color = ColorChoice::Auto; }},
      {{"--ignored"}, {}, [](RunOptions& o) { o.ignored_mode = IgnoredMode::Only; }},
      {{"--include-ignored"}, {}, [](RunOptions& o) { o.ignored_mode = IgnoredMode::Yes; }},
      {{"--bench"}, {}, [](RunOptions& o) {
         // --bench alone switches the tests off. Adding --test brings them back beside the
         // benchmarks, and --test alone equals the default, as the next two rows show.
         o.run_benchmarks = true;
         o.run_tests = false;
       }},
      {{"--bench", "--test"}, {}, [](RunOptions& o) { o.run_benchmarks = true; }},
      {{"--test"}, {}, [](RunOptions&) {}},
      {{"--show-output"}, {}, [](RunOptions& o) { o.show_output = true; }},
      {{"--logfile", "out.txt"}, {}, [](RunOptions& o) { o.log_file = "out.txt"; }},
      // The hidden alias and the listed flag are different options, so giving both is no repetition.
      {{"--nocapture", "--no-capture"}, {}, [](RunOptions& o) { o.no_capture = true; }},
      {{"--nocapture"}, {}, [](RunOptions& o) { o.no_capture = true; }},
      {{}, {{"RUNNER_NOCAPTURE", "1"}}, [](RunOptions& o) { o.no_capture = true; }},
      {{}, {{"RUNNER_NOCAPTURE", ""}}, [](RunOptions& o) { o.no_capture = true; }},
      {{}, {{"RUNNER_NOCAPTURE", "0"}}, [](RunOptions&) {}},
      {{}, {{"RUNNER_NOCAPTURE", "00"}}, [](RunOptions& o) { o.no_capture = true; }},
      // Short clusters: flags in a row, and a value option taking the rest of the cluster.
      {{"-qZunstable-options", "--format", "json"}, gate_setting, [](RunOptions& o) { o.format = "json"; }},
      {{"-Zunstable-options", "--format=junit"}, gate_setting, [](RunOptions& o) { o.format = "junit"; }},
      {gated({"--shuffle", "--shuffle-seed", "+7", "--fail-fast", "--exclude-should-panic", "--force-run-in-process"}),
       gate_setting,
       [](RunOptions& o) {
         // All these flags need the gate. The seed is written "+7" because a leading plus is
         // accepted and dropped.
         o.shuffle = true;
         o.shuffle_seed = 7;
         o.fail_fast = true;
         o.exclude_should_panic = true;
         o.force_run_in_process = true;
       }},
      {gated({}), with_gate({{"RUNNER_SHUFFLE", "1"}, {"RUNNER_SHUFFLE_SEED", "18446744073709551615"}}),
       [](RunOptions& o) {
         // With the gate open, the settings do the work of --shuffle and --shuffle-seed. The seed
         // here is 2^64 - 1, the largest that fits; the refused cases hold the next number up.
         o.shuffle = true;
         o.shuffle_seed = 18446744073709551615ull;
       }},
      {gated({}), with_gate({{"RUNNER_SHUFFLE", "0"}}), [](RunOptions&) {}},
      // The flag wins over the setting, which is then not read at all.
      {gated({"--shuffle-seed", "5"}), with_gate({{"RUNNER_SHUFFLE_SEED", "abc"}}),
       [](RunOptions& o) { o.shuffle_seed = 5; }},
      // With the gate closed the shuffle settings are not read, so malformed values are harmless.
      {{}, {{"RUNNER_SHUFFLE", "1"}, {"RUNNER_SHUFFLE_SEED", "abc"}}, [](RunOptions&) {}},
      {gated({"--report-time"}), gate_setting, [](RunOptions& o) { o.timing = default_timing(false); }},
      {gated({"--ensure-time"}), gate_setting, [](RunOptions& o) { o.timing = default_timing(true); }},
      {gated({"--report-time"}), with_gate({{"RUNNER_TIME_INTEGRATION", "300,600"}}),
       [](RunOptions& o) {
         // "300,600" gives the warning time first and the critical time second, in milliseconds.
         // It changes the integration pair alone, so unit and documentation keep their defaults.
         o.timing = default_timing(false);
         o.timing->integration = {std::chrono::milliseconds(300), std::chrono::milliseconds(600)};
       }},
      // Thresholds are read only when timing is asked for.
      {{}, {{"RUNNER_TIME_INTEGRATION", "600,300"}, {"RUNNER_TIME_UNIT", "x"}}, [](RunOptions&) {}},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the bracketed arguments identify the failing one.
    SCOPED_TRACE(joined(c.args));
    const ParseOutcome outcome = parse(c.args, c.environment);
    // On a wrong kind the options mean nothing, so the test stops here and prints the parser's
    // text, which holds the reason for the refusal.
    ASSERT_EQ(outcome.kind, Kind::Run) << outcome.text;
    RunOptions expected;
    c.expect(expected);
    EXPECT_EQ(dump(outcome.options), dump(expected));
  }
}

// The rows fix the exact wording and also which error wins when several apply. An unknown option
// beats a repetition that stands before it, and for "--list --test --list --test" the repetition
// reported is 'test', though 'list' repeats first on the command line.
TEST(ParseOptions, RefusedCommandLinesGiveTheseErrors) {
  struct Case {
    std::vector<std::string> args;
    Environment environment;
    std::string error;
  };
  // Shared by two rows, because a -q in front, which on its own selects the terse format, must not
  // change the error for the format named explicitly.
  const std::string json_gate = "The \"json\" format is only accepted on the preview channel with -Z unstable-options";
  // The groups follow the parser's stages: splitting the arguments, then the gate, then the
  // values. Overflow is reported where reading meets it: "99999999999999999999x" is too large at
  // its twentieth digit, before the x is reached, so the reason is the size and not the stray
  // letter.
  const Case cases[] = {
      // Splitting.
      {{"--list", "--list"}, {}, "Option 'list' given more than once"},
      {{"-q", "--quiet"}, {}, "Option 'quiet' given more than once"},
      {{"-Z", "a", "-Zb"}, {}, "Option 'Z' given more than once"},
      {{"--list", "--test", "--list", "--test"}, {}, "Option 'test' given more than once"},
      {{"--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"-x"}, {}, "Unrecognized option: 'x'"},
      {{"--lis"}, {}, "Unrecognized option: 'lis'"},
      {{"--List"}, {}, "Unrecognized option: 'List'"},
      {{"--=x"}, {}, "Unrecognized option: ''"},
      {{"-q=x"}, {}, "Unrecognized option: '='"},
      {{"-\xc3\xa9"}, {}, "Unrecognized option: '\xc3\xa9'"},
      {{"--list", "--list", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"--test-threads"}, {}, "Argument to option 'test-threads' missing"},
      {{"-qZ"}, {}, "Argument to option 'Z' missing"},
      {{"--list=yes"}, {}, "Option 'list' does not take an argument"},
      {{"--help="}, {}, "Option 'help' does not take an argument"},
      // A splitting error beats help.
      {{"-h", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"-hx"}, {}, "Unrecognized option: 'x'"},
      {{"-h", "--help"}, {}, "Option 'help' given more than once"},
      // The gate.
      {{"-Z", "unstable-options"}, {}, "the option `Z` is only accepted on the preview channel"},
      {{"-Z", "something"}, gate_setting, "Unrecognized option to `Z`"},
      {{"-Z", "something", "--color", "blue"}, gate_setting, "Unrecognized option to `Z`"},
      {{"--shuffle"}, {}, "The \"shuffle\" flag is only accepted on the preview channel with -Z unstable-options"},
      {{"--fail-fast"}, {}, "The \"fail-fast\" flag is only accepted on the preview channel with -Z unstable-options"},
      {{"--report-time"}, {{"RUNNER_TIME_UNIT", "bad"}},
       "The \"report-time\" flag is only accepted on the preview channel with -Z unstable-options"},
      {{"--ensure-time"}, {}, "The \"ensure-time\" flag is only accepted on the preview channel with -Z unstable-options"},
      {{"--exclude-should-panic"}, {},
       "The \"exclude-should-panic\" flag is only accepted on the preview channel with -Z unstable-options"},
      // Gated flags are checked in table order, not argument order.
      {{"--shuffle", "--fail-fast", "--force-run-in-process"}, {},
       "The \"force-run-in-process\" flag is only accepted on the preview channel with -Z unstable-options"},
      {{"--shuffle-seed", "abc"}, {},
       "The \"shuffle-seed\" option is only accepted on the preview channel with -Z unstable-options"},
      {gated({"--shuffle-seed", "abc"}), gate_setting,
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {gated({"--shuffle-seed="}), gate_setting,
       "argument for --shuffle-seed must be a number (error: cannot parse integer from empty string)"},
      {gated({"--shuffle-seed", "18446744073709551616"}), gate_setting,
       "argument for --shuffle-seed must be a number (error: number too large to fit in target type)"},
      // Values.
      {{"--ignored", "--include-ignored"}, {}, "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "0"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "+0"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "x"}, {}, "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", "+"}, {}, "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", "-1"}, {}, "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", " 4"}, {}, "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads="}, {},
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from empty string)"},
      {{"--test-threads", "99999999999999999999x"}, {},
       "argument for --test-threads must be a number > 0 (error: number too large to fit in target type)"},
      {{"--color", "blue"}, {}, "argument for --color must be auto, always, or never (was blue)"},
      {{"--color", "Always"}, {}, "argument for --color must be auto, always, or never (was Always)"},
      {{"--format", "json"}, {}, json_gate},
      {{"-q", "--format", "json"}, {}, json_gate},
      {{"--format", "junit"}, {},
       "The \"junit\" format is only accepted on the preview channel with -Z unstable-options"},
      {{"--format", "xml"}, {}, "argument for --format must be " + report_format_choices() + " (was xml)"},
      {{"--format", "JSON"}, gate_setting, "argument for --format must be " + report_format_choices() + " (was JSON)"},
      // Validation order: the first failing step wins.
      {{"--format", "xml", "--color", "blue", "--test-threads", "0", "--ignored", "--include-ignored"}, {},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--format", "xml", "--color", "blue", "--test-threads", "0"}, {}, "argument for --test-threads must not be 0"},
      {{"--format", "xml", "--color", "blue"}, {}, "argument for --color must be auto, always, or never (was blue)"},
      {{"--ignored", "--include-ignored", "--shuffle"}, {},
       "The \"shuffle\" flag is only accepted on the preview channel with -Z unstable-options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ParseOutcome outcome = parse(c.args, c.environment);
    // These checks do not stop the loop, so one run shows every row whose wording has changed.
    EXPECT_EQ(outcome.kind, Kind::Error);
    EXPECT_EQ(outcome.text, c.error);
    EXPECT_TRUE(outcome.warnings.empty());
  }
}

// A malformed setting gives RuntimeFailure, a kind apart from the Error that a bad argument gives,
// so a caller can tell the two. "600,300" is refused because the warning time exceeds the critical
// one, and "600" because it is a single number.
TEST(ParseOptions, MalformedSettingsStopTheProcess) {
  const std::tuple<std::vector<std::string>, Environment, std::string> cases[] = {
      {gated({}), with_gate({{"RUNNER_SHUFFLE_SEED", "abc"}}), "RUNNER_SHUFFLE_SEED is `abc`, should be a number."},
      {gated({}), with_gate({{"RUNNER_SHUFFLE_SEED", ""}}), "RUNNER_SHUFFLE_SEED is ``, should be a number."},
      {gated({"--report-time"}), with_gate({{"RUNNER_TIME_INTEGRATION", "600,300"}}),
       "Test execution warn time should be less or equal to the critical time"},
      {gated({"--ensure-time"}), with_gate({{"RUNNER_TIME_INTEGRATION", "600"}}),
       "Duration variable RUNNER_TIME_INTEGRATION expected to have 2 numbers separated by comma, but got 600"},
      // The thresholds are read before --shuffle's gate check and before any value is validated.
      {gated({"--report-time", "--color", "blue"}), with_gate({{"RUNNER_TIME_DOC", "6x,900"}}),
       "Duration value in variable RUNNER_TIME_DOC is expected to be a number, but got 6x"},
  };
  for (const auto& [args, environment, text] : cases) {
    SCOPED_TRACE(joined(args));
    const ParseOutcome outcome = parse(args, environment);
    // In the last row both RUNNER_TIME_DOC and --color are wrong. Getting RuntimeFailure and not
    // Error shows that the thresholds are read before the colour is validated.
    EXPECT_EQ(outcome.kind, Kind::RuntimeFailure);
    EXPECT_EQ(outcome.text, text);
  }
}

// Each list but the plain help forms and "-hq" would be refused without the help flag, for a bad
// value, a closed gate or a conflict. Help wins over these wherever it stands. It does not win
// over splitting errors, which the refused cases cover.
TEST(ParseOptions, HelpWinsOverValidation) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, {"-h", "--color", "blue"}, {"--test-threads", "0", "--help"},
      {"-hq"}, {"-Z", "nonsense", "-h"}, {"--shuffle", "-h"}, {"--ignored", "--include-ignored", "-h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    const ParseOutcome outcome = parse(args);
    EXPECT_EQ(outcome.kind, Kind::Help);
    EXPECT_EQ(outcome.text, usage_text("hook_chain"));
  }
  // Called directly because parse() puts a program path in front. A list with no elements at all
  // must still run with the defaults, and the reader finds no map here, so every setting is unset.
  const ParseOutcome no_program = parse_options({}, read_fake_environment);
  EXPECT_EQ(no_program.kind, Kind::Run);
  // The name passed in is placed in the first line as it stands, with no check that it looks like
  // a program.
  EXPECT_TRUE(usage_text("...").starts_with("Usage: ... [OPTIONS] [FILTERS...]\n\nOptions:\n"));
}

// The deprecation notice travels in warnings, apart from text, so it does not turn an accepted run
// into an error. The last check adds a bad colour to the same --logfile and expects a refusal.
TEST(ParseOptions, LogfileWarnsOnlyWhenTheRunGoesAhead) {
  const ParseOutcome accepted = parse({"--logfile", "out.txt"});
  ASSERT_EQ(accepted.kind, Kind::Run);
  EXPECT_EQ(accepted.warnings, std::vector<std::string>{"warning: `--logfile` is deprecated"});
  EXPECT_TRUE(parse({}).warnings.empty());
  EXPECT_EQ(parse({"--logfile", "out.txt", "--color", "blue"}).kind, Kind::Error);
}

TEST(ParseOptions, HostileArgumentListsNeverCrash) {
  // The count must be even. Each "--skip" takes the one after it as its value, so 10,000 arguments
  // make 5,000 options whose values are all "--skip"; with an odd count the last would lack its
  // value and the parse would fail.
  std::vector<std::string> many(10'000, "--skip");
  const ParseOutcome skips = parse(many);
  ASSERT_EQ(skips.kind, Kind::Run);
  EXPECT_EQ(skips.options.skip.size(), 5'000u);
  EXPECT_EQ(skips.options.skip.front(), "--skip");

  // Bytes that are not valid UTF-8, sequences cut short, zero bytes and a very long run of dashes.
  // The explicit length 4 keeps "-q", the zero byte and the x together, since construction from a
  // plain literal would stop at the zero.
  const std::vector<std::string> odd = {"\xff", "\xc3", "-\xe2\x82", "--\xff=\xfe", std::string(1, '\0'),
                                        std::string("-q\0x", 4), std::string(100'000, '-')};
  for (const std::string& arg : odd) {
    const ParseOutcome outcome = parse({arg});
    // Which outcome each list gets is left open. The rule is that the parser either accepts it or
    // returns a text for the user, never a silent refusal.
    EXPECT_TRUE(outcome.kind == Kind::Run || !outcome.text.empty()) << joined({arg});
  }
  // A byte that starts no valid character is named alone. For a sequence cut short, such as e2 82
  // with its third byte absent, only the first byte is named, whereas the complete c3 a9 in the
  // refused cases is reported whole.
  EXPECT_EQ(parse({"-\xff"}).text, "Unrecognized option: '\xff'");
  EXPECT_EQ(parse({"-\xe2\x82"}).text, "Unrecognized option: '\xe2'");

  // Random lists built from option fragments and junk bytes, with a fixed seed so a failure repeats.
  const std::vector<std::string> pieces = {"--", "-", "", "-h", "-q", "-Z", "unstable-options", "--list", "--skip",
                                           "--test-threads", "--format=json", "--color", "=", "\xff\xfe", "-hq",
                                           "--shuffle-seed", "+", "99999999999999999999", "--logfile", "x"};
  // The standard fixes the numbers mt19937 yields for a seed, and each draw below stands in a
  // statement of its own, so the same lists come up on every platform. Adding or moving a draw
  // changes all the lists after it.
  std::mt19937 random(12345);
  for (int round = 0; round < 2'000; ++round) {
    // Gives 0 to 11 arguments, so the empty list comes up too.
    std::vector<std::string> args(random() % 12);
    for (std::string& arg : args) {
      arg = pieces[random() % pieces.size()];
      // About one piece in four gets an extra byte of any value, zero included. This turns known
      // options into near misses, and "-q" into clusters such as "-qh".
      if (random() % 4 == 0) arg += static_cast<char>(random() % 256);
    }
    // About half the rounds open the gate, so that both the refusals and the code behind them are
    // reached. The chosen map is a temporary that lives until parse() has returned.
    const ParseOutcome outcome = parse(args, random() % 2 ? gate_setting : Environment{});
    ASSERT_TRUE(outcome.kind == Kind::Run || !outcome.text.empty()) << joined(args);
  }
}

// A number gives a value and an empty reason; anything else gives no value and one of three
// reasons. A lone sign counts as an invalid digit and not as empty, and a minus is refused even in
// "-0".
TEST(ReadUnsignedDecimal, ReasonsAndRange) {
  // The two numbers that are too large overflow at different points. 18446744073709551616 passes
  // the limit with its last digit, by one. 184467440737095516150 begins with the largest value
  // that fits and overflows only when a further digit follows. In "1x99999999999999999999" the x
  // comes before any overflow, so the digit is the reason.
  const std::tuple<std::string, std::optional<std::uint64_t>, std::string> cases[] = {
      {"0", 0, ""},
      {"+5", 5, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"++5", std::nullopt, "invalid digit found in string"},
      {"-0", std::nullopt, "invalid digit found in string"},
      {"5 ", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"184467440737095516150", std::nullopt, "number too large to fit in target type"},
      {"1x99999999999999999999", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& [text, value, reason] : cases) {
    SCOPED_TRACE(text);
    const NumberReading reading = read_unsigned_decimal(text);
    // Compared as optionals, so a reading of 0 and a failed reading stay different.
    EXPECT_EQ(reading.value, value);
    EXPECT_EQ(reading.reason, reason);
  }
}

// Descriptions start at column 24. "--skip FILTER" after its indent of 8 ends at 21 and is padded
// by 3, while "--include-ignored" ends at 25, so its description moves to the next line and a
// space stays behind the name.
TEST(UsageText, RendersEntriesInTheDescribedLayout) {
  const std::string text = usage_text("hook_chain");
  const std::string expected_fragments[] = {
      "Usage: hook_chain [OPTIONS] [FILTERS...]\n\nOptions:\n        --include-ignored \n"
      "                        Run ignored and not ignored tests\n",
      "\n    -h, --help          Display this message\n",
      "\n        --list          List all tests and benchmarks\n",
      "\n    -Z unstable-options Enable",
      "\n        --skip FILTER   Skip tests whose names contain FILTER (this flag can\n"
      "                        be used multiple times)\n",
      // The stored indentation of continuation lines disappears, and inner runs of spaces collapse.
      "\n                        auto = colorize if stdout is a tty and tests are run\n"
      "                        on serially (default);\n",
      "        --shuffle-seed SEED\n"
      "                        Run tests in random order; seed the random number\n"
      "                        generator with SEED\n\n\n"
      "The FILTER string is tested against the name of all tests, and only those\n",
      "\n\nTest Attributes:\n",
  };
  for (const std::string& fragment : expected_fragments) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment;
  }
  // The alias is accepted but must stay out of the help. The search cannot hit the listed flag,
  // which is spelled "no-capture" with a hyphen.
  EXPECT_EQ(text.find("nocapture"), std::string::npos);
  EXPECT_TRUE(text.ends_with("--include-ignored.\n"));
}

// A format registered by name is accepted by --format (behind the gate when experimental), named in
// the --format error and hint, and described in the usage text, with no other list to update.
TEST(ReportFormatRegistry, EveryRegisteredFormatIsAcceptedNamedAndGated) {
  const std::string usage = usage_text("hook_chain");
  // With an empty registry the loop would check nothing and the test would pass, so that case
  // stops here.
  ASSERT_FALSE(report_formats().empty());
  for (const ReportFormat& format : report_formats()) {
    const std::string name(format.name);
    SCOPED_TRACE(name);
    EXPECT_NE(format.for_run, nullptr);
    EXPECT_NE(format.for_listing, nullptr);
    // Compares addresses: the lookup has to return the registry's own entry, not a copy of it.
    EXPECT_EQ(find_report_format(name), &format);
    const ParseOutcome gated_run = parse(gated({"--format", name}), gate_setting);
    ASSERT_EQ(gated_run.kind, Kind::Run) << gated_run.text;
    EXPECT_EQ(gated_run.options.format, name);
    // The same request without -Z or its setting: an experimental format is refused here and any
    // other is accepted, so the flag on the registry entry alone decides.
    const ParseOutcome open_run = parse({"--format", name});
    if (format.experimental()) {
      EXPECT_EQ(open_run.kind, Kind::Error);
      EXPECT_EQ(open_run.text, "The \"" + name + "\" format is only accepted on the preview channel with -Z unstable-options");
    } else {
      EXPECT_EQ(open_run.kind, Kind::Run) << open_run.text;
    }
    // "none" serves as a name that no format has, which the check after the loop confirms. Its
    // refusal lists the choices, and each registered name must be among them.
    EXPECT_NE(parse({"--format", "none"}).text.find(name), std::string::npos);
    EXPECT_NE(report_format_names("|").find(name), std::string::npos);
    // The line break and the 24 spaces tie the match to the start of a description line, so a name
    // that merely ends another word does not count.
    EXPECT_NE(usage.find("\n                        " + name + " = " + std::string(format.description)), std::string::npos);
  }
  EXPECT_EQ(find_report_format("none"), nullptr);
  EXPECT_EQ(find_report_format(""), nullptr);
}

// The --format error names every format once, in the registry's order, as a sentence lists them.
TEST(ReportFormatRegistry, TheChoicesNameEveryFormatOnceInOrder) {
  std::string choices = report_format_choices();
  std::vector<std::string> named;
  const std::size_t last = choices.rfind(" or ");
  // With a single format there is no " or " to replace. Otherwise the last one becomes a comma, so
  // "a, b or c" turns into "a, b, c" and one separator is enough for the split below.
  if (report_formats().size() > 1) {
    ASSERT_NE(last, std::string::npos) << choices;
    choices.replace(last, 4, ", ");
  }
  for (std::size_t start = 0;;) {
    const std::size_t end = choices.find(", ", start);
    // For the last name end is npos, and substr then takes all that is left. The name is stored
    // before the break, so it is not lost. In "a, b" the first pass takes "a" from 0, the next
    // starts at 3 and takes "b".
    named.push_back(choices.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::vector<std::string> registered;
  for (const ReportFormat& format : report_formats()) registered.emplace_back(format.name);
  // Comparing whole vectors catches a missing name, a repeated one and a wrong order alike.
  EXPECT_EQ(named, registered) << report_format_choices();
}

// A listing in any format names what it lists: a format either writes its own listing or is listed
// by the default format, never by nothing. The factory writes where it is told.
TEST(ReportFormatRegistry, EveryFormatsListingNamesTheListedEntries) {
  TestDescriptor listed;
  listed.name = "listed_case_name";
  for (const ReportFormat& format : report_formats()) {
    SCOPED_TRACE(std::string(format.name));
    // A new stream for each format, so a name written by an earlier one cannot satisfy the check.
    // It is declared before the report and therefore outlives it, which matters because the report
    // is given this stream to write to.
    StringOutputStream out;
    const auto report = format.for_listing(ReportTarget::listing(ReportStream::plain(out)));
    ASSERT_NE(report, nullptr);
    // These calls return something that is false on success. They follow the order of a real
    // listing, and the output is searched only after the finish, since a format may hold back its
    // text until then. The summary's one test matches the one entry listed.
    EXPECT_FALSE(report->on_listing_start());
    EXPECT_FALSE(report->on_test_listed(listed, ListedKind::Test));
    EXPECT_FALSE(report->on_listing_finish(ListingSummary{.tests = 1}));
    EXPECT_NE(out.text().find("listed_case_name"), std::string::npos) << out.text();
  }
}

// The cells of the markdown table whose header row starts with `header`, one vector per row.
std::vector<std::vector<std::string>> markdown_table(const std::string& text, const std::string& header) {
  std::vector<std::vector<std::string>> rows;
  // The leading line break makes the header match only at the start of a line, so a table on the
  // very first line of the text is not found. No match gives no rows.
  std::size_t at = text.find("\n" + header);
  if (at == std::string::npos) return rows;
  // The inner search finds the end of the header line and the outer one the end of the rule. From
  // here on, at stands on the line break just before the next row.
  at = text.find('\n', text.find('\n', at + 1) + 1);  // past the header and the rule
  // The table ends at the first line that does not begin with a bar, or with the text. If the last
  // row has no line break, end is npos, substr takes the rest of the text, and at becomes npos,
  // which stops the loop.
  while (at != std::string::npos && text.compare(at + 1, 1, "|") == 0) {
    const std::size_t end = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, end - at - 1);
    std::vector<std::string> cells;
    // Starts at 1 to pass the opening bar. A cell ends at a space followed by a bar, so its text
    // must not contain that pair. In "| `a` | people |" the first cell is cut at 5 and trimmed to
    // `a`, and the next search starts at 7.
    for (std::size_t start = 1; start < line.size();) {
      const std::size_t bar = line.find(" |", start);
      if (bar == std::string::npos) break;
      std::string cell = line.substr(start, bar - start);
      // For a cell of spaces only, find_first_not_of gives npos and the erase empties the cell.
      cell.erase(0, cell.find_first_not_of(' '));
      cells.push_back(cell);
      start = bar + 2;
    }
    rows.push_back(cells);
    at = end;
  }
  return rows;
}

// The README's table of formats and its file list of the formats follow the registry.
TEST(ReportFormatRegistry, TheReadmeListsEveryFormatAsTheRegistryHasIt) {
  std::ifstream file(SOURCE_ROOT "/README.md", std::ios::binary);
  ASSERT_TRUE(file);
  // The extra parentheses keep this from being read as the declaration of a function.
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto rows = markdown_table(readme, "| `--format` |");
  std::vector<std::string> documented;
  std::string files;
  for (const auto& row : rows) {
    // Stops before the three columns are indexed. Columns after the third are not compared.
    ASSERT_GE(row.size(), 3u);
    documented.push_back(row[0] + " " + row[1] + " " + row[2]);
  }
  std::vector<std::string> registered;
  for (const ReportFormat& format : report_formats()) {
    // Built in the form the README's cells have, backquotes included, so a stable format x meant
    // for programs reads "`x` programs stable".
    registered.push_back("`" + std::string(format.name) + "` " + (format.machine_readable() ? "programs" : "people") +
                         " " + (format.experimental() ? "experimental" : "stable"));
    if (!files.empty()) files += ", ";
    files += "`runner/" + std::string(format.name) + "_report`";
  }
  // The order of the rows counts too. A renamed header gives no rows and fails here, since the
  // registry's list is not empty.
  EXPECT_EQ(documented, registered);
  EXPECT_NE(readme.find("\n| " + files + " | one report format each"), std::string::npos) << files;
}

// The fragments above pin the layout rules, and this pins every byte. The usage describes each
// registered format, so registering one or rewording a description changes the golden file as
// well.
TEST(UsageText, MatchesTheGoldenCopy) {
  // Binary mode keeps line endings as stored, so a copy saved with other line endings does not
  // match.
  std::ifstream golden(SOURCE_ROOT "/tests/unit/golden/usage.txt", std::ios::binary);
  ASSERT_TRUE(golden) << "missing golden usage text";
  const std::string expected{std::istreambuf_iterator<char>(golden), std::istreambuf_iterator<char>()};
  EXPECT_EQ(usage_text("hook_chain"), expected);
}

}  // namespace
}  // namespace runner
