// The agents of a state directory: finding one by id or by host session, listing them, and
// registering one for a session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zel {

struct SessionStart;

// The ids named by a perch's info record.
struct AgentRecord {
  std::string zel_id;
  std::string session_id;
};

// A perch's info record, or why there is none ("no info record", or what is wrong with it).
struct AgentRecordRead {
  std::optional<AgentRecord> record;
  std::string problem;
};

// Reads a perch's info record, reporting nothing.
AgentRecordRead read_agent_record_quietly(const std::filesystem::path& perch);

// Reads a perch's info record; nullopt (with a diagnostic on stderr) when it is missing or malformed.
std::optional<AgentRecord> read_agent_record(const std::filesystem::path& perch);

// The perch that takes messages for exactly `agent_id`: one registered for a live session, or one
// between sessions (its session ended; the messages wait for its next registration). Rejects
// (ToolError, exit 2) with `role` ("unknown receiver", ...) an id no agent registered under, and a
// perch whose registration is unfinished or damaged. A file system that ignores case or drops
// trailing dots and spaces (Windows) can open another agent's perch under a variant of its id; the
// info record names the id the agent registered, so only a byte-for-byte match counts.
std::filesystem::path receiving_perch_of(const std::filesystem::path& state, const std::string& agent_id,
                                         const std::string& role);

// The perch of the agent known under exactly `agent_id`, registered or not, found without changing
// anything: the perches directory lists it under that name byte for byte, and its info record, when
// it has one, names that id. Rejects (ToolError, exit 2) with `role` when there is none, so that a
// file system that ignores case (Windows) opens no other agent's perch under a variant of its id.
std::filesystem::path known_perch_of(const std::filesystem::path& state, const std::string& agent_id,
                                     const std::string& role);

// One perch of the state directory, as a person looking at it sees it.
struct AgentListing {
  std::string id;
  bool registered = false;             // its registration is complete (info record and ready marker)
  std::optional<AgentRecord> record;   // absent when its info record is missing or unreadable
};

// Every perch whose name can be an agent id, in name order, read without changing anything;
// ToolError when the perches directory cannot be listed (none at all gives none).
std::vector<AgentListing> list_agents(const std::filesystem::path& state);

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

// The same answer as find_agent_for_session from the perches alone: no cache is read or written
// and nothing is tidied, so the state directory is left exactly as it was.
std::optional<std::string> find_agent_for_session_read_only(const std::filesystem::path& state,
                                                            const std::string& session_id);

// Registers `agent_id` for `session_id`: a new perch is put in place whole; registering again
// replaces the record and makes this the newest claim, keeping queued messages, and begins the
// session's new context for them (begin_session). Throws ToolError.
void register_agent(const std::filesystem::path& state, const std::string& agent_id, const std::string& session_id,
                    const SessionStart& start);

// The session's agent stops being registered (its queued messages stay for its next
// registration); the agent's id, or nullopt when the session had none. Throws ToolError.
std::optional<std::string> unregister_session(const std::filesystem::path& state, const std::string& session_id);

}  // namespace zel
