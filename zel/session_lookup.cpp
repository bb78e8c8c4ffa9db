// Which agent a host session belongs to: the session cache and the scan of the perches.
#include "zel/agents.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "platform/state_entries.h"
#include "zel/clock.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace zel {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t max_session_cache_bytes = 4 * 1024 * 1024;
// A cached miss is an object instead of an agent id: {"unregistered_at": <Unix seconds>}.
constexpr const char* miss_time_key = "unregistered_at";

std::optional<Json> parse_object(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool perch_carries_session(const std::filesystem::path& state, const std::string& agent_id,
                           const std::string& session_id) {
  if (!is_safe_agent_id(agent_id)) return false;
  const auto perch = perch_path(state, agent_id);
  if (!is_registered_perch(perch)) return false;
  const auto record = read_agent_record(perch);
  return record && record->zel_id == agent_id && record->session_id == session_id;
}

bool is_remembered_miss(const Json& entry, std::int64_t now) {
  if (!entry.is_object()) return false;
  const auto found = entry.find(miss_time_key);
  if (found == entry.end() || !found->is_number_integer()) return false;
  const auto since = found->get<std::int64_t>();
  return since <= now && now - since < remembered_miss_seconds;
}

struct SessionCache {
  Json entries = Json::object();
  bool current = false;  // no perch was added, removed or renamed since it was written
};

// The cache's modification time is set to that of the perches directory right after each write;
// any later change of the directory's entries moves the directory's time away from it.
bool cache_is_current(const std::filesystem::path& cache_file) {
  const auto cache = platform::entry_status(cache_file);
  const auto perches = platform::entry_status(cache_file.parent_path());
  return cache.kind == platform::EntryKind::regular && perches.kind == platform::EntryKind::directory &&
         cache.modified == perches.modified;
}

// The cache maps session ids to agent ids as one JSON object; anything else counts as empty.
SessionCache read_session_cache(const std::filesystem::path& cache_file) {
  const auto read = read_file(cache_file, max_session_cache_bytes);
  if (!read.bytes) {
    if (!read.error.empty()) report("ignoring the session cache: " + read.error);
    return {};
  }
  auto entries = parse_object(*read.bytes);
  if (!entries) {
    report("ignoring the session cache: " + utf8_from_path(cache_file) + " is not a JSON object");
    return {};
  }
  return SessionCache{std::move(*entries), cache_is_current(cache_file)};
}

struct Claim {
  std::string agent_id;
  std::int64_t made_ready = 0;
};

struct Scan {
  std::vector<Claim> claims;
  // A perch still being registered in place (a directory without `ready` that no `unregister`
  // left): its `ready` will appear without moving the perches directory's time, so an answer built
  // without it must not be taken as current. A perch whose session ended is registered again only
  // by `register`, and one under its temporary dot name (no id) only by a rename: both move that time.
  bool met_half_registered = false;
  bool complete = true;  // every perch could be read; else "no claim" proves nothing
};

// Whether a scan may remove what a killed run left behind (a read-only look leaves it).
enum class Tidying { remove_abandoned, leave_everything };

// A perch directory that cannot be listed is no proof that no agent registered: ToolError.
Scan claims_on_session(const std::filesystem::path& state, const std::string& session_id, Tidying tidying) {
  Scan scan;
  const auto perches = perches_directory(state);
  if (is_link(perches)) {
    report("no agent can be found: " + link_refusal(perches));
    return scan;
  }
  const auto [entries, error] = platform::list_directory(perches);
  if (error == std::errc::no_such_file_or_directory) return scan;  // no agent has registered yet
  if (error) fail("cannot list " + utf8_from_path(perches) + " to find the session's agent: " + error.message());
  for (const auto& entry : entries) {
    const auto name = utf8_file_name(entry);
    // A run killed while replacing the cache, or while building a perch, leaves its copy behind.
    if (name && tidying == Tidying::remove_abandoned && is_abandoned_leftover(entry, *name)) {
      remove_abandoned_leftover(entry);
      continue;
    }
    if (!name || *name == session_cache_name || !is_safe_agent_id(*name)) continue;
    if (!is_registered_perch(entry)) {
      if (is_real_directory(entry) && !carries_unregistered_marker(entry)) scan.met_half_registered = true;
      continue;
    }
    try {
      if (!perch_carries_session(state, *name, session_id)) continue;
    } catch (const ToolError& perch_error) {
      report(std::string(perch_error.what()) + "; skipping that perch");
      scan.complete = false;
      continue;
    }
    scan.claims.push_back(Claim{*name, platform::entry_status(entry / ready_marker_name).modified});
  }
  return scan;
}

// Two registrations naming one session: the one made ready last is the live one; the other is
// stale (its agent re-registered elsewhere or died). Equal times cannot be told apart.
std::optional<std::string> choose_claim(const std::vector<Claim>& claims, const std::string& session_id) {
  if (claims.empty()) return std::nullopt;
  const Claim* newest = &claims.front();
  const Claim* tied = nullptr;
  for (const auto& claim : claims) {
    if (&claim == newest) continue;
    if (claim.made_ready > newest->made_ready) {
      newest = &claim;
      tied = nullptr;
    } else if (claim.made_ready == newest->made_ready) {
      tied = &claim;
    }
  }
  if (tied) {
    reject("agents " + json_quoted(newest->agent_id) + " and " + json_quoted(tied->agent_id) + " both claim session " +
           json_quoted(session_id) + " and were made ready at the same moment; refusing to choose between them");
  }
  if (claims.size() > 1) {
    report(std::to_string(claims.size()) + " agents claim session " + json_quoted(session_id) + "; using " +
           json_quoted(newest->agent_id) + ", the one made ready last");
  }
  return newest->agent_id;
}

// Marks the cache current as of `perches_seen`, the perches directory's time before the scan that
// confirmed it; a perch added since has moved the directory's time away from it.
void stamp_cache(const std::filesystem::path& cache_file, std::int64_t perches_seen) {
  if (const auto error = platform::set_modified(cache_file, perches_seen)) {
    report("cannot stamp the session cache (the next run scans again): " + error.message());
  }
}

// Records the answer (an agent id, or a miss when `agent_id` is empty), dropping entries whose
// perch is gone and misses past their time; a failure only costs a later scan. Replacing the cache
// moves the perches directory's time, so a perch added within the same clock tick would not move
// it again: the new cache is left not current (time 0, which no directory has), and a later run
// that finds the same answer after that tick marks it current.
void remember_session(const std::filesystem::path& state, const Json& cache, const std::string& session_id,
                      const std::optional<std::string>& agent_id, std::int64_t now) {
  Json kept = Json::object();
  for (const auto& [session, entry] : cache.items()) {
    if (session == session_id) continue;
    if (is_remembered_miss(entry, now)) kept[session] = entry;
    if (!entry.is_string()) continue;
    const auto id = entry.get<std::string>();
    try {
      if (is_safe_agent_id(id) && is_registered_perch(perch_path(state, id))) kept[session] = id;
    } catch (const ToolError&) {
      // Dropped: the next run for that session scans.
    }
  }
  if (agent_id) {
    kept[session_id] = *agent_id;
  } else {
    kept[session_id] = Json{{miss_time_key, now}};
  }
  try {
    const std::string text = fault_text(FaultPoint::session_cache_text,
                                        kept.dump(-1, ' ', false, Json::error_handler_t::replace), session_id);
    const auto cache_file = fault_path(FaultPoint::session_cache_file, perches_directory(state) / session_cache_name);
    write_file_atomically(cache_file, text);
    stamp_cache(cache_file, 0);
  } catch (const ToolError& error) {
    report(std::string("cannot update the session cache: ") + error.what());
  }
}

}  // namespace

std::optional<std::string> find_agent_for_session(const std::filesystem::path& state,
                                                  const std::string& session_id) {
  const auto cache = read_session_cache(perches_directory(state) / session_cache_name);
  const std::int64_t now = unix_seconds();
  if (const auto cached = cache.entries.find(session_id); cache.current && cached != cache.entries.end()) {
    if (cached->is_string() && perch_carries_session(state, cached->get<std::string>(), session_id)) {
      return cached->get<std::string>();
    }
    if (is_remembered_miss(*cached, now)) return std::nullopt;
  }
  const auto perches = perches_directory(state);
  const auto perches_seen = platform::entry_status(perches);
  const Scan scan = claims_on_session(state, session_id, Tidying::remove_abandoned);
  const auto agent_id = choose_claim(scan.claims, session_id);
  // A miss proves nothing when a perch could not be read, or when there is no perch directory.
  if (!agent_id && (!scan.complete || !is_real_directory(perches))) return agent_id;
  const auto known = cache.entries.find(session_id);
  const bool already_cached =
      known != cache.entries.end() &&
      (agent_id ? known->is_string() && known->get<std::string>() == *agent_id : is_remembered_miss(*known, now));
  if (!already_cached) {
    remember_session(state, cache.entries, session_id, agent_id, now);
    return agent_id;
  }
  // Current only when any later change of the perches must move their time: not while a perch is
  // half registered (its `ready` will not move it), nor while their time lies within a coarse clock
  // tick of now (a perch added in that tick would leave it as it is).
  if (!cache.current && scan.complete && !scan.met_half_registered && !modified_within_a_tick(perches)) {
    stamp_cache(perches / session_cache_name, perches_seen.modified);
  }
  return agent_id;
}

std::optional<std::string> find_agent_for_session_read_only(const std::filesystem::path& state,
                                                            const std::string& session_id) {
  return choose_claim(claims_on_session(state, session_id, Tidying::leave_everything).claims, session_id);
}

}  // namespace zel
