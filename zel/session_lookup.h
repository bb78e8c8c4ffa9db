// Which agent a host session belongs to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zel {

// The agent ids named by a perch's info record.
struct AgentRecord {
  std::string zel_id;
  std::string session_id;
};

// Reads a perch's info record; nullopt (with a diagnostic on stderr) when it is missing or malformed.
std::optional<AgentRecord> read_agent_record(const std::filesystem::path& perch);

// The agent registered under `session_id`: the session cache first, trusted only while that agent's
// perch is registered and its info record still names the session; else a scan of every perch's
// info record, whose hit is written back to the cache. nullopt when no agent carries the session.
std::optional<std::string> find_agent_for_session(const std::filesystem::path& state,
                                                  const std::string& session_id);

}  // namespace zel
