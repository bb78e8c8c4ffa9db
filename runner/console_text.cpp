/*
 * Builds the texts the two console report forms print and writes them to their stream. The text
 * functions only return strings; the put_ and emit_ functions do the writing, and the block and
 * result line at the end are built on the emit_ ones. Coloured words go through the stream's
 * terminal when there is one, everything else through its plain output, so both must lead to the
 * same place for the text to stay in order. Each write hands its error straight back, and the
 * first one ends the text being written.
 */
#include "runner/console_text.h"

#include <algorithm>
#include <cassert>

#include "platform/console.h"
#include "runner/escaping.h"
#include "runner/report_figures.h"
#include "runner/terminal.h"

namespace runner {

bool color_enabled(ColorChoice choice, bool no_capture) {
  switch (choice) {
    case ColorChoice::Always:
      return true;
    case ColorChoice::Never:
      return false;
    case ColorChoice::Auto:
      // With capture off the tests write straight to the terminal, so colour codes would only
      // get mixed into their output.
      return !no_capture && platform::stdout_is_terminal();
  }
  // Reached only by a value outside the three enumerators, which counts as no colour.
  return false;
}

unsigned verdict_color(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok: return color_green;
    case Verdict::Failed: return color_red;
    case Verdict::Ignored: return color_yellow;
    case Verdict::Bench: return color_cyan;
  }
  return color_red;
}

// The cast to the base class makes both sides addresses of the same type. With NDEBUG the assert
// vanishes and leaves the parameter unused, hence the attribute.
void assert_stream_consistent([[maybe_unused]] ReportStream stream) {
  assert((stream.terminal == nullptr || static_cast<OutputStream*>(stream.terminal) == &stream.out) &&
         "a colour terminal must be the stream it colours");
}

namespace {

// Only benchmarks measured as benchmarks are padded, so their figures line up.
std::size_t padding_of(const TestDescriptor& descriptor, std::size_t name_width) {
  // The size test also guards the unsigned subtraction below: width 12 and a name of 8 give 4
  // spaces, while a name of 12 or more gives 0 instead of wrapping round.
  const bool padded = descriptor.padding == NamePadding::PadOnRight && descriptor.name.size() < name_width;
  return padded ? name_width - descriptor.name.size() : 0;
}

// The first match wins, so a test marked both should-panic and compile-fail shows only "should
// panic". An ignored test shows no mode at all.
std::optional<std::string_view> test_mode_text(const TestDescriptor& descriptor) {
  if (descriptor.ignore) return std::nullopt;
  if (descriptor.should_panic.mode != ShouldPanicMode::No) return "should panic";
  if (descriptor.compile_fail) return "compile fail";
  if (descriptor.compile_only) return "compile";
  return std::nullopt;
}

std::string count_phrase(std::size_t count, std::string_view noun) {
  std::string text = std::to_string(count) + " " + std::string(noun);
  if (count != 1) text += "s";
  return text;
}

}  // namespace

// Written once per test, so built in one allocation.
std::string name_line_text(const TestDescriptor& descriptor, std::size_t name_width) {
  constexpr std::string_view prefix = "test ", mode_separator = " - ", suffix = " ... ";
  const std::optional<std::string_view> mode = test_mode_text(descriptor);
  const std::size_t padding = padding_of(descriptor, name_width);
  std::string text;
  // The sum must follow the appends below, or the string may grow a second time. A four-letter
  // name with "should panic" and no padding takes 5 + 4 + 0 + 3 + 12 + 5 = 29.
  text.reserve(prefix.size() + descriptor.name.size() + padding +
               (mode ? mode_separator.size() + mode->size() : 0) + suffix.size());
  text += prefix;
  text += descriptor.name;
  text.append(padding, ' ');
  if (mode) {
    text += mode_separator;
    text += *mode;
  }
  text += suffix;
  return text;
}

std::string slow_line_text(const TestDescriptor& descriptor) {
  return "test " + std::string(descriptor.name) + " has been running for over 60 seconds\n";
}

std::string run_header_text(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  std::string text = "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
  // Tests whether a seed is present, not its value, so a seed of 0 is printed too.
  if (shuffle_seed) text += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
  text += "\n";
  return text;
}

std::string listed_line_text(const TestDescriptor& descriptor, ListedKind kind) {
  return std::string(descriptor.name) + ": " + std::string(listed_kind_word(kind)) + "\n";
}

std::string listing_count_text(const ListingSummary& summary) {
  return count_phrase(summary.tests, listed_kind_word(ListedKind::Test)) + ", " +
         count_phrase(summary.benchmarks, listed_kind_word(ListedKind::Benchmark)) + "\n";
}

std::error_code put_plain(ReportStream stream, std::string_view text) { return stream.out.write(text); }

std::error_code put_colored(ReportStream stream, bool use_color, std::string_view word, unsigned color) {
  // Without a terminal there is nothing to set colours on, so use_color has no effect and the word
  // goes out plain.
  if (stream.terminal == nullptr) return put_plain(stream, word);
  ColorTerminal& terminal = *stream.terminal;
  if (use_color) {
    if (auto changed = terminal.set_foreground(color); changed.error) return changed.error;
  }
  if (auto error = terminal.write(word)) return error;
  if (use_color) {
    if (auto reset = terminal.reset_colors(); reset.error) return reset.error;
  }
  return {};
}

std::error_code emit_plain(ReportStream stream, std::string_view text) {
  if (auto error = put_plain(stream, text)) return error;
  return stream.out.flush();
}

std::error_code emit_colored(ReportStream stream, bool use_color, std::string_view word, unsigned color) {
  if (auto error = put_colored(stream, use_color, word, color)) return error;
  return stream.out.flush();
}

// The heading is printed twice, above the outputs and above the names. With the title "failures",
// b having printed "x" and a nothing, the first part shows only b's output and the second lists a,
// then b.
std::error_code write_result_block(ReportStream stream, std::string_view title,
                                   const std::vector<DescribedOutput>& entries) {
  const std::string heading = "\n" + std::string(title) + ":\n";
  if (auto error = emit_plain(stream, heading)) return error;

  std::string outputs;
  for (const DescribedOutput& entry : entries) {
    if (entry.output.empty()) continue;
    outputs += "---- ";
    outputs += entry.descriptor.name;
    outputs += " stdout ----\n";
    // Captured output can hold any bytes; invalid sequences become U+FFFD here, so the report
    // stays valid UTF-8.
    outputs += to_valid_utf8(entry.output);
    outputs += "\n";
  }
  if (!outputs.empty()) {
    if (auto error = emit_plain(stream, "\n")) return error;
    if (auto error = emit_plain(stream, outputs)) return error;
  }

  if (auto error = emit_plain(stream, heading)) return error;
  // Sorting views leaves the entries alone, so the outputs above keep the order they were given
  // in.
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const DescribedOutput& entry : entries) names.push_back(entry.descriptor.name);
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) {
    if (auto error = emit_plain(stream, "    " + std::string(name) + "\n")) return error;
  }
  return {};
}

std::error_code write_result_line(ReportStream stream, bool use_color, const RunSummary& summary) {
  if (auto error = emit_plain(stream, "\ntest result: ")) return error;
  // Only the failed count decides the word: a run with nothing but ignored tests, or none at all,
  // is "ok".
  const std::error_code verdict = summary.failed == 0 ? emit_colored(stream, use_color, "ok", color_green)
                                                      : emit_colored(stream, use_color, console_failed_word, color_red);
  if (verdict) return verdict;
  const std::string counts = ". " + std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
                             " failed; " + std::to_string(summary.ignored) + " ignored; " +
                             std::to_string(summary.measured) + " measured; " +
                             std::to_string(summary.filtered_out) + " filtered out";
  if (auto error = emit_plain(stream, counts)) return error;
  if (summary.run_duration) {
    if (auto error = emit_plain(stream, "; finished in " + format_run_duration(*summary.run_duration))) return error;
  }
  return emit_plain(stream, "\n\n");
}

}  // namespace runner
