// Terminal descriptions read from compiled terminfo entries, and the search that finds them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// One terminal's entry. Capabilities that are absent or cancelled in the file are left out.
struct TerminalDescription {
  std::vector<std::string> names;  // in file order; the last one is usually the long description
  std::map<std::string, bool, std::less<>> booleans;
  std::map<std::string, std::int32_t, std::less<>> numbers;
  std::map<std::string, std::string, std::less<>> strings;  // raw bytes

  // The string capability `name`, or null when the entry lacks it.
  const std::string* string_capability(std::string_view name) const;
  // The numeric capability `name`, or nullopt when the entry lacks it.
  std::optional<std::int32_t> number(std::string_view name) const;
};

// The standard capability names in the order a compiled entry stores their values.
std::span<const std::string_view> standard_boolean_names();
std::span<const std::string_view> standard_number_names();
std::span<const std::string_view> standard_string_names();

// A parsed description, or why the bytes are not a compiled entry.
struct TerminfoParse {
  std::optional<TerminalDescription> description;
  std::string error;  // set exactly when description is empty
};

// The largest file the loader reads; anything bigger is not a compiled entry.
inline constexpr std::size_t max_terminfo_file_size = 32768;

// Parses a compiled entry (16-bit or 32-bit number variant); ignores data after the string table.
TerminfoParse parse_terminfo(std::span<const std::uint8_t> bytes);

// Reads and parses the file at `path`.
TerminfoParse read_terminfo_file(const std::filesystem::path& path);

// The environment the search reads, passed in as a value so that tests need no real variables.
struct TerminfoEnvironment {
  std::optional<std::string> term{};
  std::optional<std::string> terminfo{};
  std::optional<std::string> terminfo_dirs{};
  std::optional<std::string> msyscon{};
  std::optional<std::string> home{};  // the user's home directory

  // The current process's settings (home: HOME, else USERPROFILE).
  static TerminfoEnvironment from_process();
};

using PathExists = std::function<bool(const std::filesystem::path&)>;

// The directories searched for entries, in search order (existing or not).
std::vector<std::filesystem::path> terminfo_search_directories(const TerminfoEnvironment& environment);

// The entry file for terminal `name`: the first candidate that exists, or nullopt.
std::optional<std::filesystem::path> find_terminfo_file(std::string_view name,
                                                        const TerminfoEnvironment& environment,
                                                        const PathExists& exists);
std::optional<std::filesystem::path> find_terminfo_file(std::string_view name,
                                                        const TerminfoEnvironment& environment);

// The description used for a mintty console whose own entry cannot be read.
TerminalDescription builtin_mintty_description();

// The description for TERM (falling back on the built-in one under mintty), or nullopt.
std::optional<TerminalDescription> load_terminal_description(const TerminfoEnvironment& environment);

}  // namespace runner
