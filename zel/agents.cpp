// The agents of a state directory by id: their info records, the perch of one id, the listing.
#include "zel/agents.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace zel {
namespace {

using Json = nlohmann::ordered_json;

// Maps agent ids to perch directories and reads the info record in each. Parsing happens in
// read_agent_record_quietly, which returns a record or a reason; read_agent_record adds a
// diagnostic, while list_agents keeps the quiet form and lists a perch even when its record is
// unreadable. The two lookups by id take different routes: receiving_perch_of builds the path
// first and then demands a registration and a matching record, whereas known_perch_of searches the
// listing and accepts a perch without a record.
constexpr std::size_t max_info_record_bytes = 64 * 1024;

std::optional<std::string> string_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

AgentRecordRead read_agent_record_quietly(const std::filesystem::path& perch) {
  const auto read = read_file(perch / info_record_name, max_info_record_bytes);
  if (!read.bytes) return {std::nullopt, read.error.empty() ? std::string("no info record") : read.error};
  // With exceptions switched off, a syntax error comes back as a discarded value, so it has to be
  // tested before any member is looked up.
  const Json record = Json::parse(*read.bytes, nullptr, false);
  const bool object = !record.is_discarded() && record.is_object();
  const auto zel_id = object ? string_member(record, "zel_id") : std::nullopt;
  const auto session_id = object ? string_member(record, "session_id") : std::nullopt;
  // Both ids must be present as JSON strings: a record such as {"zel_id": "bob", "session_id": 7}
  // counts as malformed.
  if (!zel_id || !session_id) return {std::nullopt, "malformed info record"};
  return {AgentRecord{*zel_id, *session_id}, {}};
}

std::optional<AgentRecord> read_agent_record(const std::filesystem::path& perch) {
  AgentRecordRead read = read_agent_record_quietly(perch);
  if (!read.record) report("skipping " + utf8_from_path(perch) + ": " + read.problem);
  return std::move(read.record);
}

std::filesystem::path receiving_perch_of(const std::filesystem::path& state, const std::string& agent_id,
                                         const std::string& role) {
  const auto perch = perch_path(state, agent_id);
  const auto unknown = role + " " + json_quoted(agent_id) + ": ";
  // A scripted agent's session ends with every run; like mail for someone away, what is sent
  // between two runs waits for the next one.
  const Registration registration = registration_of(perch);
  if (registration == Registration::none ||
      (registration == Registration::between_sessions && fault_skips(FaultPoint::queue_for_ended_agent))) {
    // Reached with a perch on disk as well as without one, so the message tells an unfinished
    // registration from an id that was never used.
    reject(unknown + (entry_exists(perch) ? "its perch holds no finished registration"
                                          : "no agent has ever registered under it (messages to an agent whose "
                                            "session ended wait for its next session)"));
  }
  const auto record = read_agent_record(perch);
  if (!record) reject(unknown + "its perch has no readable info record");
  if (record->zel_id != agent_id) {
    reject(unknown + "the perch found is registered as " + json_quoted(record->zel_id));
  }
  return perch;
}

std::filesystem::path known_perch_of(const std::filesystem::path& state, const std::string& agent_id,
                                     const std::string& role) {
  const auto unknown = role + " " + json_quoted(agent_id) + ": ";
  const auto agents = list_agents(state);
  const auto found = std::find_if(agents.begin(), agents.end(), [&](const auto& agent) { return agent.id == agent_id; });
  if (found == agents.end()) reject(unknown + "no perch of that name in " + utf8_from_path(state));
  // A missing record is accepted here because the listed name has already matched the id exactly;
  // receiving_perch_of refuses the same perch.
  if (found->record && found->record->zel_id != agent_id) {
    reject(unknown + "the perch found is registered as " + json_quoted(found->record->zel_id));
  }
  return perch_path(state, agent_id);
}

std::vector<AgentListing> list_agents(const std::filesystem::path& state) {
  const auto perches = perches_directory(state);
  if (is_link(perches)) fail(link_refusal(perches));
  const auto [entries, error] = platform::list_directory(perches);
  // Has to come before the general error test, which would otherwise turn a state directory
  // without agents into a failure.
  if (error == std::errc::no_such_file_or_directory) return {};  // no agent has registered yet
  if (error) fail("cannot list " + utf8_from_path(perches) + ": " + error.message());
  std::vector<AgentListing> agents;
  for (const auto& entry : entries) {
    const auto name = utf8_file_name(entry);
    // A perch still being built has a dot name, which no agent id has.
    if (!name || !is_safe_agent_id(*name) || !is_real_directory(entry)) continue;
    // An unreadable record leaves the field empty and the perch stays in the list, so
    // known_perch_of can still find it.
    AgentListing agent{*name, is_registered_perch(entry), read_agent_record_quietly(entry).record};
    agents.push_back(std::move(agent));
  }
  // Directory order is not relied on; the comparison goes by bytes, so "Zed" sorts before "amy".
  std::sort(agents.begin(), agents.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return agents;
}

}  // namespace zel
