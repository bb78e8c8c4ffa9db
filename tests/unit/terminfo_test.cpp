// The compiled terminfo reader (both number widths, every malformed shape) and the entry search.
#include "runner/terminfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

namespace runner {
namespace {

namespace fs = std::filesystem;

// Equals 0x011A, stored as the bytes 1A 01. Entries with this magic hold 16-bit numbers.
constexpr std::uint16_t legacy_magic = 0432;
// Equals 0x021E, stored as 1E 02. The numbers section then has 32 bits per value, while the header
// and the string offsets stay at 16.
constexpr std::uint16_t wide_magic = 01036;

// An unknown name gives names.size(). The callers below use the result as an index, so a fixture
// may name only standard capabilities.
std::size_t index_of(std::span<const std::string_view> names, std::string_view name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// What goes into a compiled entry built by the test; capabilities are given by name.
struct EntrySpec {
  std::uint16_t magic = legacy_magic;
  // Aliases are separated by bars, and the last part is the long description. The terminating NUL
  // is added by compile.
  std::string names = "test|test-alias|terminal for tests";
  // Raw bytes instead of bool, so that a test can store a cancelled flag (0xFE) or an invalid one
  // (2).
  std::map<std::string, std::uint8_t> booleans;
  std::map<std::string, std::int32_t> numbers;          // -1 absent, -2 cancelled
  std::map<std::string, std::string> strings;
  std::map<std::string, std::int16_t> string_offsets;   // raw offsets, e.g. -1, -2 or bad ones
  std::string trailing;                                 // extended data after the string table
};

// Negative markers survive the masking: -1 is stored as FF FF and -2 as FE FF.
void put16(std::vector<std::uint8_t>& out, std::int32_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// The low half goes first, so 0x1000000 is stored as 00 00 00 01 and -1 as four FF bytes.
void put32(std::vector<std::uint8_t>& out, std::int32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, (value >> 16) & 0xFFFF);
}

// Sections are positional: a value is found by its index in the standard list, so a section must
// run up to the highest index in use. No values give a count of 0.
template <class Map>
std::size_t section_count(const Map& values, std::span<const std::string_view> names) {
  std::size_t count = 0;
  for (const auto& [name, value] : values) count = std::max(count, index_of(names, name) + 1);
  return count;
}

// Lays the entry out as header, names, booleans, an optional pad byte, numbers, string offsets,
// string table and trailing data. It checks nothing, so that a fixture can describe a malformed
// entry; only the section sizes are worked out here and therefore agree with the content.
std::vector<std::uint8_t> compile(const EntrySpec& fixture) {
  std::size_t boolean_count = section_count(fixture.booleans, standard_boolean_names());
  std::size_t number_count = section_count(fixture.numbers, standard_number_names());
  // Strings and raw offsets end up in the same section, so the longer of the two decides its
  // length.
  std::size_t string_count = std::max(section_count(fixture.strings, standard_string_names()),
                                      section_count(fixture.string_offsets, standard_string_names()));
  std::vector<std::int16_t> offsets(string_count, -1);
  std::string table;
  // The map runs in name order, not in capability order, which is fine because each offset is
  // looked up by index. For colour_entry, cup is at 0, setaf at 17 and sgr0 at 27, and the table
  // has 31 bytes.
  for (const auto& [name, value] : fixture.strings) {
    offsets[index_of(standard_string_names(), name)] = static_cast<std::int16_t>(table.size());
    table += value + '\0';
  }
  // Done after the loop above, so a raw offset replaces the one computed for a string of the same
  // name.
  for (const auto& [name, offset] : fixture.string_offsets) offsets[index_of(standard_string_names(), name)] = offset;

  std::vector<std::uint8_t> out;
  put16(out, fixture.magic);
  // The sizes of names and table are in bytes; the three between them count elements, whatever
  // their width.
  for (std::size_t size : {fixture.names.size() + 1, boolean_count, number_count, string_count, table.size()}) {
    put16(out, static_cast<std::int32_t>(size));
  }
  out.insert(out.end(), fixture.names.begin(), fixture.names.end());
  out.push_back(0);
  std::vector<std::uint8_t> booleans(boolean_count, 0);
  for (const auto& [name, flag] : fixture.booleans) booleans[index_of(standard_boolean_names(), name)] = flag;
  out.insert(out.end(), booleans.begin(), booleans.end());
  // The 12-byte header is even, so only names, NUL and booleans decide about the pad byte. Without
  // it a reader would take the numbers from one byte off.
  if ((fixture.names.size() + 1 + boolean_count) % 2 != 0) out.push_back(0);
  std::vector<std::int32_t> numbers(number_count, -1);
  for (const auto& [name, value] : fixture.numbers) numbers[index_of(standard_number_names(), name)] = value;
  // The magic and the width written here must change together, as the magic is how a reader learns
  // the width.
  for (auto value : numbers) fixture.magic == wide_magic ? put32(out, value) : put16(out, value);
  for (auto offset : offsets) put16(out, offset);
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), fixture.trailing.begin(), fixture.trailing.end());
  return out;
}

// The common sample: it mixes ordinary values with absent ones (-1) and cancelled ones (-2, or
// 0xFE for a flag), and has trailing data the header does not mention.
EntrySpec colour_entry(std::uint16_t magic) {
  EntrySpec fixture;
  fixture.magic = magic;
  fixture.booleans = {{"am", 1}, {"bw", 0}, {"xenl", 1}, {"bce", 0xFE}};
  fixture.numbers = {{"cols", 80}, {"lines", -1}, {"it", -2}, {"colors", 256}};
  fixture.strings = {{"setaf", "\x1b[3%p1%dm"}, {"sgr0", "\x1b[m"}, {"cup", "\x1b[%i%p1%d;%p2%dH"}};
  fixture.string_offsets = {{"bold", -1}, {"blink", -2}};
  fixture.trailing = std::string("\x01\x00\x02\x00extended data the reader must ignore", 40);
  return fixture;
}

TEST(TerminfoParse, ReadsBothNumberWidthsWithAbsentAndCancelledLeftOut) {
  for (auto magic : {legacy_magic, wide_magic}) {
    SCOPED_TRACE(magic);
    auto parsed = parse_terminfo(compile(colour_entry(magic)));
    // Has to stop the test on failure, since the description is dereferenced next.
    ASSERT_TRUE(parsed.description) << parsed.error;
    const auto& description = *parsed.description;
    EXPECT_EQ(description.names, (std::vector<std::string>{"test", "test-alias", "terminal for tests"}));
    EXPECT_EQ(description.booleans.at("am"), true);
    // A flag stored as 0 is kept as false, whereas a cancelled one is missing from the map.
    EXPECT_EQ(description.booleans.at("bw"), false);
    EXPECT_EQ(description.booleans.count("bce"), 0u) << "a cancelled flag is not a flag";
    // Comparing the whole map also shows that lines, it and the -1 fillers between the named
    // numbers are left out.
    EXPECT_EQ(description.numbers, (std::map<std::string, std::int32_t, std::less<>>{{"cols", 80}, {"colors", 256}}));
    // Only setaf, sgr0 and cup remain; bold is absent and blink cancelled, and both then look up
    // as null.
    EXPECT_EQ(description.strings.size(), 3u);
    EXPECT_EQ(*description.string_capability("setaf"), "\x1b[3%p1%dm");
    EXPECT_EQ(*description.string_capability("cup"), "\x1b[%i%p1%d;%p2%dH");
    EXPECT_EQ(description.string_capability("bold"), nullptr);
    EXPECT_EQ(description.string_capability("blink"), nullptr);
  }
}

TEST(TerminfoParse, WideNumbersKeepValuesAbove16Bits) {
  EntrySpec fixture;
  fixture.magic = wide_magic;
  // Both values have 16 zero low bits, so a reader that kept only the low half would return 0 for
  // them.
  fixture.numbers = {{"colors", 0x1000000}, {"pairs", 0x10000}};
  auto parsed = parse_terminfo(compile(fixture));
  ASSERT_TRUE(parsed.description) << parsed.error;
  EXPECT_EQ(parsed.description->number("colors"), 0x1000000);
  EXPECT_EQ(parsed.description->number("pairs"), 0x10000);
}

TEST(TerminfoParse, AlignmentByteFollowsOddNamesAndBooleans) {
  // names "ab" + NUL = 3 bytes; with 0 or 1 booleans the numbers start after a pad byte or not.
  for (std::size_t flags : {0u, 1u, 2u}) {
    EntrySpec fixture;
    fixture.names = "ab";
    if (flags >= 1) fixture.booleans["bw"] = 1;
    if (flags >= 2) fixture.booleans["am"] = 1;
    fixture.numbers = {{"cols", 132}};
    fixture.strings = {{"cr", "\r"}};
    auto parsed = parse_terminfo(compile(fixture));
    ASSERT_TRUE(parsed.description) << parsed.error;
    EXPECT_EQ(parsed.description->number("cols"), 132);
    EXPECT_EQ(*parsed.description->string_capability("cr"), "\r");
  }
}

TEST(TerminfoParse, EveryTruncationFails) {
  for (auto magic : {legacy_magic, wide_magic}) {
    auto fixture = colour_entry(magic);
    // The header does not count trailing data, so a cut inside it would still parse. Without it,
    // every prefix loses something the header promises.
    fixture.trailing.clear();
    auto bytes = compile(fixture);
    for (std::size_t size = 0; size < bytes.size(); ++size) {
      std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
      auto parsed = parse_terminfo(prefix);
      EXPECT_FALSE(parsed.description) << "prefix of " << size << " bytes";
      EXPECT_FALSE(parsed.error.empty());
    }
    // The uncut bytes parse, so the failures above come from the cutting and not from the fixture.
    EXPECT_TRUE(parse_terminfo(bytes).description);
  }
}

TEST(TerminfoParse, MalformedEntriesFailWithTheReason) {
  // Changes the specification before compiling, so the header sizes still match and only the
  // changed value is wrong.
  auto with = [](auto change) {
    auto fixture = colour_entry(legacy_magic);
    change(fixture);
    return compile(fixture);
  };
  // Overwrites two bytes of a finished entry, which can make the header contradict the content.
  // The bytes are taken by value, so valid can be reused. Header fields sit at 0 magic, 2 names, 4
  // booleans, 6 numbers, 8 strings and 10 table size.
  auto patched = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
    return bytes;
  };
  auto valid = compile(colour_entry(legacy_magic));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // Sizes are signed: 0xFFFF reads as -1 and 0x8000 as -32768, while 0x7FFF is positive and fails
  // only because the file is shorter. Offset 500 lies outside the 31-byte table, and -3 is neither
  // the absent nor the cancelled marker.
  std::vector<Case> cases = {
      {"empty file", {}, "truncated header"},
      {"bad magic", patched(valid, 0, 0433), "bad magic number"},
      {"magic byte-swapped", patched(valid, 0, 0x1A01), "bad magic number"},
      {"negative names size", patched(valid, 2, 0xFFFF), "negative section size in header"},
      {"negative string table size", patched(valid, 10, 0x8000), "negative section size in header"},
      {"string table longer than the file", patched(valid, 10, 0x7FFF), "truncated string table"},
      {"offset past the table", with([](EntrySpec& s) { s.string_offsets["bold"] = 500; }),
       "string offset outside the string table"},
      {"offset below -2", with([](EntrySpec& s) { s.string_offsets["bold"] = -3; }),
       "string offset outside the string table"},
      {"boolean flag 2", with([](EntrySpec& s) { s.booleans["am"] = 2; }), "boolean flag is neither 0 nor 1"},
  };
  // Names without their terminating NUL: overwrite the NUL with a printable byte.
  auto unterminated_names = valid;
  // The names follow the 12-byte header, so this index is their NUL.
  unterminated_names[12 + colour_entry(legacy_magic).names.size()] = 'x';
  cases.push_back({"names not terminated", unterminated_names, "names section is not terminated"});
  // The last string loses its NUL when the table is cut by one byte and nothing follows it.
  auto fixture = colour_entry(legacy_magic);
  fixture.trailing.clear();
  auto short_table = compile(fixture);
  // Removes the NUL of sgr0, the last string in the table.
  short_table.pop_back();
  auto table_size = static_cast<std::uint16_t>(short_table[10] | (short_table[11] << 8));
  // The size in the header must shrink too, from 31 to 30; otherwise the entry would fail earlier
  // as a truncated table.
  cases.push_back({"last string unterminated", patched(short_table, 10, table_size - 1),
                   "unterminated string in the string table"});

  for (const auto& test : cases) {
    auto parsed = parse_terminfo(test.bytes);
    EXPECT_FALSE(parsed.description) << test.what;
    EXPECT_EQ(parsed.error, test.error) << test.what;
  }
}

TEST(TerminfoParse, RandomAndMutatedBytesNeverCrash) {
  // The fixed seed makes the generator give the same numbers in every run, so a failure can be
  // repeated.
  std::mt19937 random(20240611);
  auto valid = compile(colour_entry(wide_magic));
  int parsed_count = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes;
    // Even rounds damage a valid entry and so reach deep into the parser; odd rounds are noise of
    // up to 63 bytes.
    if (round % 2 == 0) {
      bytes = valid;
      for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
        bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
      }
      // The new size lies between 0 and the full length, so some rounds are not cut at all.
      bytes.resize(random() % (bytes.size() + 1));
    } else {
      bytes.resize(random() % 64);
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
      if (bytes.size() >= 2) bytes[0] = 0x1E, bytes[1] = 0x02;  // a right magic, random rest
    }
    auto parsed = parse_terminfo(bytes);
    // A result holds either a description or an error text, never both and never neither.
    EXPECT_EQ(parsed.description.has_value(), parsed.error.empty());
    parsed_count += parsed.description ? 1 : 0;
  }
  EXPECT_GT(parsed_count, 0) << "some mutations (of the extended data) must still parse";
}

// A directory under the system's temporary directory, removed with everything in it.
class TemporaryDirectory {
 public:
  // The directory exists as soon as the constructor is done, even if no entry is written to it.
  TemporaryDirectory() {
    std::random_device seed;
    path_ = fs::temp_directory_path() / ("terminfo-test-" + std::to_string(seed()) + std::to_string(seed()));
    fs::create_directories(path_);
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  fs::path write(const fs::path& relative, const std::vector<std::uint8_t>& bytes) const {
    auto target = path_ / relative;
    fs::create_directories(target.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read once write returns.
    std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    return target;
  }

 private:
  fs::path path_;
};

TEST(TerminfoFile, ReadsAnEntryAndRejectsMissingDirectoryAndOversizedFiles) {
  TemporaryDirectory directory;
  auto entry = directory.write("x/xterm", compile(colour_entry(legacy_magic)));
  EXPECT_TRUE(read_terminfo_file(entry).description);

  EXPECT_FALSE(read_terminfo_file(directory.path() / "x/missing").description);
  // Here the path exists but is a directory, which must come back as a failed read too.
  EXPECT_FALSE(read_terminfo_file(directory.path() / "x").description);

  auto bytes = compile(colour_entry(legacy_magic));
  // The added zeros count as trailing data, so the size is the only reason for refusing this file.
  bytes.resize(max_terminfo_file_size + 1, 0);
  auto oversized = directory.write("o/oversized", bytes);
  auto parsed = read_terminfo_file(oversized);
  EXPECT_FALSE(parsed.description);
  EXPECT_EQ(parsed.error, "file too large for a terminfo entry");
  bytes.resize(max_terminfo_file_size);
  EXPECT_TRUE(read_terminfo_file(directory.write("o/largest", bytes)).description)
      << "the largest allowed file still loads; padding after the table is extended data";
}

// Generic strings use forward slashes on each platform, so one list of expected paths is enough.
std::vector<std::string> as_strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& path : paths) texts.push_back(path.generic_string());
  return texts;
}

TEST(TerminfoSearch, DirectoriesInSearchOrder) {
  struct Case {
    const char* what;
    TerminfoEnvironment environment;
    std::vector<std::string> expected;
  };
  // The system directories and the home directory serve only while TERMINFO_DIRS is unset: in the
  // fourth row home is set but not searched. An empty part stands for /usr/share/terminfo, so a
  // variable that is set but empty is one empty part and not the same as an unset one.
  std::vector<Case> cases = {
      {"defaults with a home", {.home = "/home/u"},
       {"/home/u/.terminfo", "/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo", "/boot/system/data/terminfo"}},
      {"no home", {},
       {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo", "/boot/system/data/terminfo"}},
      {"TERMINFO first", {.terminfo = "/mine", .home = "/home/u"},
       {"/mine", "/home/u/.terminfo", "/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo",
        "/boot/system/data/terminfo"}},
      {"leading empty part of TERMINFO_DIRS", {.terminfo = "/mine", .terminfo_dirs = ":/extra", .home = "/home/u"},
       {"/mine", "/usr/share/terminfo", "/extra"}},
      {"empty middle and trailing parts", {.terminfo_dirs = "/a::/b:"},
       {"/a", "/usr/share/terminfo", "/b", "/usr/share/terminfo"}},
      {"TERMINFO_DIRS set but empty", {.terminfo_dirs = ""}, {"/usr/share/terminfo"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(as_strings(terminfo_search_directories(test.environment)), test.expected) << test.what;
  }
}

TEST(TerminfoSearch, FirstExistingCandidateWins) {
  // Stands in for the file system. The set is captured by value, so the predicate does not depend
  // on the argument's lifetime. Directories must be listed as well: /one/x/xterm alone is not
  // found while /one is missing.
  auto exists_in = [](std::set<std::string> present) {
    return [present](const fs::path& path) { return present.count(path.generic_string()) > 0; };
  };
  TerminfoEnvironment environment{.terminfo = "/one", .terminfo_dirs = "/two"};
  struct Case {
    const char* what;
    std::string name;
    std::set<std::string> present;
    std::optional<std::string> expected;
  };
  // The hexadecimal directory is named after the first character's code: x is 78 and 9 is 39. For
  // the accented name it is the code point e9, not the first UTF-8 byte c3. Both forms are tried
  // in one directory before the search moves to the next.
  std::vector<Case> cases = {
      {"letter directory before hexadecimal", "xterm", {"/one", "/one/x/xterm", "/one/78/xterm"}, "/one/x/xterm"},
      {"hexadecimal directory", "xterm", {"/one", "/one/78/xterm"}, "/one/78/xterm"},
      {"earlier directory wins", "xterm", {"/one", "/two", "/one/78/xterm", "/two/x/xterm"}, "/one/78/xterm"},
      {"missing directory is skipped", "xterm", {"/one/x/xterm", "/two", "/two/x/xterm"}, "/two/x/xterm"},
      {"non-ASCII first character", "\xc3\xa9t", {"/two", "/two/e9/\xc3\xa9t"}, "/two/e9/\xc3\xa9t"},
      {"digit first character", "9term", {"/two", "/two/39/9term"}, "/two/39/9term"},
      {"nothing found", "vt100", {"/one", "/two", "/two/x/xterm"}, std::nullopt},
      {"empty name", "", {"/one", "/one/x/"}, std::nullopt},
  };
  for (const auto& test : cases) {
    auto found = find_terminfo_file(test.name, environment, exists_in(test.present));
    std::optional<std::string> got;
    if (found) got = found->generic_string();
    EXPECT_EQ(got, test.expected) << test.what;
  }
}

TEST(TerminfoLoad, TermUnsetFailsWithoutLookingAtMsyscon) {
  EXPECT_FALSE(load_terminal_description({.msyscon = "mintty.exe"}));
}

TEST(TerminfoLoad, FallsBackOnTheBuiltInDescriptionOnlyUnderMintty) {
  TemporaryDirectory directory;
  auto root = directory.path().generic_string();
  // The right magic followed by half a size field, so the file is found but its header is
  // truncated.
  directory.write("m/malformed", {0x1A, 0x01, 0x05});
  // A missing entry and a broken one must lead to the same fallback.
  for (const char* term : {"missing-terminal", "malformed"}) {
    SCOPED_TRACE(term);
    TerminfoEnvironment environment{.term = term, .terminfo = root};
    EXPECT_FALSE(load_terminal_description(environment));
    environment.msyscon = "mintty.exe";
    auto description = load_terminal_description(environment);
    ASSERT_TRUE(description);
    // This name can come only from the built-in description, as the directory holds no readable
    // entry.
    EXPECT_EQ(description->names, std::vector<std::string>{"cygwin"});
    EXPECT_EQ(description->number("colors"), 8);
    // The name without its extension does not count as mintty, so the fallback is off again.
    environment.msyscon = "mintty";
    EXPECT_FALSE(load_terminal_description(environment));
  }
}

TEST(TerminfoLoad, SearchStopsAtTheFirstCandidateEvenWhenItIsUnreadable) {
  // TERMINFO comes before the home directory's .terminfo (directories are not joined with ":"
  // here, so that the test also holds where paths have drive letters).
  TemporaryDirectory broken;
  TemporaryDirectory good;
  // Both directories get the entry twice, directly and under .terminfo, so that either can serve
  // as TERMINFO or as home. Two zero bytes are too short for a header.
  broken.write("t/term", {0x00, 0x00});
  broken.write(".terminfo/t/term", {0x00, 0x00});
  good.write("t/term", compile(colour_entry(legacy_magic)));
  good.write(".terminfo/t/term", compile(colour_entry(legacy_magic)));
  TerminfoEnvironment environment{.term = "term", .terminfo = broken.path().generic_string(),
                                  .home = good.path().generic_string()};
  // The entry under the home directory is good but is not tried after the broken one.
  EXPECT_FALSE(load_terminal_description(environment));
  // Swapping the roles shows that the good entry does load, and that a broken one later in the
  // order does no harm.
  environment.terminfo = good.path().generic_string();
  environment.home = broken.path().generic_string();
  auto description = load_terminal_description(environment);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->names.front(), "test");
}

}  // namespace
}  // namespace runner
