#include "zel/session_lookup.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "zel/fault_injection.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace zel {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t max_info_record_bytes = 64 * 1024;
constexpr std::size_t max_session_cache_bytes = 4 * 1024 * 1024;

std::optional<Json> parse_object(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool perch_carries_session(const std::filesystem::path& state, const std::string& agent_id,
                           const std::string& session_id) {
  if (!is_safe_agent_id(agent_id)) return false;
  const auto perch = perch_path(state, agent_id);
  if (!is_registered_perch(perch)) return false;
  const auto record = read_agent_record(perch);
  return record && record->zel_id == agent_id && record->session_id == session_id;
}

// The cache maps session ids to agent ids as one JSON object; anything else counts as empty.
Json read_session_cache(const std::filesystem::path& cache_file) {
  const auto read = read_file(cache_file, max_session_cache_bytes);
  if (!read.bytes) {
    if (!read.error.empty()) report("ignoring the session cache: " + read.error);
    return Json::object();
  }
  auto cache = parse_object(*read.bytes);
  if (!cache) {
    report("ignoring the session cache: " + utf8_from_path(cache_file) + " is not a JSON object");
    return Json::object();
  }
  return *cache;
}

std::vector<std::string> registered_agent_ids(const std::filesystem::path& state) {
  std::vector<std::string> ids;
  std::error_code error;
  std::filesystem::directory_iterator entries(perches_directory(state), error);
  if (error) return ids;  // no perch directory yet: no agent has registered
  for (const auto& entry : entries) {
    const std::string name = utf8_from_path(entry.path().filename());
    if (is_safe_agent_id(name) && is_registered_perch(entry.path())) {
      ids.push_back(name);
    }
  }
  // Directory order is unspecified; sorted ids make the choice between two claimants repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::string> scan_for_session(const std::filesystem::path& state,
                                            const std::string& session_id) {
  std::optional<std::string> found;
  for (const auto& id : registered_agent_ids(state)) {
    if (!perch_carries_session(state, id, session_id)) continue;
    if (found) {
      report("agents " + json_quoted(*found) + " and " + json_quoted(id) + " both claim session " +
             json_quoted(session_id) + "; using " + json_quoted(*found));
      break;
    }
    found = id;
  }
  return found;
}

// Records the mapping, dropping entries whose perch is gone; a failure only costs a later scan.
void remember_session(const std::filesystem::path& state, Json cache, const std::string& session_id,
                      const std::string& agent_id) {
  Json kept = Json::object();
  for (const auto& [session, agent] : cache.items()) {
    if (session == session_id || !agent.is_string()) continue;
    const auto id = agent.get<std::string>();
    if (is_safe_agent_id(id) && is_registered_perch(perch_path(state, id))) kept[session] = id;
  }
  kept[session_id] = agent_id;
  if (fault_is("cache-without-agent")) kept[session_id] = nullptr;
  if (fault_is("cache-without-session")) kept = Json::array({agent_id});
  try {
    const std::string text = kept.dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto directory = fault_is("cache-at-other-path") ? state : perches_directory(state);
    write_file_atomically(directory / session_cache_name, text);
  } catch (const ToolError& error) {
    report(std::string("cannot update the session cache: ") + error.what());
  }
}

}  // namespace

std::optional<AgentRecord> read_agent_record(const std::filesystem::path& perch) {
  const auto file = perch / info_record_name;
  const auto read = read_file(file, max_info_record_bytes);
  if (!read.bytes) {
    report("skipping " + utf8_from_path(perch) + ": " +
           (read.error.empty() ? std::string("no info record") : read.error));
    return std::nullopt;
  }
  const auto record = parse_object(*read.bytes);
  const auto zel_id = record ? string_member(*record, "zel_id") : std::nullopt;
  const auto session_id = record ? string_member(*record, "session_id") : std::nullopt;
  if (!zel_id || !session_id) {
    report("skipping " + utf8_from_path(perch) + ": malformed info record");
    return std::nullopt;
  }
  return AgentRecord{*zel_id, *session_id};
}

std::optional<std::string> find_agent_for_session(const std::filesystem::path& state,
                                                  const std::string& session_id) {
  Json cache = read_session_cache(perches_directory(state) / session_cache_name);
  if (const auto cached = cache.find(session_id); cached != cache.end() && cached->is_string()) {
    const auto agent_id = cached->get<std::string>();
    if (perch_carries_session(state, agent_id, session_id)) return agent_id;
  }
  auto agent_id = scan_for_session(state, session_id);
  if (agent_id) remember_session(state, std::move(cache), session_id, *agent_id);
  return agent_id;
}

}  // namespace zel
