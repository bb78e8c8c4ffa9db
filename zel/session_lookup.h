// Which agent a host session belongs to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zel {

// The ids named by a perch's info record.
struct AgentRecord {
  std::string zel_id;
  std::string session_id;
};

// Reads a perch's info record; nullopt (with a diagnostic on stderr) when it is missing or malformed.
std::optional<AgentRecord> read_agent_record(const std::filesystem::path& perch);

// How long a session found unregistered is remembered as such while no perch is added or removed.
inline constexpr long long remembered_miss_seconds = 10;

// The agent registered under `session_id`. The session cache answers while it is current (no
// perch added, removed or renamed since it was written): a cached agent while its perch is
// registered and its info record still names the session, a cached miss for
// remembered_miss_seconds. Otherwise every perch's info record is read: of several agents claiming
// the session the one whose ready marker is newest wins, and a tie is refused (ToolError, exit 2).
// The answer is written back to the cache. nullopt when no agent carries the session.
std::optional<std::string> find_agent_for_session(const std::filesystem::path& state,
                                                  const std::string& session_id);

}  // namespace zel
