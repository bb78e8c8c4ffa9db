// Colour terminals: terminfo escape sequences with their fallbacks, the Windows console mapping
// behind a fake console, the choice of terminal, and the POSIX console seam.
#include "runner/terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace runner {
namespace {

// Records writes, flushes and console attribute changes in one timeline.
struct Timeline {
  // Entries are "write " with the bytes, "flush", or "attributes " with the decimal value. Stream
  // and console append to the same list, which is what lets a test compare their relative order.
  std::vector<std::string> events;
};

class RecordingStream final : public OutputStream {
 public:
  // Only a reference is kept, so the timeline must outlive the stream.
  explicit RecordingStream(Timeline& timeline) : timeline_(timeline) {}
  std::error_code write(std::string_view bytes) override {
    // A failed write leaves no trace in either the timeline or the text, so an empty text means
    // nothing got through.
    if (fail_writes) return std::make_error_code(std::errc::broken_pipe);
    timeline_.events.push_back("write " + std::string(bytes));
    text += bytes;
    return {};
  }
  std::error_code flush() override {
    // The event is recorded before the outcome is decided, so a failing flush still shows up in
    // the timeline.
    timeline_.events.push_back("flush");
    return fail_flushes ? std::make_error_code(std::errc::io_error) : std::error_code{};
  }
  // The bytes joined together, for tests that care about the output but not about how many writes
  // produced it.
  std::string text;
  bool fail_writes = false;
  bool fail_flushes = false;

 private:
  Timeline& timeline_;
};

class FakeConsole final : public platform::ConsoleAttributes {
 public:
  // An empty initial value plays the part of a stream that has no console behind it.
  FakeConsole(Timeline& timeline, std::optional<std::uint16_t> initial) : timeline_(timeline), initial_(initial) {}
  // The answer stays the initial value even after write_attributes, so changes made through the
  // terminal are never read back from here.
  std::optional<std::uint16_t> read_attributes() override { return initial_; }
  void write_attributes(std::uint16_t attributes) override {
    timeline_.events.push_back("attributes " + std::to_string(attributes));
    written.push_back(attributes);
  }
  std::vector<std::uint16_t> written;

 private:
  Timeline& timeline_;
  std::optional<std::uint16_t> initial_;
};

// Without a count the "colors" entry is left out altogether, which is a different description from
// one that says zero.
TerminalDescription description_with(std::map<std::string, std::string, std::less<>> strings,
                                      std::optional<std::int32_t> colors) {
  TerminalDescription description;
  description.names = {"fake"};
  description.strings = std::move(strings);
  if (colors) description.numbers["colors"] = *colors;
  return description;
}

// Prints the parameter right after the 3, so it suits 0 to 7 only: 1 gives 31, but 9 would give
// 39, which selects the default foreground instead of bright red.
const std::string plain_setaf = "\x1b[3%p1%dm";
// Colours 8 to 15 as the bright 90s sequences, 16 and up as 256-colour indices.
const std::string wide_setaf = "\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m";

TEST(TerminfoBackedTerminal, BrightColoursFallBackOnEightColourTerminals) {
  struct Case {
    const char* what;
    std::string setaf;
    std::int32_t colors;
    unsigned request;
    std::string written;
  };
  // On 8 colours a bright request drops by 8 before expansion: 9 becomes 1 and gives 31, 15
  // becomes 7 and gives 37. With 16 or more it reaches setaf unchanged, where 9 takes the middle
  // branch and prints 9 followed by 9 - 8 = 1, and 200 takes the last.
  std::vector<Case> cases = {
      {"plain colour", plain_setaf, 8, 1, "\x1b[31m"},
      {"bright red on 8 colours", plain_setaf, 8, 9, "\x1b[31m"},
      {"bright black on 8 colours", plain_setaf, 8, 8, "\x1b[30m"},
      {"bright white on 8 colours", plain_setaf, 8, 15, "\x1b[37m"},
      {"bright red on 16 colours", wide_setaf, 16, 9, "\x1b[91m"},
      {"bright red on 256 colours", wide_setaf, 256, 9, "\x1b[91m"},
      {"beyond the palette on 256 colours", wide_setaf, 256, 200, "\x1b[38;5;200m"},
  };
  for (const auto& test : cases) {
    Timeline timeline;
    RecordingStream out(timeline);
    // The value of setab is a mere filler that is never expanded here, but it must be present, or
    // the terminal counts no colours and refuses the request.
    TerminfoBackedTerminal terminal(out, description_with({{"setaf", test.setaf}, {"setab", "x"}}, test.colors));
    auto result = terminal.set_foreground(test.request);
    EXPECT_FALSE(result.error) << test.what;
    EXPECT_TRUE(result.value) << test.what;
    EXPECT_EQ(out.text, test.written) << test.what;
  }
}

TEST(TerminfoBackedTerminal, ColoursBeyondTheCountWriteNothing) {
  Timeline timeline;
  RecordingStream out(timeline);
  TerminfoBackedTerminal terminal(out, description_with({{"setaf", plain_setaf}, {"setab", "x"}}, 8));
  // The bright fallback covers 8 to 15 only. From 16 on, an 8-colour terminal reports neither an
  // error nor an applied colour, so callers have to look at value as well as error.
  for (unsigned color : {16u, 100u}) {
    auto result = terminal.set_foreground(color);
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(result.value) << color;
  }
  EXPECT_EQ(out.text, "");
}

TEST(TerminfoBackedTerminal, ColourCountNeedsSetafSetabAndColors) {
  struct Case {
    const char* what;
    TerminalDescription description;
    unsigned expected;
  };
  // Each later row lacks one of the three capabilities, and that alone brings the count to 0.
  std::vector<Case> cases = {
      {"all three", description_with({{"setaf", plain_setaf}, {"setab", "x"}}, 8), 8},
      {"no setab", description_with({{"setaf", plain_setaf}, {"sgr0", "\x1b[m"}}, 8), 0},
      {"no setaf", description_with({{"setab", "x"}}, 256), 0},
      {"no colors", description_with({{"setaf", plain_setaf}, {"setab", "x"}}, std::nullopt), 0},
  };
  // The loop variable is not const because the description is moved out of the row.
  for (auto& test : cases) {
    Timeline timeline;
    RecordingStream out(timeline);
    TerminfoBackedTerminal terminal(out, std::move(test.description));
    EXPECT_EQ(terminal.color_count(), test.expected) << test.what;
    // A count of 0 also blocks the request where setaf itself exists, as in the rows without setab
    // and without colors.
    if (test.expected == 0) {
      EXPECT_FALSE(terminal.set_foreground(1).value) << test.what;
      EXPECT_EQ(out.text, "") << test.what;
    }
  }
}

TEST(TerminfoBackedTerminal, ResetUsesSgr0ThenSgrThenOp) {
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> strings;
    bool applied;
    std::string written;
  };
  // Parameters that are not supplied count as zero, so both conditional parts drop out and only
  // the plain reset remains. A first parameter of 1 would give 0;7 instead.
  const std::string sgr = "\x1b[0%?%p1%t;7%;%?%p2%t;4%;m";
  // The first row offers all three strings, so it shows the precedence and not just that sgr0
  // works. Having no reset string is no error: value is false and nothing is written.
  std::vector<Case> cases = {
      {"sgr0 first", {{"sgr0", "\x1b[m"}, {"sgr", sgr}, {"op", "\x1b[39m"}}, true, "\x1b[m"},
      {"sgr without parameters", {{"sgr", sgr}, {"op", "\x1b[39m"}}, true, "\x1b[0m"},
      {"op last", {{"op", "\x1b[39;49m"}}, true, "\x1b[39;49m"},
      {"none of them", {{"bold", "\x1b[1m"}}, false, ""},
  };
  for (auto& test : cases) {
    Timeline timeline;
    RecordingStream out(timeline);
    TerminfoBackedTerminal terminal(out, description_with(test.strings, 8));
    auto result = terminal.reset_colors();
    EXPECT_FALSE(result.error) << test.what;
    EXPECT_EQ(result.value, test.applied) << test.what;
    EXPECT_EQ(out.text, test.written) << test.what;
  }
}

TEST(TerminfoBackedTerminal, ExpansionAndWriteFailuresComeBackAsErrors) {
  Timeline timeline;
  RecordingStream out(timeline);
  // The setaf here prints a number without having pushed one, so the stack is empty; the sgr0 ends
  // in the middle of an escape.
  TerminfoBackedTerminal broken(out, description_with({{"setaf", "\x1b[%d"}, {"setab", "x"}, {"sgr0", "%"}}, 8));
  auto color = broken.set_foreground(1);
  EXPECT_EQ(color.error, std::errc::bad_message);
  EXPECT_EQ(color.error.message(), "stack is empty");
  EXPECT_EQ(broken.reset_colors().error, make_error_code(ExpansionError::incomplete_escape));
  EXPECT_EQ(out.text, "") << "nothing of a failed expansion is written";

  // These strings expand without trouble, so the errors below can come only from the stream.
  TerminfoBackedTerminal healthy(out, description_with({{"setaf", plain_setaf}, {"setab", "x"}, {"sgr0", "\x1b[m"}}, 8));
  out.fail_writes = true;
  EXPECT_EQ(healthy.set_foreground(2).error, std::errc::broken_pipe);
  EXPECT_EQ(healthy.reset_colors().error, std::errc::broken_pipe);
}

TEST(WindowsConsoleTerminal, ConsoleAndPaletteMappingsAreInverse) {
  // Console bits are blue 1, green 2, red 4, while the palette has red 1, green 2, blue 4. The
  // mapping therefore swaps the lowest and third bits and keeps the intensity bit 8: blue plus
  // green, 3, becomes 6. Swapping twice restores the number, hence the inverse check.
  const std::vector<unsigned> palette_of_bits = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
  for (unsigned bits = 0; bits < 16; ++bits) {
    EXPECT_EQ(console_bits_to_palette(bits), palette_of_bits[bits]) << bits;
    EXPECT_EQ(palette_to_console_bits(palette_of_bits[bits]), bits) << bits;
  }
  // 17 modulo 8 is 1, red; made bright it is 9, which has console bits 12.
  EXPECT_EQ(palette_to_console_bits(17), palette_to_console_bits(9)) << "beyond 15: modulo 8, bright";
}

TEST(WindowsConsoleTerminal, DefaultsComeFromTheConsoleAndResetRestoresThem) {
  Timeline timeline;
  RecordingStream out(timeline);
  // Bright yellow (red + green + intensity) on blue, with an unrelated high bit set.
  FakeConsole console(timeline, std::uint16_t{0x8000 | 0x10 | 0x0E});
  // The defaults are taken from the low byte 0x1E: the foreground 14 maps to palette 11 and the
  // background 1 to palette 4.
  WindowsConsoleTerminal terminal(out, console);
  EXPECT_EQ(terminal.default_foreground(), 11u);
  EXPECT_EQ(terminal.default_background(), 4u);
  EXPECT_EQ(terminal.foreground(), 11u);

  // Written straight to the stream, to stand for text still buffered when the colour changes.
  // Console attributes affect text as it arrives, so without a flush first this text would come
  // out red.
  ASSERT_FALSE(out.write("before "));
  auto red = terminal.set_foreground(1);
  EXPECT_TRUE(red.value);
  ASSERT_FALSE(out.write("word"));
  EXPECT_TRUE(terminal.reset_colors().value);
  EXPECT_EQ(terminal.foreground(), 11u);
  EXPECT_EQ(terminal.background(), 4u);
  // Each attribute change directly follows a flush. The values are 20 and 30, so the high bit
  // 0x8000 of the initial attributes is not carried over.
  EXPECT_EQ(timeline.events, (std::vector<std::string>{"write before ", "flush", "attributes 20", "write word",
                                                        "flush", "attributes 30"}))
      << "red on blue is 4 + 16; bright yellow on blue is 14 + 16";
}

TEST(WindowsConsoleTerminal, WithoutAConsoleDefaultsAreWhiteOnBlackAndFlushErrorsAreIgnored) {
  Timeline timeline;
  RecordingStream out(timeline);
  // Every flush fails from here on, yet the colour changes below must still be applied and report
  // no error.
  out.fail_flushes = true;
  FakeConsole console(timeline, std::nullopt);
  WindowsConsoleTerminal terminal(out, console);
  EXPECT_EQ(terminal.default_foreground(), 7u);
  EXPECT_EQ(terminal.default_background(), 0u);
  auto green = terminal.set_foreground(2);
  EXPECT_FALSE(green.error);
  EXPECT_TRUE(green.value);
  auto bright_cyan = terminal.set_foreground(14);
  EXPECT_FALSE(bright_cyan.error);
  // Green is 2 in both numberings. Bright cyan, 14, is 8 + 6, and 6 becomes 3 in console bits, so
  // 8 + 3 = 11. The black background adds nothing.
  EXPECT_EQ(console.written, (std::vector<std::uint16_t>{2, 11}));
}

// A directory holding one compiled entry, removed afterwards.
class EntryDirectory {
 public:
  // Only picks a name; the directory comes into being with the first write_entry. Two random
  // numbers make a clash between parallel runs unlikely.
  EntryDirectory() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() / ("terminal-test-" + std::to_string(seed()) + std::to_string(seed()));
  }
  ~EntryDirectory() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Writes a minimal legacy entry "name" whose only strings are setaf, setab and sgr0 and whose
  // only number is colors.
  void write_entry(const std::string& name, std::int16_t colors) {
    std::vector<std::string_view> strings(standard_string_names().begin(), standard_string_names().end());
    auto index = [&](std::string_view cap) { return std::find(strings.begin(), strings.end(), cap) - strings.begin(); };
    // The section reaches just as far as setab, so sgr0 and setaf must have lower indices. The
    // places between them keep -1, meaning absent.
    std::vector<std::int16_t> offsets(static_cast<std::size_t>(index("setab") + 1), -1);
    std::string table;
    // Each string is stored with its NUL and its offset is the table size before it: sgr0 at 0,
    // setaf at 7 after six bytes and a NUL, setab at 17.
    for (auto [cap, value] : {std::pair{"sgr0", "\x1b(B\x1b[m"}, {"setaf", "\x1b[3%p1%dm"}, {"setab", "\x1b[4%p1%dm"}}) {
      offsets[static_cast<std::size_t>(index(cap))] = static_cast<std::int16_t>(table.size());
      table += std::string(value) + '\0';
    }
    std::string bytes;
    // Appends 16 bits, low byte first; -1 becomes two 0xFF bytes.
    auto put = [&](std::int32_t value) { bytes += static_cast<char>(value & 0xFF), bytes += static_cast<char>((value >> 8) & 0xFF); };
    std::string names = name + "|entry for tests";
    // The header is six numbers: magic, size of the names with their NUL, no booleans, 14 numbers,
    // the count of string offsets, and the table size in bytes.
    for (std::int32_t field : {0432, static_cast<int>(names.size() + 1), 0, 14, static_cast<int>(offsets.size()),
                               static_cast<int>(table.size())}) {
      put(field);
    }
    bytes += names + '\0';
    // Numbers start at an even offset. The header has 12 bytes and there are no booleans, so the
    // names alone decide whether a pad byte is needed.
    if ((names.size() + 1) % 2 != 0) bytes += '\0';
    for (int number = 0; number < 13; ++number) put(-1);
    put(colors);  // "colors" is the fourteenth number
    for (auto offset : offsets) put(offset);
    bytes += table;
    // Entries live in a directory named after their first letter, so "colourful" goes to
    // c/colourful.
    auto file = path_ / name.substr(0, 1) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  std::string path() const { return path_.generic_string(); }

 private:
  std::filesystem::path path_;
};

TEST(OpenColorTerminal, ChoosesTerminfoThenTheConsoleThenNothing) {
  EntryDirectory entries;
  entries.write_entry("colourful", 8);
  Timeline timeline;
  RecordingStream out(timeline);
  FakeConsole console(timeline, std::uint16_t{0x07});

  struct Case {
    const char* what;
    TerminfoEnvironment environment;
    platform::ConsoleAttributes* console;
    std::string kind;  // "terminfo", "console" or "none"
    // Empty for console rows, because there the colours go through attributes and not through the
    // stream.
    std::string red_then_reset;
  };
  // The built-in description resets with a different sequence from the entry on disk, which tells
  // the two terminfo rows apart. That row also passes no console, so the console cannot be what
  // answered.
  std::vector<Case> cases = {
      {"entry found", {.term = "colourful", .terminfo = entries.path()}, &console, "terminfo", "\x1b[31m\x1b(B\x1b[m"},
      {"TERM unset uses the console whatever MSYSCON says", {.terminfo = entries.path(), .msyscon = "mintty.exe"},
       &console, "console", ""},
      {"missing entry under mintty uses the built-in one",
       {.term = "nowhere", .terminfo = entries.path(), .msyscon = "mintty.exe"}, nullptr, "terminfo",
       "\x1b[31m\x1b[0m"},
      {"missing entry elsewhere uses the console", {.term = "nowhere", .terminfo = entries.path()}, &console,
       "console", ""},
      {"no entry and no console", {.term = "nowhere", .terminfo = entries.path()}, nullptr, "none", ""},
  };
  for (const auto& test : cases) {
    // The rows share one stream, so the text of the previous row has to go first.
    out.text.clear();
    auto terminal = open_color_terminal(test.environment, out, test.console);
    // A terminal that is not backed by terminfo is taken to be the console one, the only other
    // kind expected here.
    std::string kind = !terminal                                                      ? "none"
                       : dynamic_cast<TerminfoBackedTerminal*>(terminal.get()) != nullptr ? "terminfo"
                                                                                          : "console";
    ASSERT_EQ(kind, test.kind) << test.what;
    if (!terminal) continue;
    EXPECT_TRUE(terminal->set_foreground(1).value) << test.what;
    EXPECT_TRUE(terminal->reset_colors().value) << test.what;
    EXPECT_EQ(out.text, test.red_then_reset) << test.what;
  }
}

TEST(PosixConsole, HasNoConsoleAttributes) {
  if constexpr (platform::console_attributes_supported) GTEST_SKIP() << "a platform with console attributes";
  EXPECT_EQ(platform::standard_output_console().read_attributes(), std::nullopt);
}

#ifndef _WIN32
TEST(PosixConsole, EnvironmentValuesMustBeValidUtf8) {
  struct Case {
    const char* value;
    bool valid;
  };
  // The rejected values are a lead byte without its continuation, an overlong slash, the surrogate
  // U+D800, U+110000 just past the last code point, a sequence cut short and a lone continuation
  // byte. An empty value is valid and still counts as set.
  std::vector<Case> cases = {
      {"xterm-256color", true}, {"", true},           {"caf\xc3\xa9", true},       {"\xf0\x9f\x98\x80", true},
      {"caf\xe9", false},       {"\xc0\xaf", false},  {"\xed\xa0\x80", false},     {"\xf4\x90\x80\x80", false},
      {"\xe2\x82", false},      {"\x80", false},
  };
  const char* name = "TERMINAL_TEST_UTF8_VALUE";
  for (const auto& test : cases) {
    ASSERT_EQ(setenv(name, test.value, 1), 0);
    auto value = platform::environment_variable(name);
    EXPECT_EQ(value.has_value(), test.valid) << test.value;
    if (test.valid) {
      EXPECT_EQ(*value, test.value);
    }
  }
  // An unset variable gives the same answer as one with invalid bytes, so callers cannot tell the
  // two apart.
  unsetenv(name);
  EXPECT_EQ(platform::environment_variable(name), std::nullopt);
}
#endif

}  // namespace
}  // namespace runner
