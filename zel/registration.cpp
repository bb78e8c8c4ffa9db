// Registering an agent for a host session, and unregistering it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "zel/agents.h"
#include "zel/clock.h"
#include "zel/drain.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/lock_wait.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace zel {
namespace {

std::string info_record(const std::string& agent_id, const std::string& session_id) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["zel_id"] = agent_id;
  record["session_id"] = session_id;
  record["registered_at"] = unix_seconds();
  return record.dump();
}

// Every register and unregister holds this lock in the perches directory while it looks at and
// changes a registration, so that an unregister's check that the agent still belongs to its session
// and its removal of `ready` are one step with respect to a register of the agent for a new
// session: a cleared conversation runs the two at the same time. The system releases the lock
// when its holder ends in any way.
constexpr std::string_view registration_lock_name = ".registration-lock";
// Holders take milliseconds; a register or unregister gives up once its run has waited `bound`.
platform::FileLock hold_registration_lock(const std::filesystem::path& state, std::chrono::milliseconds bound) {
  const auto lock_file = perches_directory(state) / registration_lock_name;
  const auto give_up = lock_wait_deadline(bound);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto [lock, error] = platform::FileLock::try_lock(lock_file);
    if (lock) return std::move(*lock);
    if (error) fail("cannot take the registration lock " + utf8_from_path(lock_file) + ": " + error.message());
    if (std::chrono::steady_clock::now() >= give_up) {
      fail("another register or unregister still holds " + utf8_from_path(lock_file));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// A cached answer (a miss above all) must not outlive a registration change.
void forget_session_cache(const std::filesystem::path& state) {
  remove_file_if_present(perches_directory(state) / session_cache_name);
}

// A new perch is built under a dot name that no lookup reads, `ready` last, then renamed into
// place in one step: no reader ever sees a half-made registration.
void create_perch(const std::filesystem::path& perch, const std::string& record) {
  std::random_device random;
  const auto name = registering_name(utf8_from_path(perch.filename()), static_cast<std::uint32_t>(random()));
  const auto building = perch.parent_path() / path_from_utf8(name);
  create_private_directory_if_missing(building);
  create_private_directory_if_missing(building / inbox_directory_name);
  write_file_atomically(building / info_record_name, record);
  if (!fault_skips(FaultPoint::mark_ready)) write_file_atomically(building / ready_marker_name, "");
  if (const auto error = platform::rename_entry(building, perch)) {
    platform::remove_tree(building);
    fail("cannot put the perch " + utf8_from_path(perch) + " in place: it appeared meanwhile, or " + error.message());
  }
}

// Where the file system does not tell letter case apart (Windows), "alice" opens the perch of
// "Alice". A perch belongs to the one id it is named by, so the perch found must be listed under
// exactly this id; otherwise registering would hand another agent's perch and messages over.
void refuse_another_spelling(const std::filesystem::path& perch, const std::string& agent_id) {
  const auto perches = perch.parent_path();
  const auto [entries, error] = platform::list_directory(perches);
  if (error) fail("cannot list " + utf8_from_path(perches) + ": " + error.message());
  for (const auto& entry : entries) {
    if (utf8_file_name(entry) == agent_id) return;
  }
  const auto holder = read_agent_record_quietly(perch).record;
  reject("cannot register " + json_quoted(agent_id) +
         ": this file system does not tell letter case apart, and the perch of that name belongs to " +
         (holder ? "agent " + json_quoted(holder->zel_id) : std::string("another spelling of the id")));
}

}  // namespace

void register_agent(const std::filesystem::path& state, const std::string& agent_id, const std::string& session_id,
                    const SessionStart& start) {
  check_agent_id(agent_id);
  create_private_directory_if_missing(state);
  create_private_directory_if_missing(perches_directory(state));
  const platform::FileLock lock = hold_registration_lock(state, run_lock_wait_bound);
  const auto perch = perch_path(state, agent_id);
  const std::string record = info_record(agent_id, session_id);
  if (entry_exists(perch)) {
    if (!is_real_directory(perch)) fail("cannot register at " + utf8_from_path(perch) + ": not a directory");
    refuse_another_spelling(perch, agent_id);
    // Registering again (a new session of the same agent): the record is replaced whole, then a
    // fresh `ready` makes this the newest claim; messages already queued stay.
    create_private_directory_if_missing(perch / inbox_directory_name);
    write_file_atomically(perch / info_record_name, record);
    if (!fault_skips(FaultPoint::mark_ready)) write_file_atomically(perch / ready_marker_name, "");
    remove_file_if_present(perch / unregistered_marker_name);
    // Now that hooks resolve to the new session, what the old one was shown of a message in parts
    // is not in the new model's context, unless the host replays it (session_start_restarts_parts).
    begin_session(perch, start);
  } else {
    create_perch(perch, record);
  }
  forget_session_cache(state);
}

std::optional<std::string> unregister_session(const std::filesystem::path& state, const std::string& session_id) {
  if (!is_real_directory(perches_directory(state))) return std::nullopt;  // no agent ever registered
  std::optional<platform::FileLock> lock;
  const std::chrono::milliseconds bound(static_cast<std::chrono::milliseconds::rep>(fault_size(
      FaultPoint::unregister_lock_patience_ms, static_cast<std::size_t>(session_end_lock_wait_bound.count()))));
  if (!fault_skips(FaultPoint::unregister_locks)) lock.emplace(hold_registration_lock(state, bound));
  fault_point(FaultPoint::unregister_step, "locked");
  // Under the lock: the agent found still carries this session when `ready` goes.
  auto agent_id = find_agent_for_session(state, session_id);
  if (!agent_id) return std::nullopt;
  const auto perch = perch_path(state, *agent_id);
  fault_point_at(FaultPoint::unregister_removes, perch);
  fault_point(FaultPoint::unregister_step, "found");
  // Without its ready marker the perch no longer counts as registered; the marker put first says
  // that this is an ended session, not a registration half done. The host ends a SessionEnd hook
  // after 1.5 s: cut at any step, the perch is registered (`ready`, perhaps beside the new marker)
  // or ended (the marker alone), never neither, and the cache drop below only speeds the change up.
  write_file_atomically(perch / unregistered_marker_name, "");
  fault_point(FaultPoint::unregister_step, "marked");
  if (!fault_skips(FaultPoint::remove_ready)) remove_file_if_present(perch / ready_marker_name);
  fault_point(FaultPoint::unregister_step, "ready-removed");
  forget_session_cache(state);
  return agent_id;
}

}  // namespace zel
