#include "zel/layout.h"

#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/state_entries.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace zel {
namespace {

struct ConfiguredState {
  std::filesystem::path path;
  const char* variable;  // the environment variable it comes from
};

std::optional<ConfiguredState> configured_state_directory() {
  if (auto qim_home = platform::environment_path("QIM_HOME")) return ConfiguredState{*qim_home, "QIM_HOME"};
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto home = platform::environment_path(name)) return ConfiguredState{*home / ".qim", name};
  }
  return std::nullopt;
}

// The unit the file system counts a name's length in.
const char* file_name_unit() { return platform::file_names_follow_windows_rules ? "UTF-16 units" : "bytes"; }

std::size_t file_name_units(std::string_view name) {
  return platform::file_names_follow_windows_rules ? utf16_units(name) : name.size();
}

// Besides the separators and the colon that no agent id may hold anywhere.
constexpr std::string_view forbidden_windows_characters = "<>\"|?*";

// Each names a device in every directory, also with an extension ("NUL.txt") or trailing spaces
// before it ("CON .txt"); the digits include the superscripts one to three.
constexpr std::string_view reserved_device_names[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$",
    "COM0", "COM1", "COM2", "COM3", "COM4",   "COM5",    "COM6", "COM7", "COM8", "COM9",
    "LPT0", "LPT1", "LPT2", "LPT3", "LPT4",   "LPT5",    "LPT6", "LPT7", "LPT8", "LPT9",
    "COM\u00b9", "COM\u00b2", "COM\u00b3", "LPT\u00b9", "LPT\u00b2", "LPT\u00b3"};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The device `name` stands for: its part before the first dot, trailing spaces dropped, compared
// without regard to ASCII case.
std::optional<std::string> reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = ascii_upper(c);
  for (const auto device : reserved_device_names) {
    if (stem == device) return stem;
  }
  return std::nullopt;
}

// An entry of a registration: reported when it is a link, which never counts. One that cannot be
// inspected leaves the registration unknown, which is not the same as absent: ToolError.
bool is_registration_entry(const std::filesystem::path& entry, platform::EntryKind wanted) {
  const auto status = platform::entry_status(entry);
  if (status.error) fail("cannot inspect " + utf8_from_path(entry) + ": " + status.error.message());
  if (status.kind == platform::EntryKind::link) report("skipping " + link_refusal(entry));
  return status.kind == wanted;
}

// Remembers which permissions were reported, so that the user hears once of each, not on every hook.
constexpr std::string_view wide_mode_reported_name = ".wide-mode-reported";

// The user chose the state directory's permissions; the tool keeps its own files owner-only inside
// it (0600), but says once that others may list or enter it.
void report_wide_state_directory(const std::filesystem::path& state) {
  const auto permissions = platform::permissions_open_to_others(state);
  if (!permissions) return;
  const auto marker = state / wide_mode_reported_name;
  if (read_file(marker, 16).bytes == *permissions) return;
  report(wide_state_directory_notice(state, *permissions));
  try {
    write_file_atomically(marker, *permissions, Durability::may_be_lost);
  } catch (const ToolError&) {
    // Not remembered: it is said again on the next run, which is no harm.
  }
}

}  // namespace

std::optional<std::string> agent_id_problem(std::string_view id) {
  const bool plain_component = !id.empty() && id != "." && id != ".." &&
                               // ':' would name a drive or an alternate data stream on Windows.
                               id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
                               is_valid_utf8(id);
  if (!plain_component) return "an agent id must be one plain path component";
  // The session cache, the registration lock, perches being built and temporary files: a dot
  // keeps every one of them apart from the ids, in any letter case.
  if (id.front() == '.') return "an agent id cannot begin with a dot, which marks the tool's own files";
  if (file_name_units(id) > max_agent_id_units) {
    return "an agent id holds at most " + std::to_string(max_agent_id_units) + " " + file_name_unit() +
           ": register builds its perch under a name " + std::to_string(max_file_name_units - max_agent_id_units) +
           " longer, and a file name holds at most " + std::to_string(max_file_name_units);
  }
  if (platform::file_names_follow_windows_rules) return windows_name_problem(id);
  return std::nullopt;
}

bool is_safe_agent_id(std::string_view id) { return !agent_id_problem(id); }

void check_agent_id(std::string_view id, std::string_view role) {
  if (const auto problem = agent_id_problem(id)) {
    reject("invalid " + std::string(role) + " id " + json_quoted(id) + ": " + *problem);
  }
}

std::string registering_name(std::string_view agent_id, std::uint32_t token) {
  return "." + std::string(agent_id) + "." + std::to_string(token) + std::string(registering_suffix);
}

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (name.empty()) return "a file name cannot be empty";
  if (name.back() == '.' || name.back() == ' ') {
    return "Windows drops a trailing dot or space from a file name, so it would name another file";
  }
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) {
      return "Windows forbids control characters (U+0001 to U+001F) in a file name";
    }
    if (forbidden_windows_characters.find(c) != std::string_view::npos) {
      return "Windows forbids the characters < > \" | ? * in a file name";
    }
  }
  if (const auto device = reserved_device_name(name)) {
    return "Windows reserves the device name " + json_quoted(*device) + ", with or without an extension";
  }
  if (utf16_units(name) > max_file_name_units) {
    return "a file name holds at most " + std::to_string(max_file_name_units) + " UTF-16 units on Windows";
  }
  return std::nullopt;
}

namespace {

// The state directory the environment names, refused when none is named or it is relative, with
// the links above it resolved; and the variable that named it.
struct LocatedState {
  std::filesystem::path path;
  std::string set_by;  // " (set by QIM_HOME)"
  platform::EntryKind kind = platform::EntryKind::missing;
};

LocatedState locate_state_directory() {
  const auto configured = configured_state_directory();
  if (!configured) reject("cannot locate the state directory: QIM_HOME, HOME and USERPROFILE are all unset");
  const std::string set_by = std::string(" (set by ") + configured->variable + ")";
  if (!platform::is_absolute_path(configured->path)) {
    reject("the state directory " + utf8_from_path(configured->path) + set_by +
           " is relative: hooks run in each agent's own project directory, where it would name another "
           "directory for each agent; set " + configured->variable + " to an absolute path");
  }
  // Resolved once here, so that every link met below the state directory is one inside it.
  auto state = platform::resolved_directory(configured->path);
  const auto status = platform::entry_status(state);
  if (status.error) {
    reject("cannot inspect the state directory " + utf8_from_path(state) + set_by + ": " +
           platform::describe(status.error));
  }
  return LocatedState{std::move(state), set_by, status.kind};
}

std::filesystem::path require_directory(const LocatedState& located) {
  if (located.kind != platform::EntryKind::directory) {
    reject("the state directory " + utf8_from_path(located.path) +
           (located.kind == platform::EntryKind::missing ? " does not exist" : " is not a directory") +
           located.set_by);
  }
  return located.path;
}

}  // namespace

std::filesystem::path state_directory() {
  auto state = existing_state_directory();
  report_wide_state_directory(state);
  return state;
}

std::filesystem::path existing_state_directory() { return require_directory(locate_state_directory()); }

std::filesystem::path state_directory_made_if_missing() {
  LocatedState located = locate_state_directory();
  if (located.kind == platform::EntryKind::missing && !fault_skips(FaultPoint::make_state_directory)) {
    // Only the directory itself: a missing parent means QIM_HOME (or HOME) names the wrong place.
    create_private_directory_if_missing(located.path, "the state directory");
    located = locate_state_directory();
  }
  const auto state = require_directory(located);
  report_wide_state_directory(state);
  return state;
}

std::optional<std::string> state_directory_open_to_others(const std::filesystem::path& state) {
  return platform::permissions_open_to_others(state);
}

std::string wide_state_directory_notice(const std::filesystem::path& state, std::string_view permissions) {
  return "the state directory " + utf8_from_path(state) + " has permissions " + std::string(permissions) +
         ": other users can list it; its files stay readable by their owner only (chmod 700 it to close it)";
}

std::filesystem::path perches_directory(const std::filesystem::path& state) {
  return state / perches_directory_name;
}

std::filesystem::path perch_path(const std::filesystem::path& state, std::string_view agent_id) {
  check_agent_id(agent_id);
  return perches_directory(state) / path_from_utf8(agent_id);
}

bool is_registered_perch(const std::filesystem::path& perch) {
  using platform::EntryKind;
  return is_registration_entry(perch.parent_path(), EntryKind::directory) &&
         is_registration_entry(perch, EntryKind::directory) &&
         is_registration_entry(perch / info_record_name, EntryKind::regular) &&
         is_registration_entry(perch / ready_marker_name, EntryKind::regular);
}

Registration registration_of(const std::filesystem::path& perch) {
  using platform::EntryKind;
  if (!is_registration_entry(perch.parent_path(), EntryKind::directory) ||
      !is_registration_entry(perch, EntryKind::directory) ||
      !is_registration_entry(perch / info_record_name, EntryKind::regular)) {
    return Registration::none;
  }
  if (is_registration_entry(perch / ready_marker_name, EntryKind::regular)) return Registration::registered;
  return carries_unregistered_marker(perch) ? Registration::between_sessions : Registration::none;
}

bool carries_unregistered_marker(const std::filesystem::path& perch) {
  return is_registration_entry(perch / unregistered_marker_name, platform::EntryKind::regular);
}

}  // namespace zel
