// What the two console forms (pretty and terse) share: the colour decision and palette, their
// stream, and the texts and blocks both print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runner/output_stream.h"
#include "runner/records.h"
#include "runner/report_formatter.h"
#include "runner/report_words.h"

namespace runner {

// Palette numbers of the four colours the console reports use.
inline constexpr unsigned color_red = 1;
inline constexpr unsigned color_green = 2;
inline constexpr unsigned color_yellow = 3;
inline constexpr unsigned color_cyan = 6;

// The console forms shout a failure; their other words are report_words' own.
inline constexpr std::string_view console_failed_word = "FAILED";

// Colour is on for Always, off for Never; Auto colours only when capture is on and stdout is a terminal.
bool color_enabled(ColorChoice choice, bool no_capture);

// The colour a verdict is shown in.
unsigned verdict_color(Verdict verdict);

// Asserts that a colour terminal, when there is one, is the stream it colours.
void assert_stream_consistent(ReportStream stream);

// "test NAME[ - MODE] ... ", the name padded when the test is a measured benchmark.
std::string name_line_text(const TestDescriptor& descriptor, std::size_t name_width);
// "test NAME has been running for over 60 seconds\n".
std::string slow_line_text(const TestDescriptor& descriptor);
// "\nrunning N tests[ (shuffle seed: S)]\n".
std::string run_header_text(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed);
// "NAME: test\n" or "NAME: benchmark\n".
std::string listed_line_text(const TestDescriptor& descriptor, ListedKind kind);
// "N tests, M benchmarks\n", each noun singular for a count of one.
std::string listing_count_text(const ListingSummary& summary);

// The put_ forms write without flushing: an operation that writes several texts (a result line:
// name, outcome, line feed) flushes once at its end, so the line costs one write to the pipe. The
// emit_ forms flush.
std::error_code put_plain(ReportStream stream, std::string_view text);
std::error_code put_colored(ReportStream stream, bool use_color, std::string_view word, unsigned color);
std::error_code emit_plain(ReportStream stream, std::string_view text);
std::error_code emit_colored(ReportStream stream, bool use_color, std::string_view word, unsigned color);

// Shown after the run: each entry's captured output under a header, then the names again, sorted.
std::error_code write_result_block(ReportStream stream, std::string_view title,
                                   const std::vector<DescribedOutput>& entries);
// "\ntest result: ok. N passed; ...\n\n".
std::error_code write_result_line(ReportStream stream, bool use_color, const RunSummary& summary);

}  // namespace runner
