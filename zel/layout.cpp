#include "zel/layout.h"

#include <optional>
#include <string>

#include "platform/state_entries.h"
#include "zel/file_ops.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace zel {
namespace {

std::optional<std::filesystem::path> configured_state_directory() {
  if (auto qim_home = platform::environment_path("QIM_HOME")) return *qim_home;
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto home = platform::environment_path(name)) return *home / ".qim";
  }
  return std::nullopt;
}

// An entry of a registration: reported when it is a link, which never counts.
bool is_registration_entry(const std::filesystem::path& entry, platform::EntryKind wanted) {
  const auto kind = platform::entry_status(entry).kind;
  if (kind == platform::EntryKind::link) report("skipping " + link_refusal(entry));
  return kind == wanted;
}

// Remembers which permissions were reported, so that the user hears once of each, not on every hook.
constexpr std::string_view wide_mode_reported_name = ".wide-mode-reported";

// The user chose the state directory's permissions; the tool keeps its own files owner-only inside
// it (0600), but says once that others may list or enter it.
void report_wide_state_directory(const std::filesystem::path& state) {
  const auto permissions = permissions_open_to_others(state);
  if (!permissions) return;
  const auto marker = state / wide_mode_reported_name;
  if (read_file(marker, 16).bytes == *permissions) return;
  report("the state directory " + utf8_from_path(state) + " has permissions " + *permissions +
         ": other users can list it; its files stay readable by their owner only (chmod 700 it to close it)");
  try {
    write_file_atomically(marker, *permissions, Durability::may_be_lost);
  } catch (const ToolError&) {
    // Not remembered: it is said again on the next run, which is no harm.
  }
}

}  // namespace

bool is_safe_agent_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // ':' would name a drive or an alternate data stream on Windows.
  if (id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return is_valid_utf8(id);
}

std::filesystem::path state_directory() {
  const auto configured = configured_state_directory();
  if (!configured) reject("cannot locate the state directory: QIM_HOME, HOME and USERPROFILE are all unset");
  // Resolved once here, so that every link met below the state directory is one inside it.
  auto state = platform::resolved_directory(*configured);
  if (!is_real_directory(state)) {
    reject("the state directory " + utf8_from_path(state) +
           (entry_exists(state) ? " is not a directory" : " does not exist") + " (set by " +
           (platform::environment_path("QIM_HOME") ? "QIM_HOME" : "HOME or USERPROFILE") + ")");
  }
  report_wide_state_directory(state);
  return state;
}

std::filesystem::path perches_directory(const std::filesystem::path& state) {
  return state / perches_directory_name;
}

std::filesystem::path perch_path(const std::filesystem::path& state, std::string_view agent_id) {
  if (!is_safe_agent_id(agent_id)) {
    reject("invalid agent id " + json_quoted(agent_id) + ": an agent id must be one plain path component");
  }
  return perches_directory(state) / path_from_utf8(agent_id);
}

bool is_registered_perch(const std::filesystem::path& perch) {
  using platform::EntryKind;
  return is_registration_entry(perch.parent_path(), EntryKind::directory) &&
         is_registration_entry(perch, EntryKind::directory) &&
         is_registration_entry(perch / info_record_name, EntryKind::regular) &&
         is_registration_entry(perch / ready_marker_name, EntryKind::regular);
}

}  // namespace zel
