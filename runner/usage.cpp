/*
 * Builds the help screen as one string, with no state kept between calls. usage_text walks
 * option_table in table order and hands each listed option to usage_entry, which sets the names
 * and value hint on the left and the description on the right. The description comes from
 * help_text and is wrapped by description_rows, which uses split_words to cut each line into
 * words. The fixed guide is added last, without wrapping.
 */
#include "runner/usage.h"

#include <span>
#include <vector>

#include "runner/option_table.h"
#include "runner/report_formats.h"

namespace runner {

namespace {

using namespace cli;

// Appended unchanged, so its line breaks are the final layout; description_rows never sees it.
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

// Descriptions start after 24 characters, so a full row of 54 ends at column 78.
constexpr std::size_t description_column = 24;
constexpr std::size_t row_width = 54;

// A fixed set of characters, independent of the locale; bytes of multi-byte characters never
// match.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into the caller's text and hold only while it lives; description_rows copies
// them into rows of its own.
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
  // With <= an empty help still gets one pass, which finds no words and adds no row. After the
  // last line, line_start becomes size + 1 and ends the loop.
  while (line_start <= help.size()) {
    std::size_t line_end = help.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = help.size();
    std::string row;
    for (std::string_view word : split_words(help.substr(line_start, line_end - line_start))) {
      // The 1 is the joining space: a row of 50 takes a word of 3 (54) but not one of 4 (55). A
      // word longer than row_width is not split and gets a row to itself.
      if (!row.empty() && row.size() + 1 + word.size() > row_width) {
        rows.push_back(std::move(row));
        // A moved-from string has an unspecified value, so it must be emptied before reuse.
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

// The --format row names the registered formats, so a format added to the registry appears here.
bool lists_report_formats(const OptionSpec& option) { return &option == &option_table[format]; }

std::string value_hint(const OptionSpec& option) {
  return lists_report_formats(option) ? report_format_names("|") : std::string(option.hint);
}

std::string help_text(const OptionSpec& option) {
  std::string help(option.help);
  if (!lists_report_formats(option)) return help;
  const std::span<const ReportFormat> formats = report_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // The leading line feed matters: description_rows starts a new row at it, so formats never
    // share one.
    help += "\n" + std::string(formats[i].name) + " = " + std::string(formats[i].description);
    if (i + 1 != formats.size()) help += ";";
  }
  return help;
}

std::string usage_entry(const OptionSpec& option) {
  std::string head = "    ";
  if (!option.short_name.empty()) {
    head += "-" + std::string(option.short_name) + (option.long_name.empty() ? " " : ", ");
  } else {
    // As wide as "-x, ", which keeps the long names aligned.
    head += "    ";
  }
  if (!option.long_name.empty()) head += "--" + std::string(option.long_name) + " ";
  if (option.arity != Arity::Flag) head += value_hint(option);
  const std::string indent(description_column, ' ');
  // "    -h, --help " has 15 characters and is padded to 24. A head of 24 or more keeps its own
  // line, and the description starts on the next.
  if (head.size() < description_column) {
    head.resize(description_column, ' ');
  } else {
    head += "\n" + indent;
  }
  const std::vector<std::string> rows = description_rows(help_text(option));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) head += "\n" + indent;
    head += rows[i];
  }
  return head;
}

}  // namespace

std::string usage_text(std::string_view program_name) {
  std::string text = "Usage: " + std::string(program_name) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  bool first = true;
  for (const OptionSpec& option : option_table) {
    // Skipped before the separator is added, so a hidden option leaves no blank line.
    if (!option.listed) continue;
    if (!first) text += '\n';
    first = false;
    text += usage_entry(option);
  }
  // The first line feed ends the last entry; the other two leave two blank lines before the guide.
  text += "\n\n\n";
  text += guide_text;
  return text;
}

}  // namespace runner
