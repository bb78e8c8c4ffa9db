// Where the tool keeps its state: the state directory, the agents' perches and their files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

// The largest message body `deliver` accepts.
inline constexpr std::size_t max_body_bytes = 1024 * 1024;

inline constexpr std::string_view perches_directory_name = "zelery";
inline constexpr std::string_view session_cache_name = ".session-cache";
inline constexpr std::string_view info_record_name = "info.json";
inline constexpr std::string_view ready_marker_name = "ready";
// Left by `unregister` in place of `ready`: the agent's session ended (a known state, not a
// registration half done).
inline constexpr std::string_view unregistered_marker_name = "unregistered";
inline constexpr std::string_view inbox_directory_name = "inbox";
inline constexpr std::string_view spool_name = "spool.db";
inline constexpr std::string_view has_messages_sentinel = ".has-messages";
inline constexpr std::string_view idle_ready_sentinel = ".idle-ready";
// How many Stops in a row the host marked as continuations (zel/stop_chain.h).
inline constexpr std::string_view stop_continuations_name = ".stop-continuations";
// The spool's stamp as a hook-check last found it with nothing pending: a cache, rebuilt when lost.
inline constexpr std::string_view spool_seen_name = ".spool-seen";
// The uuid of the host's last compaction whose messages were readied for the new context.
inline constexpr std::string_view compaction_handled_name = ".compaction-handled";
// The same, while the host has yet to write that compaction's boundary, which names what it carried over.
inline constexpr std::string_view compaction_awaited_name = ".compaction-awaited";

// The longest file name the usual file systems hold: bytes on POSIX (NAME_MAX), UTF-16 units on
// Windows.
inline constexpr std::size_t max_file_name_units = 255;

// A new perch is built beside the perches under ".<id>.<token>.registering", the token a random
// 32-bit number in decimal, and renamed into place once whole.
inline constexpr std::string_view registering_suffix = ".registering";
std::string registering_name(std::string_view agent_id, std::uint32_t token);

// The longest agent id, in the units of max_file_name_units: its perch's temporary name, with the
// longest token, must still be a file name.
inline constexpr std::size_t max_agent_id_units =
    max_file_name_units - (2 + std::numeric_limits<std::uint32_t>::digits10 + 1 + registering_suffix.size());

// Why `id` cannot name a perch, naming the rule it breaks; nullopt when it can. An agent id is
// non-empty UTF-8, not "." or "..", free of path separators, drive colons and NUL (exactly one
// path component on every platform), does not begin with a dot (the tool's own names beside the
// perches all do), holds at most max_agent_id_units, and on Windows is a name windows_name_problem
// allows. Every subcommand judges ids by this rule alone.
std::optional<std::string> agent_id_problem(std::string_view id);

// True when `id` can name a perch (agent_id_problem finds nothing).
bool is_safe_agent_id(std::string_view id);

// Rejects (ToolError, exit 2) an id agent_id_problem refuses: "invalid <role> id <id>: <rule>".
void check_agent_id(std::string_view id, std::string_view role = "agent");

// Why Windows cannot hold the UTF-8 text `name` as a file name: a reserved device name (with or
// without an extension), a trailing dot or space, a forbidden or control character, or more than
// 255 UTF-16 units; nullopt when it can. Applied to agent ids on Windows only.
std::optional<std::string> windows_name_problem(std::string_view name);

// The state directory: QIM_HOME, else HOME/.qim, else USERPROFILE/.qim, each taken as the path
// the operating system holds (any bytes on POSIX), with the links above it resolved; rejects
// when none is set, and a relative one (hooks run in each agent's own project directory, so each
// agent would find another). Below it the tool follows no link.
std::filesystem::path state_directory();

// state_directory without its one write (the note that the user heard of its wide permissions),
// for the commands that only look.
std::filesystem::path existing_state_directory();

// state_directory, creating the state directory itself (owner-only) when it is missing, as on a
// fresh account; the directories above it must exist.
std::filesystem::path state_directory_made_if_missing();

// The permission bits of the state directory in octal when users other than its owner may list
// or enter it; nullopt when they may not (or the platform has no such bits).
std::optional<std::string> state_directory_open_to_others(const std::filesystem::path& state);

// What a person is told of a state directory with those permissions.
std::string wide_state_directory_notice(const std::filesystem::path& state, std::string_view permissions);

// The directory that holds one perch per agent.
std::filesystem::path perches_directory(const std::filesystem::path& state);

// The perch of `agent_id`, which must be a safe agent id.
std::filesystem::path perch_path(const std::filesystem::path& state, std::string_view agent_id);

// True when the perch exists and the agent finished registering (info record and ready marker).
// A perch directory, perches directory, info record or marker that is a link is reported on
// standard error and counts as unregistered; one that cannot be inspected throws ToolError.
bool is_registered_perch(const std::filesystem::path& perch);

// Where a perch stands: its agent registered for a live session, between sessions (the last one
// ended through `unregister`; messages wait for the next), or neither (no perch, or a
// registration unfinished or damaged). Links count as absent and are reported, as for
// is_registered_perch; an entry that cannot be inspected throws ToolError.
enum class Registration { registered, between_sessions, none };
Registration registration_of(const std::filesystem::path& perch);

// True when `unregister` left its marker in the perch. Only meaningful for a perch that is not
// registered: a ready marker counts whatever else the perch holds.
bool carries_unregistered_marker(const std::filesystem::path& perch);

}  // namespace zel
