// Numbered places where the zel_faulty build may change what the tool does next, to prove that
// the suites catch a misbehaving tool. At each point the zel build does exactly what the code
// around it says (zel/fault_points.cpp); which misbehaviour a point brings in zel_faulty, and
// when, is decided in zel/faults/ alone, which only zel_faulty compiles.
// The drain's budget and its cutting into parts hold no point: its faults act at its seams
// (the functions at the end), on what it is handed and what it hands on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

class Spool;
struct PartRules;
struct RowMark;
struct SpoolRow;

enum class FaultPoint {
  // Places where something may happen besides the work (fault_point, fault_point_at).
  subcommand_started,     // before a subcommand reads its input; subject: its name
  hook_check_drains,      // before hook-check drains; at: the perch
  event_refused,          // after hook-check refused its event; at: the perch
  drain_printed_nothing,  // after a drain had nothing to print; at: the perch
  spool_write_check,      // in the drain's check that the spool takes writes, before its output; at: the perch
  drain_commits,          // in the drain's write transaction, its marks made, before it commits; at: the perch
  hook_idle_marks,        // before hook-idle marks the agent idle; at: the perch
  unregister_removes,     // after unregister found the session's agent, before it removes `ready`; at: its perch
  unregister_step,        // between unregister's steps; subject: "locked", "found", "marked", "ready-removed"
  stop_printed_nothing,   // after hook-check on Stop printed nothing; at: the perch
  // Steps that may be left out (fault_skips).
  clear_idle_ready,          // hook-check: the agent is busy again
  set_idle_ready,            // hook-idle: the agent is idle
  clear_has_messages,        // the drain: nothing is left pending
  store_message,             // deliver: the row is inserted
  set_has_messages,          // deliver: the wake-up is set
  mark_ready,                // register: the ready marker is written
  remove_ready,              // unregister: the ready marker is removed
  unregister_locks,          // unregister: the registration lock is taken
  forget_moved_inbox_files,  // the drain: moved inbox files, once removed, are forgotten
  restart_unfinished,        // register and a SessionStart drain: unfinished messages start again
  make_state_directory,      // register: a missing state directory is created
  queue_for_ended_agent,     // deliver: an agent whose session ended takes the message
  reopen_after_compaction,   // after a compaction: what only the summariser was shown is pending again
  carry_parts_over,          // after a compaction: parts carried into the new context (at its start or as its boundary names them) are passed over
  inbox_after_spool,         // the drain: inbox files come after the spool's older rows
  refuse_subagent_hooks,     // hook-check: a subagent's hook delivers nothing
  count_stop_continuations,  // hook-check on Stop: a continuation is counted
  // Values that may be changed (fault_size, fault_text, fault_path, fault_answer).
  payload_limit,       // the largest hook payload read (the zel build has none)
  wrapper_name,        // the element around the messages
  element_body,        // the escaped body inside a <message> element
  part_attributes,     // the attributes naming a part and its message
  hook_event_name,     // the event the output names
  hook_output_key,     // the key of the hook output's object
  hook_output_line,    // the whole hook output, a JSON object and a line feed
  session_cache_text,  // the session cache's text; subject: the session looked up
  session_cache_file,  // where the session cache is written
  inbox_fingerprint,   // what tells an inbox file from an earlier one of the same name
  event_injects,       // whether the host takes additionalContext from the event; subject: the event
  lone_surrogate_decodes,  // whether an escaped lone surrogate in the payload reads as U+FFFD
  escaped_text,        // message text once escaped; subject: the text as it was
  session_start_restarts,  // whether a SessionStart restarts unfinished messages; subject: its source
  escaped_sender,      // a sender id once escaped for its attribute; subject: the id as it was
  unregister_lock_patience_ms,  // how long unregister waits for the registration lock
};

void fault_point(FaultPoint point, std::string_view subject);
void fault_point_at(FaultPoint point, const std::filesystem::path& perch);
bool fault_skips(FaultPoint step);
std::size_t fault_size(FaultPoint point, std::size_t value);
std::string fault_text(FaultPoint point, std::string text, std::string_view subject = {});
std::filesystem::path fault_path(FaultPoint point, std::filesystem::path path);
bool fault_answer(FaultPoint point, bool answer, std::string_view subject);
// The status a subcommand ends with, after its work.
int fault_exit_status(std::string_view subcommand, int status);

// Seams of the drain, whose arithmetic holds no fault point: what it is handed, and what it hands on.
// The rules a drain's run budgets and cuts by (zel/message_parts.h), given the usual ones.
PartRules fault_part_rules(const PartRules& rules);
// The pending rows a drain's run takes from, in the order it takes them, given the spool's.
std::vector<SpoolRow> fault_pending_rows(std::vector<SpoolRow> rows);
// The function a drain records its marks with (zel/spool.h), given the usual one.
using RecordMarks = void (*)(Spool& spool, const std::vector<RowMark>& marks);
RecordMarks fault_mark_recorder(RecordMarks record);

}  // namespace zel
