// What each fault point of the tool does in zel_faulty, by the faults ZEL_FAULT names; the table
// in docs/faults.md says what each fault proves.
#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zel/fault_points.h"
#include "zel/faults/drain_faults.h"
#include "zel/faults/fault_switch.h"
#include "zel/faults/spool_reprint.h"
#include "zel/file_ops.h"
#include "zel/hook_output.h"
#include "zel/layout.h"
#include "zel/tool_error.h"

namespace zel {
namespace {

using Json = nlohmann::ordered_json;

// What hook-idle wrongly does to the inbox's message files: rename them away from ".msg", delete
// them, or copy each to a second ".msg" file.
void touch_inbox(const std::filesystem::path& inbox) {
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(inbox, error)) {
    if (entry.path().extension() == ".msg") files.push_back(entry.path());
  }
  for (const auto& file : files) {
    if (fault_is("idle-renames-message")) std::filesystem::rename(file, file.string() + ".seen", error);
    if (fault_is("idle-deletes-message")) std::filesystem::remove(file, error);
    if (fault_is("idle-copies-message")) {
      std::filesystem::copy_file(file, file.parent_path() / ("copy-" + file.filename().string()), error);
    }
  }
}

// Stray bytes that hook-check prints when nothing is pending.
std::string_view stray_output() {
  if (fault_is("check-prints-text-when-empty")) return " stray text\n";
  if (fault_is("check-prints-line-feed-when-empty")) return "\n";
  if (fault_is("check-prints-invalid-utf8")) return "bad \xC0\x80 and \xF0\x9F\x98 end";
  return {};
}

// The session cache's text with the looked-up session's entry wrong.
std::string damaged_session_cache(const std::string& text, std::string_view session_id) {
  Json cache = Json::parse(text, nullptr, false);
  if (cache.is_discarded() || !cache.is_object()) return text;
  const std::string session(session_id);
  if (!cache.contains(session) || !cache[session].is_string()) return text;  // a miss stays as it is
  if (fault_is("cache-without-agent")) cache[session] = nullptr;
  if (fault_is("cache-without-session")) cache = Json::array({cache[session]});
  return cache.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An unregister slowed between finding its agent and removing `ready`, as a busy machine may slow
// it: it waits (a little while at most) for a register of the same agent to rewrite the record.
void wait_for_another_registration(const std::filesystem::path& perch) {
  const auto record = [&] { return read_file(perch / info_record_name, 64 * 1024).bytes.value_or(""); };
  const std::string found = record();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (record() == found && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void fault_point_at(FaultPoint point, const std::filesystem::path& perch) {
  switch (point) {
    case FaultPoint::hook_check_drains:
      if (fault_is("check-creates-idle-ready")) create_marker_file(perch / idle_ready_sentinel);
      // A tool call taken for the end of the host's chain of Stop continuations.
      if (fault_is("stop-count-reset-by-tool-calls")) remove_file_if_present(perch / stop_continuations_name);
      return;
    case FaultPoint::stop_printed_nothing:
      // Only its own continuations counted: one another Stop hook caused starts the count again.
      if (fault_is("stop-counts-own-continuations-only")) remove_file_if_present(perch / stop_continuations_name);
      return;
    case FaultPoint::event_refused:
      // Drained anyway, and the output thrown away: the messages are marked delivered unseen.
      if (fault_is("check-drops-on-refused-event")) mark_every_message_delivered(perch);
      // Stop (the one event this fault refuses) shows the messages as a preview and marks nothing.
      if (fault_is("stop-shows-and-keeps")) {
        if (const auto messages = every_spool_message(perch); !messages.empty()) {
          write_standard_output(hook_output("Stop", messages));
        }
      }
      return;
    case FaultPoint::spool_write_check:
      if (fault_is("check-spool-refuses-writes")) fail("spool: BEGIN IMMEDIATE: attempt to write a readonly database (injected)");
      return;
    case FaultPoint::drain_commits:
      if (fault_is("check-final-commit-fails")) fail("spool: COMMIT: database or disk is full (injected)");
      if (fault_is("check-spool-refuses-writes")) fail("spool: BEGIN IMMEDIATE: attempt to write a readonly database (injected)");
      return;
    case FaultPoint::drain_printed_nothing:
      if (!stray_output().empty()) write_standard_output(stray_output());
      return;
    case FaultPoint::unregister_removes:
      if (fault_is("unregister-races-register")) wait_for_another_registration(perch);
      return;
    case FaultPoint::hook_idle_marks:
      if (fault_is("idle-prints-line-feed")) write_standard_output("\n");
      if (fault_is("idle-reprints-messages")) write_standard_output(hook_output("Stop", every_spool_message(perch)));
      touch_inbox(perch / inbox_directory_name);
      return;
    default:
      return;
  }
}

bool fault_skips(FaultPoint step) {
  switch (step) {
    case FaultPoint::clear_idle_ready: return fault_is("check-keeps-idle-ready");
    case FaultPoint::set_idle_ready: return fault_is("idle-skips-idle-ready");
    case FaultPoint::clear_has_messages: return fault_is("check-leaves-has-messages");
    case FaultPoint::store_message: return fault_is("deliver-stores-nothing");
    case FaultPoint::set_has_messages: return fault_is("deliver-skips-has-messages");
    case FaultPoint::mark_ready: return fault_is("register-skips-ready");
    case FaultPoint::remove_ready: return fault_is("unregister-keeps-ready");
    case FaultPoint::unregister_locks: return fault_is("unregister-races-register");
    case FaultPoint::forget_moved_inbox_files: return fault_is("check-knows-inbox-files-by-name");
    case FaultPoint::restart_unfinished: return fault_is("session-start-keeps-parts");
    case FaultPoint::make_state_directory: return fault_is("register-needs-state-directory");
    case FaultPoint::queue_for_ended_agent: return fault_is("deliver-refuses-ended-agent");
    case FaultPoint::reopen_after_compaction: return fault_is("compaction-trusts-the-summary");
    case FaultPoint::carry_parts_over: return fault_is("compaction-reprints-carried-parts");
    // The inbox read before the spool: a file comes ahead of rows sent before it was written.
    case FaultPoint::inbox_after_spool: return fault_is("check-prints-inbox-first");
    case FaultPoint::refuse_subagent_hooks: return fault_is("check-delivers-to-subagent");
    case FaultPoint::count_stop_continuations: return fault_is("stop-ignores-continuation-cap");
    default: return false;
  }
}

std::size_t fault_size(FaultPoint point, std::size_t value) {
  if (point == FaultPoint::payload_limit && fault_is("check-small-payload-limit")) return 64 * 1024;
  if (point == FaultPoint::payload_limit && fault_is("check-refuses-payload-over-1mib")) return 1024 * 1024;
  // The patience of a register, far past the 1.5 s the host gives SessionEnd.
  if (point == FaultPoint::unregister_lock_patience_ms && fault_is("unregister-waits-out-a-held-lock")) return 10000;
  if (point == FaultPoint::unregister_lock_patience_ms && fault_is("unregister-gives-up-at-once")) return 0;
  return value;
}

std::string fault_text(FaultPoint point, std::string text, std::string_view subject) {
  switch (point) {
    case FaultPoint::wrapper_name: return fault_is("check-omits-wrapper") ? "messages" : text;
    case FaultPoint::element_body: return fault_is("check-omits-body") ? std::string() : text;
    // The part without the message it belongs to. Parts that interleave (check-interleaves-parts)
    // go together only by the message they name, so that fault names none either.
    case FaultPoint::part_attributes:
      return fault_is("check-parts-without-id") || fault_is("check-interleaves-parts") ? text.substr(text.find(" part="))
                                                                                         : text;
    case FaultPoint::hook_event_name: return fault_is("check-fixed-event-name") ? "PostToolUse" : text;
    case FaultPoint::hook_output_key: return fault_is("check-omits-hook-specific-output") ? "hookOutput" : text;
    case FaultPoint::hook_output_line: return fault_is("check-prints-two-objects") ? text + text : text;
    case FaultPoint::session_cache_text: return damaged_session_cache(text, subject);
    // Every file looks alike but for its name.
    case FaultPoint::inbox_fingerprint: return fault_is("check-knows-inbox-files-by-name") ? std::string() : text;
    // Message text printed as it is: it can close its element or open one posing as another sender.
    case FaultPoint::escaped_text: return fault_is("check-leaves-text-unescaped") ? std::string(subject) : text;
    // A sender id printed as it is: a quotation mark ends its attribute, so the id can add markup.
    case FaultPoint::escaped_sender: return fault_is("check-leaves-sender-unescaped") ? std::string(subject) : text;
    default: return text;
  }
}

std::filesystem::path fault_path(FaultPoint point, std::filesystem::path path) {
  // The state directory itself instead of the perches directory.
  if (point == FaultPoint::session_cache_file && fault_is("cache-at-other-path")) {
    return path.parent_path().parent_path() / path.filename();
  }
  return path;
}

bool fault_answer(FaultPoint point, bool answer, std::string_view subject) {
  if (point == FaultPoint::lone_surrogate_decodes) return answer && !fault_is("check-refuses-lone-surrogate");
  // Every session start taken for a new context, a resumed or forked one too, whose model the host
  // replays the parts already shown.
  if (point == FaultPoint::session_start_restarts) return answer || fault_is("session-start-restarts-replayed");
  if (point != FaultPoint::event_injects) return answer;
  if (fault_is("stop-shows-and-keeps") && subject == "Stop") return false;
  if (fault_is("check-ignores-event-rule")) return true;
  // The event list of a zel that predates PostToolBatch: it keeps every message there.
  if (fault_is("check-refuses-post-tool-batch") && subject == "PostToolBatch") return false;
  // SubagentStart takes additionalContext, but into the subagent: taken for an injecting event.
  if (fault_is("check-injects-subagent-start") && subject == "SubagentStart") return true;
  if (fault_is("check-injects-unknown-event")) {
    for (std::string_view refused :
         {"SubagentStop", "SubagentStart", "Notification", "PreCompact", "SessionEnd"}) {
      if (subject == refused) return false;
    }
    return true;
  }
  return answer;
}

}  // namespace zel
