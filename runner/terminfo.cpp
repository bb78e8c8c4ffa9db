// Compiled terminfo entries: the capability order, the byte-level parser, the file search.
#include "runner/terminfo.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/console.h"

namespace runner {

namespace {

// In this table and the two below, a name's position is its index in the compiled entry, which
// stores values without names. Inserting, removing or reordering a name would attach the wrong
// values to all the names after it.
constexpr std::array<std::string_view, 44> boolean_names = {
    "bw", "am", "xsb", "xhp", "xenl", "eo", "gn", "hc", "km", "hs", "in", "da", "db", "mir",
    "msgr", "os", "eslok", "xt", "hz", "ul", "xon", "nxon", "mc5i", "chts", "nrrmc", "npc",
    "ndscr", "ccc", "bce", "hls", "xhpa", "crxm", "daisy", "xvpa", "sam", "cpix", "lpix", "OTbs",
    "OTns", "OTnc", "OTMT", "OTNL", "OTpt", "OTxr",
};

// "colors" is at index 13, so the fourteenth number of an entry is its colour count.
constexpr std::array<std::string_view, 39> number_names = {
    "cols", "it", "lines", "lm", "xmc", "pb", "vt", "wsl", "nlab", "lh", "lw", "ma", "wnum",
    "colors", "pairs", "ncv", "bufsz", "spinv", "spinh", "maddr", "mjump", "mcs", "mls", "npins",
    "orc", "orl", "orhi", "orvi", "cps", "widcs", "btns", "bitwin", "bitype", "OTug", "OTdC",
    "OTdN", "OTdB", "OTdT", "OTkn",
};

// "sgr0" is at index 39, so the fortieth string offset of an entry leads to its text.
constexpr std::array<std::string_view, 414> string_names = {
    "cbt", "bel", "cr", "csr", "tbc", "clear", "el", "ed", "hpa", "cmdch", "cup", "cud1", "home",
    "civis", "cub1", "mrcup", "cnorm", "cuf1", "ll", "cuu1", "cvvis", "dch1", "dl1", "dsl", "hd",
    "smacs", "blink", "bold", "smcup", "smdc", "dim", "smir", "invis", "prot", "rev", "smso",
    "smul", "ech", "rmacs", "sgr0", "rmcup", "rmdc", "rmir", "rmso", "rmul", "flash", "ff", "fsl",
    "is1", "is2", "is3", "if", "ich1", "il1", "ip", "kbs", "ktbc", "kclr", "kctab", "kdch1", "kdl1",
    "kcud1", "krmir", "kel", "ked", "kf0", "kf1", "kf10", "kf2", "kf3", "kf4", "kf5", "kf6", "kf7",
    "kf8", "kf9", "khome", "kich1", "kil1", "kcub1", "kll", "knp", "kpp", "kcuf1", "kind", "kri",
    "khts", "kcuu1", "rmkx", "smkx", "lf0", "lf1", "lf10", "lf2", "lf3", "lf4", "lf5", "lf6", "lf7",
    "lf8", "lf9", "rmm", "smm", "nel", "pad", "dch", "dl", "cud", "ich", "indn", "il", "cub", "cuf",
    "rin", "cuu", "pfkey", "pfloc", "pfx", "mc0", "mc4", "mc5", "rep", "rs1", "rs2", "rs3", "rf",
    "rc", "vpa", "sc", "ind", "ri", "sgr", "hts", "wind", "ht", "tsl", "uc", "hu", "iprog", "ka1",
    "ka3", "kb2", "kc1", "kc3", "mc5p", "rmp", "acsc", "pln", "kcbt", "smxon", "rmxon", "smam",
    "rmam", "xonc", "xoffc", "enacs", "smln", "rmln", "kbeg", "kcan", "kclo", "kcmd", "kcpy",
    "kcrt", "kend", "kent", "kext", "kfnd", "khlp", "kmrk", "kmsg", "kmov", "knxt", "kopn", "kopt",
    "kprv", "kprt", "krdo", "kref", "krfr", "krpl", "krst", "kres", "ksav", "kspd", "kund", "kBEG",
    "kCAN", "kCMD", "kCPY", "kCRT", "kDC", "kDL", "kslt", "kEND", "kEOL", "kEXT", "kFND", "kHLP",
    "kHOM", "kIC", "kLFT", "kMSG", "kMOV", "kNXT", "kOPT", "kPRV", "kPRT", "kRDO", "kRPL", "kRIT",
    "kRES", "kSAV", "kSPD", "kUND", "rfi", "kf11", "kf12", "kf13", "kf14", "kf15", "kf16", "kf17",
    "kf18", "kf19", "kf20", "kf21", "kf22", "kf23", "kf24", "kf25", "kf26", "kf27", "kf28", "kf29",
    "kf30", "kf31", "kf32", "kf33", "kf34", "kf35", "kf36", "kf37", "kf38", "kf39", "kf40", "kf41",
    "kf42", "kf43", "kf44", "kf45", "kf46", "kf47", "kf48", "kf49", "kf50", "kf51", "kf52", "kf53",
    "kf54", "kf55", "kf56", "kf57", "kf58", "kf59", "kf60", "kf61", "kf62", "kf63", "el1", "mgc",
    "smgl", "smgr", "fln", "sclk", "dclk", "rmclk", "cwin", "wingo", "hup", "dial", "qdial", "tone",
    "pulse", "hook", "pause", "wait", "u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9",
    "op", "oc", "initc", "initp", "scp", "setf", "setb", "cpi", "lpi", "chr", "cvr", "defc",
    "swidm", "sdrfq", "sitm", "slm", "smicm", "snlq", "snrmq", "sshm", "ssubm", "ssupm", "sum",
    "rwidm", "ritm", "rlm", "rmicm", "rshm", "rsubm", "rsupm", "rum", "mhpa", "mcud1", "mcub1",
    "mcuf1", "mvpa", "mcuu1", "porder", "mcud", "mcub", "mcuf", "mcuu", "scs", "smgb", "smgbp",
    "smglp", "smgrp", "smgt", "smgtp", "sbim", "scsd", "rbim", "rcsd", "subcs", "supcs", "docr",
    "zerom", "csnm", "kmous", "minfo", "reqmp", "getm", "setaf", "setab", "pfxl", "devt", "csin",
    "s0ds", "s1ds", "s2ds", "s3ds", "smglr", "smgtb", "birep", "binel", "bicr", "colornm", "defbi",
    "endbi", "setcolor", "slines", "dispc", "smpch", "rmpch", "smsc", "rmsc", "pctrm", "scesc",
    "scesa", "ehhlm", "elhlm", "elohlm", "erhlm", "ethlm", "evhlm", "sgr1", "slength", "OTi2",
    "OTrs", "OTnl", "OTbc", "OTko", "OTma", "OTG2", "OTG3", "OTG1", "OTG4", "OTGR", "OTGL", "OTGU",
    "OTGD", "OTGH", "OTGV", "OTGC", "meml", "memu", "box1",
};


// Magic numbers as the format's manual writes them.
constexpr std::uint16_t legacy_magic = 0432;            // numbers are 16-bit
// Both constants are octal: 01036 is 0x021E, stored as the bytes 1E 02, and 0432 is 0x011A, stored
// as 1A 01. Only the numbers widen under this magic; the header fields and string offsets are read
// as 16-bit either way.
constexpr std::uint16_t extended_number_magic = 01036;  // numbers are 32-bit

// A number or string offset of -1 means the capability is absent, -2 that it was cancelled
// (by a "use=" in the source). A compiled entry has resolved its uses, so both mean "missing".
constexpr std::int32_t absent_value = -1;
constexpr std::int32_t cancelled_value = -2;
constexpr std::uint8_t cancelled_boolean = 0xFE;  // -2 as a signed byte

TerminfoParse parse_failure(std::string why) { return {std::nullopt, std::move(why)}; }

// Reads little-endian values out of a byte span; every read checks the bytes left first.
class ByteCursor {
 public:
  // The cursor holds a view, not a copy, so the bytes must outlive it and the spans that take
  // returns.
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::span<const std::uint8_t>> take(std::size_t count) {
    // Comparing with the bytes left, instead of adding count to the position, cannot overflow. A
    // refused take leaves the position where it was.
    if (count > bytes_.size() - position_) return std::nullopt;
    auto taken = bytes_.subspan(position_, count);
    position_ += count;
    return taken;
  }

  std::optional<std::int16_t> read_int16() {
    auto raw = take(2);
    if (!raw) return std::nullopt;
    // The cast brings the sign back: the bytes FF FF combine to 65535 and become -1, the mark of
    // an absent value.
    return static_cast<std::int16_t>((*raw)[0] | ((*raw)[1] << 8));
  }

  std::optional<std::int32_t> read_int32() {
    auto raw = take(4);
    if (!raw) return std::nullopt;
    // Each byte is widened to unsigned before its shift, because a byte promoted to int and
    // shifted by 24 could run into the sign bit. FE FF FF FF comes out as -2.
    auto value = static_cast<std::uint32_t>((*raw)[0]) | (static_cast<std::uint32_t>((*raw)[1]) << 8) |
                 (static_cast<std::uint32_t>((*raw)[2]) << 16) |
                 (static_cast<std::uint32_t>((*raw)[3]) << 24);
    return static_cast<std::int32_t>(value);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  // Never exceeds bytes_.size(), which the subtraction in take depends on.
  std::size_t position_ = 0;
};

// The sizes that govern the rest of the entry. number_width is in bytes and follows from the magic
// number; names_size and string_table_size count bytes, while the other three count entries. After
// read_header succeeds none of them is negative.
struct Header {
  std::size_t number_width = 0;
  std::int16_t names_size = 0;
  std::int16_t boolean_count = 0;
  std::int16_t number_count = 0;
  std::int16_t string_count = 0;
  std::int16_t string_table_size = 0;
};

// Reads the six 16-bit fields, 12 bytes in all, that open an entry. On failure `error` says why
// and the result is empty; on success `error` is left alone.
std::optional<Header> read_header(ByteCursor& cursor, std::string& error) {
  Header header;
  auto magic = cursor.read_int16();
  if (!magic) {
    error = "truncated header";
    return std::nullopt;
  }
  auto magic_bits = static_cast<std::uint16_t>(*magic);
  if (magic_bits == legacy_magic) {
    header.number_width = 2;
  } else if (magic_bits == extended_number_magic) {
    header.number_width = 4;
  } else {
    error = "bad magic number";
    return std::nullopt;
  }
  // The list follows the order of the fields in the file, so it must not be rearranged.
  for (std::int16_t* field : {&header.names_size, &header.boolean_count, &header.number_count,
                              &header.string_count, &header.string_table_size}) {
    auto value = cursor.read_int16();
    if (!value) {
      error = "truncated header";
      return std::nullopt;
    }
    // The section sizes are later cast to std::size_t, where a negative one would turn into a huge
    // count.
    if (*value < 0) {
      error = "negative section size in header";
      return std::nullopt;
    }
    *field = *value;
  }
  return header;
}

// Splits the text before the first NUL at each bar: "a|b|c" gives three names. Bytes after the NUL
// are ignored, and a section without one, an empty section included, is refused.
std::optional<std::vector<std::string>> parse_names(std::span<const std::uint8_t> section) {
  std::string_view text(reinterpret_cast<const char*>(section.data()), section.size());
  auto end = text.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  text = text.substr(0, end);
  std::vector<std::string> names;
  while (true) {
    auto bar = text.find('|');
    // Without a further bar, `bar` is npos and substr takes the whole rest, which is the last
    // name.
    names.emplace_back(text.substr(0, bar));
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return names;
}

// Positions past the standard names are ignored: they cannot be named.
std::string_view standard_name(std::span<const std::string_view> names, std::size_t index) {
  return index < names.size() ? names[index] : std::string_view{};
}

// Each flag is one byte. A flag of 0 is stored as false, whereas a cancelled one is left out of
// the map altogether. Flags past the known names are still checked, though not stored.
bool read_booleans(std::span<const std::uint8_t> section, TerminalDescription& description) {
  for (std::size_t index = 0; index < section.size(); ++index) {
    auto name = standard_name(boolean_names, index);
    std::uint8_t flag = section[index];
    // Has to come before the range check, which would otherwise reject 0xFE as a broken flag.
    if (flag == cancelled_boolean) continue;
    // Stricter than lenient readers: a flag byte is 0 or 1, anything else is a broken entry.
    if (flag > 1) return false;
    if (!name.empty()) description.booleans.emplace(name, flag == 1);
  }
  return true;
}

// Every number is read, even when it is missing or has no name, so that the index keeps step with
// number_names and the cursor ends exactly where the string offsets begin. False means that the
// bytes ran out.
bool read_numbers(ByteCursor& cursor, const Header& header, TerminalDescription& description) {
  for (std::size_t index = 0; index < static_cast<std::size_t>(header.number_count); ++index) {
    std::optional<std::int32_t> value;
    if (header.number_width == 2) {
      // Widening to 32 bits keeps the sign, so -1 and -2 are recognised below whichever width the
      // file uses.
      value = cursor.read_int16();
    } else {
      value = cursor.read_int32();
    }
    if (!value) return false;
    if (*value == absent_value || *value == cancelled_value) continue;
    // Other negative values are treated as missing too, as no capability can be negative.
    if (*value < 0) continue;
    auto name = standard_name(number_names, index);
    if (!name.empty()) description.numbers.emplace(name, *value);
  }
  return true;
}

// The offsets are gathered first because the table they point into comes only after the last of
// them.
std::optional<std::vector<std::int16_t>> read_string_offsets(ByteCursor& cursor, const Header& header) {
  std::vector<std::int16_t> offsets;
  offsets.reserve(static_cast<std::size_t>(header.string_count));
  for (std::int16_t index = 0; index < header.string_count; ++index) {
    auto offset = cursor.read_int16();
    if (!offset) return std::nullopt;
    offsets.push_back(*offset);
  }
  return offsets;
}

// Offsets count from the start of the table, and a string runs to the next NUL, so one string may
// be the tail of another. In a table holding "ab", NUL, "c", NUL, offset 0 gives "ab", 1 gives "b"
// and 3 gives "c".
bool read_strings(const std::vector<std::int16_t>& offsets, std::span<const std::uint8_t> table,
                  TerminalDescription& description, std::string& error) {
  std::string_view text(reinterpret_cast<const char*>(table.data()), table.size());
  for (std::size_t index = 0; index < offsets.size(); ++index) {
    std::int32_t offset = offsets[index];
    if (offset == absent_value || offset == cancelled_value) continue;
    // Unlike in read_numbers, a negative value other than the two marks is an error here. An
    // offset equal to the table size is already outside.
    if (offset < 0 || static_cast<std::size_t>(offset) >= text.size()) {
      error = "string offset outside the string table";
      return false;
    }
    auto end = text.find('\0', static_cast<std::size_t>(offset));
    if (end == std::string_view::npos) {
      error = "unterminated string in the string table";
      return false;
    }
    // Looked up after the checks, so a string past the known names must still be well placed and
    // terminated.
    auto name = standard_name(string_names, index);
    if (!name.empty()) {
      description.strings.emplace(name, text.substr(static_cast<std::size_t>(offset), end - offset));
    }
  }
  return true;
}

// Going through char8_t makes the path read the text as UTF-8; plain char would be taken in the
// platform's native narrow encoding, which on Windows need not be UTF-8.
std::filesystem::path path_from_utf8(std::string_view text) {
  std::u8string converted(text.begin(), text.end());
  return std::filesystem::path(converted);
}

// The first character's code point, for the hexadecimal subdirectory; nullopt when the name
// does not start with a well-formed UTF-8 sequence.
std::optional<std::pair<std::string, char32_t>> first_character(std::string_view name) {
  // Needs a name that is not empty; find_terminfo_file checks this before it calls.
  auto lead = static_cast<unsigned char>(name[0]);
  // The leading bits of the first byte give the sequence length: 0x78 gives 1, 0xC3 gives 2, and a
  // stray continuation byte such as 0xA9 gives 0 and is refused.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || length > name.size()) return std::nullopt;
  // The mask drops the length bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and the loop
  // makes it (3 << 6) | 0x29 = 0xE9.
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t index = 1; index < length; ++index) {
    auto continuation = static_cast<unsigned char>(name[index]);
    if ((continuation & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (continuation & 0x3F);
  }
  return std::pair{std::string(name.substr(0, length)), code};
}

// No prefix and no padding: the letter x gives "78". Even a full 32-bit value needs only 8 digits
// and the terminator.
std::string lowercase_hex(char32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(code));
  return buffer;
}

}  // namespace

// The pointer leads into the map, so it is good only as long as the description keeps that entry.
// Null means absent, which differs from a capability that is present but empty.
const std::string* TerminalDescription::string_capability(std::string_view name) const {
  auto found = strings.find(name);
  return found == strings.end() ? nullptr : &found->second;
}

std::optional<std::int32_t> TerminalDescription::number(std::string_view name) const {
  auto found = numbers.find(name);
  if (found == numbers.end()) return std::nullopt;
  return found->second;
}

std::span<const std::string_view> standard_boolean_names() { return boolean_names; }
std::span<const std::string_view> standard_number_names() { return number_names; }
std::span<const std::string_view> standard_string_names() { return string_names; }


// The cursor only moves forward, so the sections must be taken in file order: header, names,
// booleans, a possible padding byte, numbers, string offsets, string table. The first broken
// section ends the parse with a reason, and nothing read up to then is returned.
TerminfoParse parse_terminfo(std::span<const std::uint8_t> bytes) {
  ByteCursor cursor(bytes);
  std::string error;
  auto header = read_header(cursor, error);
  if (!header) return parse_failure(error);

  TerminalDescription description;
  auto names = cursor.take(static_cast<std::size_t>(header->names_size));
  if (!names) return parse_failure("truncated names section");
  auto parsed_names = parse_names(*names);
  if (!parsed_names) return parse_failure("names section is not terminated");
  description.names = std::move(*parsed_names);

  auto booleans = cursor.take(static_cast<std::size_t>(header->boolean_count));
  if (!booleans) return parse_failure("truncated boolean section");
  if (!read_booleans(*booleans, description)) return parse_failure("boolean flag is neither 0 nor 1");
  // Numbers start on an even offset from the end of the header.
  if ((header->names_size + header->boolean_count) % 2 != 0 && !cursor.take(1)) {
    return parse_failure("truncated alignment byte");
  }
  if (!read_numbers(cursor, *header, description)) return parse_failure("truncated number section");

  auto offsets = read_string_offsets(cursor, *header);
  if (!offsets) return parse_failure("truncated string offsets");
  auto table = cursor.take(static_cast<std::size_t>(header->string_table_size));
  if (!table) return parse_failure("truncated string table");
  if (!read_strings(*offsets, *table, description, error)) return parse_failure(error);
  // Whatever follows (the extended capabilities) is not needed and not checked.
  return {std::move(description), {}};
}

TerminfoParse read_terminfo_file(const std::filesystem::path& path) {
  auto shown = path.u8string();
  std::string path_text(shown.begin(), shown.end());
  std::ifstream file(path, std::ios::binary);
  if (!file) return parse_failure("cannot open " + path_text);
  // One byte more than the limit, so that a file that is too large shows itself by filling it,
  // without its size being asked for beforehand.
  std::vector<std::uint8_t> bytes(max_terminfo_file_size + 1);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end of the file early sets the eof and fail bits but not bad, so an ordinary
  // short file passes here and gcount tells its size.
  if (file.bad()) return parse_failure("cannot read " + path_text);
  auto size = static_cast<std::size_t>(file.gcount());
  if (size > max_terminfo_file_size) return parse_failure("file too large for a terminfo entry");
  bytes.resize(size);
  return parse_terminfo(bytes);
}

// USERPROFILE stands in for the home directory only when HOME is not set.
TerminfoEnvironment TerminfoEnvironment::from_process() {
  TerminfoEnvironment environment;
  environment.term = platform::environment_variable("TERM");
  environment.terminfo = platform::environment_variable("TERMINFO");
  environment.terminfo_dirs = platform::environment_variable("TERMINFO_DIRS");
  environment.msyscon = platform::environment_variable("MSYSCON");
  environment.home = platform::environment_variable("HOME");
  if (!environment.home) environment.home = platform::environment_variable("USERPROFILE");
  return environment;
}

// The directories come in order of preference, since the first match wins. With TERMINFO_DIRS set,
// the list ends with its parts, and neither the home directory nor the fixed ones are added.
std::vector<std::filesystem::path> terminfo_search_directories(const TerminfoEnvironment& environment) {
  constexpr std::string_view default_directory = "/usr/share/terminfo";
  std::vector<std::filesystem::path> directories;
  // Taken as a single directory; colons in it do not separate anything.
  if (environment.terminfo) directories.push_back(path_from_utf8(*environment.terminfo));
  if (environment.terminfo_dirs) {
    std::string_view parts = *environment.terminfo_dirs;
    while (true) {
      auto colon = parts.find(':');
      auto part = parts.substr(0, colon);
      // An empty part stands for the default directory: "/a::/b" gives /a, /usr/share/terminfo and
      // /b. A variable that is set but empty has one empty part and gives just the default.
      directories.push_back(path_from_utf8(part.empty() ? default_directory : part));
      if (colon == std::string_view::npos) break;
      parts.remove_prefix(colon + 1);
    }
    return directories;
  }
  if (environment.home) directories.push_back(path_from_utf8(*environment.home) / ".terminfo");
  for (std::string_view fixed : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo", "/boot/system/data/terminfo"}) {
    directories.push_back(path_from_utf8(fixed));
  }
  return directories;
}

// For "xterm" each directory is tried as x/xterm and then as 78/xterm, before the next directory
// gets its turn. `exists` is passed in, so the search itself does not touch the file system.
std::optional<std::filesystem::path> find_terminfo_file(std::string_view name,
                                                        const TerminfoEnvironment& environment,
                                                        const PathExists& exists) {
  if (name.empty()) return std::nullopt;
  auto first = first_character(name);
  if (!first) return std::nullopt;
  auto file_name = path_from_utf8(name);
  for (const auto& directory : terminfo_search_directories(environment)) {
    if (!exists(directory)) continue;
    // Entries are filed under their first character or, where file names ignore case and "x" would
    // collide with "X", under its hexadecimal code.
    for (const auto& subdirectory : {path_from_utf8(first->first), path_from_utf8(lowercase_hex(first->second))}) {
      auto candidate = directory / subdirectory / file_name;
      if (exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_terminfo_file(std::string_view name,
                                                        const TerminfoEnvironment& environment) {
  // With the error_code overload, a path that cannot be examined counts as not there instead of
  // throwing and ending the search.
  return find_terminfo_file(name, environment, [](const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
  });
}

// Colour 1 expands "setaf" to ESC [31m. As "colors" is 8, TerminfoBackedTerminal writes the bright
// colours as their plain variants.
TerminalDescription builtin_mintty_description() {
  TerminalDescription description;
  description.names = {"cygwin"};
  description.strings = {
      {"sgr0", "\x1b[0m"}, {"bold", "\x1b[1m"}, {"setaf", "\x1b[3%p1%dm"}, {"setab", "\x1b[4%p1%dm"}};
  description.numbers = {{"colors", 8}};
  return description;
}

std::optional<TerminalDescription> load_terminal_description(const TerminfoEnvironment& environment) {
  // Without TERM the MSYSCON fallback is not consulted either.
  if (!environment.term) return std::nullopt;
  if (auto path = find_terminfo_file(*environment.term, environment)) {
    auto parsed = read_terminfo_file(*path);
    // An entry that was found but does not parse is dropped along with its reason. The search does
    // not go on to later directories; only the fallback below is left.
    if (parsed.description) return std::move(parsed.description);
  }
  // An unset variable compares unequal to the text, so no separate check is needed.
  if (environment.msyscon == "mintty.exe") return builtin_mintty_description();
  return std::nullopt;
}

}  // namespace runner
