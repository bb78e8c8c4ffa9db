#include "zel/drain.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "zel/clock.h"
#include "zel/drain_lock.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/hook_output.h"
#include "zel/hook_payload.h"
#include "zel/inbox.h"
#include "zel/inbox_move.h"
#include "zel/layout.h"
#include "zel/message_parts.h"
#include "zel/spool.h"
#include "zel/spool_stamp.h"
#include "zel/tool_error.h"
#include "zel/transcript.h"
#include "zel/utf8.h"

namespace zel {
namespace {

// The events whose hookSpecificOutput.additionalContext the host injects into the session's
// agent's context (measured on the host's release 2.1.358; Stop's makes the model take another
// turn). Any other event's run cannot deliver: it prints nothing and drains nothing.
// PostToolBatch (measured, release 2.1.358) runs once after every call of a batch has finished and
// its context comes last in the batch's system message; a batch cut short (a call cancelled or
// refused) runs none, so what it would print stays pending.
constexpr std::string_view injecting_events[] = {"PreToolUse",    "PostToolUse",      "PostToolUseFailure", "PostToolBatch",
                                                 "UserPromptSubmit", "SessionStart", "Stop"};

}  // namespace

bool event_injects(std::string_view event) {
  const bool injects =
      std::find(std::begin(injecting_events), std::end(injecting_events), event) != std::end(injecting_events);
  return fault_answer(FaultPoint::event_injects, injects, event);
}

namespace {

// The elements of one run, within its budget.
class OutputBatch {
 public:
  explicit OutputBatch(std::size_t budget) : budget_(budget) {}
  std::size_t room() const { return closed_ || used_ >= budget_ ? 0 : budget_ - used_; }
  bool empty() const { return messages_.empty(); }
  void add(OutgoingMessage&& message, std::size_t units) {
    used_ += units;
    messages_.push_back(std::move(message));
  }
  // Nothing more this run: the parts of a message are not followed by other elements.
  void close() { closed_ = true; }
  const std::vector<OutgoingMessage>& messages() const { return messages_; }
  std::size_t size() const { return messages_.size(); }
  void drop_from(std::size_t index) { messages_.resize(std::min(index, messages_.size())); }

 private:
  std::size_t budget_;
  std::vector<OutgoingMessage> messages_;
  std::size_t used_ = wrapper_units();
  bool closed_ = false;
};

// The spool's part of a drain: the rows taken into the output, the expired rows passed over, and
// whether pending rows were left for a later run.
struct SpoolTake {
  std::unique_ptr<Spool> spool;  // absent when there is no spool or it cannot be read
  std::vector<RowMark> printed;
  std::vector<std::int64_t> expired;
  std::int64_t last_read_id = 0;  // rows up to it were printed or expired, unless left over
  bool left_over = false;
};

// The units the whole message takes in the run when it fits the room left; nullopt when it does not.
std::optional<std::size_t> units_if_whole(std::string_view from_id, BodySource& body, std::size_t room,
                                          const PartRules& rules) {
  const std::size_t overhead = element_overhead_units(from_id, "");
  if (overhead > room) return std::nullopt;
  const Cut whole = rules.cut(body, 0, room - overhead);
  if (whole.end != body.size()) return std::nullopt;
  return overhead + whole.units;
}

// Moves `progress` past the parts of the row already in the model's context (carried over a
// compaction) that come next, without printing them; true when that finishes the message.
bool pass_over_carried_parts(BodySource& body, const SpoolRow& row, const CarriedParts* carried, PartProgress& progress,
                             const PartRules& rules) {
  if (!carried || carried->part_count != progress.part_count) return false;
  while (carried->parts.count(progress.parts_printed + 1)) {
    const std::size_t start = static_cast<std::size_t>(progress.next_offset);
    const Cut cut = rules.cut(body, start, part_capacity(row.from_id, row.id, progress.part_count, rules));
    ++progress.parts_printed;
    progress.next_offset = static_cast<std::int64_t>(cut.end);
    if (cut.end >= body.size()) return true;
  }
  return false;
}

// Takes the row's next element into the batch when it fits; false when the run is full for it.
// A message that fits no run alone is cut into parts, the first begun only in an empty run, so
// each part is printed whole; after a part that is not the last nothing else joins the run. A
// message with parts carried over a compaction is cut as it was, and those parts are passed over.
bool take_row(Spool& spool, const SpoolRow& row, OutputBatch& batch, SpoolTake& take, const CarriedParts* carried,
              const PartRules& rules) {
  const auto body = spool.body(row.id);
  PartProgress progress = row.progress;
  if (progress.parts_printed == 0) {
    if (const auto units = carried ? std::nullopt : units_if_whole(row.from_id, *body, batch.room(), rules)) {
      batch.add(OutgoingMessage{row.from_id, body->read(0, body->size())}, *units);
      take.printed.push_back(RowMark{row.id, true, {}});
      return true;
    }
    if (!batch.empty()) return false;
    const PartPlan plan = plan_parts(*body, row.from_id, row.id, rules);
    if (plan.part_count == 0) {
      report("message " + std::to_string(row.id) + " cannot be shown: its sender id alone fills the host's inline limit");
      take.expired.push_back(row.id);
      return true;
    }
    progress.part_count = plan.part_count;
  }
  if (pass_over_carried_parts(*body, row, carried, progress, rules)) {
    take.printed.push_back(RowMark{row.id, true, {}});
    return true;
  }
  const std::size_t start = static_cast<std::size_t>(progress.next_offset);
  const Cut cut = rules.cut(*body, start, part_capacity(row.from_id, row.id, progress.part_count, rules));
  const std::int64_t part = progress.parts_printed + 1;
  const bool last = cut.end >= body->size();
  // The last part always says so, even if the recorded count was made for another cut.
  const std::int64_t part_count = last ? part : std::max(part + 1, progress.part_count);
  const std::size_t units = element_overhead_units(row.from_id, part_attributes(row.id, part, part_count)) + cut.units;
  if (units > batch.room()) return false;
  batch.add(OutgoingMessage{row.from_id, body->read(start, cut.end - start), part, part_count, row.id}, units);
  // A carried part after this one is passed over by the next run.
  PartProgress next{part, part_count, static_cast<std::int64_t>(cut.end)};
  const bool finished = last || pass_over_carried_parts(*body, row, carried, next, rules);
  take.printed.push_back(RowMark{row.id, finished, next});
  if (!finished) {
    batch.close();
    take.left_over = true;
  }
  return true;
}

// Every pending row, read to the end before any is taken: damage further on then shows before
// anything is printed, instead of in the marking, which would fail and print the same rows on every
// run. A row holds no body, so a long backlog costs little.
std::vector<SpoolRow> read_pending_rows(Spool& spool) {
  std::vector<SpoolRow> rows;
  spool.for_each_pending(unix_seconds(), [&](SpoolRow&& row) {
    rows.push_back(std::move(row));
    return true;
  });
  return rows;
}

// True when a run without the hint found the spool exactly as an earlier run left it that found
// nothing pending in it: no writer has committed since, so nothing is pending now.
bool spool_unchanged_since_found_empty(const std::filesystem::path& perch, const std::string& stamp) {
  return !stamp.empty() && read_file(perch / spool_seen_name, stamp.size()).bytes == stamp;
}

// Keeps the stamp of a spool found with nothing pending. The stamp was taken before the spool was
// read, so a commit after it changes the files and voids it.
void remember_spool_found_empty(const std::filesystem::path& perch, const std::string& stamp) {
  // Like a run that marked rows, it takes away what runs killed at a rename left in the perch.
  remove_abandoned_leftovers(perch);
  try {
    write_file_atomically(perch / spool_seen_name, stamp, Durability::may_be_lost);
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; the next run reads the spool again");
  }
}

// A run that will mark rows, and so prune old ones, first rebuilds a spool created without
// auto-vacuum once pruning has freed enough of it; the rebuild is a commit of its own, so it comes
// before anything is printed, never between the output and the marking. A failure changes nothing.
void adopt_incremental_vacuum(Spool& spool) {
  try {
    spool.adopt_incremental_vacuum();
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; a later run tries again");
  }
}

// Reads the pending rows into the batch while they fit. The spool is the source of truth:
// `.has-messages` is only a hint, so a spool is read whenever it exists and may have changed, and
// when it is missing but the hint is set it is opened (and created) so that clearing the hint waits
// for a concurrent deliver. Opening it is most of an empty run's cost, so without the hint a spool
// whose stamp is the one a run found empty is not opened.
SpoolTake take_spool_rows(const std::filesystem::path& perch, OutputBatch& batch, const PartRules& rules) {
  SpoolTake take;
  const auto spool_file = perch / spool_name;
  const bool hinted = entry_exists(perch / has_messages_sentinel);
  const std::string stamp = hinted ? std::string() : spool_stamp(spool_file);
  // Without the hint a missing spool is not created; the stamp's look at it settles that when it has one.
  if (!hinted && (stamp.empty() ? !entry_exists(spool_file) : stamp_shows_no_spool(stamp))) return take;
  if (spool_unchanged_since_found_empty(perch, stamp)) return take;
  const std::size_t first = batch.size();
  try {
    take.spool = std::make_unique<Spool>(spool_file);
    const CarriedPartsByRow carried = take.spool->carried_parts();
    for (const SpoolRow& row : fault_pending_rows(read_pending_rows(*take.spool))) {
      if (take.left_over || batch.room() == 0) {
        take.left_over = true;
        break;
      }
      take.last_read_id = row.id;
      if (row.expired) {
        take.expired.push_back(row.id);
        continue;
      }
      const auto carried_at = carried.find(row.id);
      const CarriedParts* row_carried = carried_at == carried.end() ? nullptr : &carried_at->second;
      if (!take_row(*take.spool, row, batch, take, row_carried, rules)) take.left_over = true;
    }
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; its messages stay there, the inbox is delivered");
    // Rows read before the failure could never be marked: printing them would repeat them forever.
    batch.drop_from(first);
    take.spool.reset();
    take.printed.clear();
    take.expired.clear();
    return take;
  }
  if (!stamp.empty() && batch.size() == first && take.expired.empty()) remember_spool_found_empty(perch, stamp);
  if (!take.printed.empty() || !take.expired.empty()) adopt_incremental_vacuum(*take.spool);
  return take;
}

// With a spool that cannot take them, the inbox's files that fit the run whole are printed straight
// from the inbox (a larger one waits for a spool to cut it into parts); the names taken. Files left
// unread set `left_over`, which keeps the wake-up.
std::vector<std::filesystem::path> take_inbox_directly(const OpenedInbox& opened, OutputBatch& batch,
                                                       const PartRules& rules, bool& left_over) {
  std::vector<std::filesystem::path> taken;
  if (!opened.inbox) return taken;
  const auto names = opened.inbox->message_names();
  if (!names) {
    left_over = true;
    return taken;
  }
  for (const auto& name : *names) {
    auto read = take_inbox_file(*opened.inbox, name);
    if (!read.message) continue;
    auto& message = read.message;
    TextBody body(message->body);
    const auto units = units_if_whole(message->from_id, body, batch.room(), rules);
    if (!units) {
      left_over = true;
      break;
    }
    batch.add(OutgoingMessage{std::move(message->from_id), std::move(message->body)}, *units);
    taken.push_back(name);
  }
  return taken;
}

// True when the spool takes a write transaction now. The output reaches the model whatever the
// run does after it, so rows printed from a spool that refuses writes (read-only, or locked past
// the run's wait bound) could never be marked and would be shown again by every run; they wait
// instead, unprinted, and nothing is lost.
bool spool_takes_writes(const std::filesystem::path& perch, Spool& spool) {
  try {
    WriteTransaction transaction(spool);
    fault_point_at(FaultPoint::spool_write_check, perch);
    transaction.commit();
    return true;
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; the spool cannot be written now, so nothing of it is printed: its messages "
           "stay pending for a run that can mark them");
    return false;
  }
}

// The inbox's files that fit the run whole, taken ahead of the spool's older rows and removed at
// once: what a drain that reads the inbox first would print (zel_faulty only, see inbox_after_spool).
void take_inbox_ahead_of_spool(const OpenedInbox& opened, OutputBatch& batch, const PartRules& rules) {
  bool left_over = false;
  for (const auto& name : take_inbox_directly(opened, batch, rules, left_over)) opened.inbox->remove(name, "");
}

// Marks what was printed in one short write transaction and clears `.has-messages` when nothing is
// left; a deliver waiting for the lock sets it again after us, so a wake-up is never lost. When the
// commit fails all the same (the disk filled since the check), the printed rows stay pending and
// will be shown again. That repeat is kept because its alternative is loss: the host drops the
// output of a hook it ends at its time limit, so rows marked before the output is written would be
// lost to a run cut between the mark and the write; marking after it, a cut run repeats at most.
void mark_spool_rows(const std::filesystem::path& perch, const SpoolTake& take) {
  Spool& spool = *take.spool;
  try {
    WriteTransaction transaction(spool);
    // Rows that arrived after our read, or that did not fit, keep the wake-up.
    const bool pending = take.left_over || spool.has_pending_after(take.last_read_id);
    // Before the marking, so a row delivered now stays visible until a later run, however old. A
    // failure keeps the old rows for a later run and must not keep this run's rows from being marked.
    try {
      spool.prune_delivered(unix_seconds());
    } catch (const ToolError& error) {
      report(std::string(error.what()) + "; old delivered messages stay until a later run");
    }
    for (const std::int64_t id : take.expired) {
      spool.set_state(id, DeliveryState::Expired);
      spool.set_progress(id, {});
    }
    fault_mark_recorder(record_marks)(spool, take.printed);
    if (!pending && !fault_skips(FaultPoint::clear_has_messages)) {
      remove_file_reporting(perch / has_messages_sentinel, "the agent will be woken once more for nothing");
    }
    fault_point_at(FaultPoint::drain_commits, perch);
    transaction.commit();
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; the " + std::to_string(take.printed.size()) +
           " messages printed from the spool stay pending and will be shown again (a repeat, not a loss)");
    try {
      create_marker_file(perch / has_messages_sentinel);
    } catch (const ToolError& marker_error) {
      report(marker_error.what());
    }
  }
}

// Every message left unfinished in parts starts again from part 1. Inside the transaction.
void forget_unfinished_parts(Spool& spool) {
  if (!fault_skips(FaultPoint::restart_unfinished)) spool.forget_all_progress();
}

// The rows the compaction's summariser alone was shown, and that are delivered: a part names its
// row; a whole message is the newest delivered row of its sender and text not yet taken.
std::set<std::int64_t> rows_shown_only_to_the_summariser(Spool& spool, const CompactionRecord& record) {
  std::set<std::int64_t> rows;
  for (const std::string& context : record.unseen_contexts) {
    for (const PrintedElement& element : printed_elements(context)) {
      const std::int64_t id =
          element.part > 0 ? element.message_id : spool.newest_delivered(element.from_id, element.body, rows);
      if (id > 0) rows.insert(id);
    }
  }
  return rows;
}

// Parts carried over into the new context (the prompt's context at the start of a turn) stay
// there: a message they belong to is whole in the new context only with its other parts, so it is
// pending again, and the drain passes over the carried ones. Gives the rows made pending again.
std::size_t carry_parts_over(Spool& spool, const CompactionRecord& record) {
  CarriedPartsByRow kept;
  for (const std::string& context : record.kept_contexts) {
    for (const PrintedElement& element : printed_elements(context)) {
      if (element.part == 0) continue;
      CarriedParts& parts = kept[element.message_id];
      parts.part_count = element.part_count;
      parts.parts.insert(element.part);
    }
  }
  std::size_t reopened = 0;
  for (const auto& [id, carried] : kept) {
    if (static_cast<std::int64_t>(carried.parts.size()) >= carried.part_count) continue;  // whole there
    if (spool.requeue(id)) ++reopened;
    for (const std::int64_t part : carried.parts) spool.carry_part(id, part, carried.part_count);
  }
  return reopened;
}

// The transcript's record of the compaction that just happened, when the payload names a transcript
// that holds one; nullopt otherwise (the session's start is then taken as a plain restart).
std::optional<CompactionRecord> last_compaction(const SessionStart& start) {
  if (start.source != "compact" || !start.transcript_path || start.transcript_path->empty()) return std::nullopt;
  try {
    return read_last_compaction(path_from_utf8(*start.transcript_path));
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; every message begun in parts starts again");
  }
  return std::nullopt;
}

// begin_session with the drain lock already held. Several hooks of one SessionStart may each
// begin it (register and hook-check): the compaction handled is remembered, so only the first does.
void begin_session_locked(const std::filesystem::path& perch, const SessionStart& start) {
  if (!session_start_restarts_parts(start.source)) return;
  const auto spool_file = perch / spool_name;
  if (!entry_exists(spool_file)) return;
  const std::optional<CompactionRecord> compaction = last_compaction(start);
  const auto handled = perch / compaction_handled_name;
  if (compaction && read_file(handled, compaction->boundary_uuid.size() + 1).bytes == compaction->boundary_uuid) return;
  try {
    Spool spool(spool_file);
    WriteTransaction transaction(spool);
    forget_unfinished_parts(spool);
    std::size_t reopened = 0;
    if (compaction && !fault_skips(FaultPoint::reopen_after_compaction)) {
      for (const std::int64_t id : rows_shown_only_to_the_summariser(spool, *compaction)) {
        if (spool.requeue(id)) ++reopened;
      }
    }
    if (compaction && !fault_skips(FaultPoint::carry_parts_over)) {
      reopened += carry_parts_over(spool, *compaction);
    }
    if (reopened > 0) create_marker_file(perch / has_messages_sentinel);
    transaction.commit();
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; a message begun in parts goes on from the part it reached");
    return;
  }
  if (!compaction) return;
  try {
    write_file_atomically(handled, compaction->boundary_uuid, Durability::may_be_lost);
    write_file_atomically(perch / compaction_awaited_name, compaction->boundary_uuid, Durability::may_be_lost);
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; another hook of this session start may reopen the same messages");
  }
}

// Once the host has written the boundary of the compaction begin_session handled, the parts it
// names as carried over are in the context that goes on: the drain passes over them, so the
// message restarted from part 1 is whole there once. With the drain lock held.
void take_carried_over_locked(const std::filesystem::path& perch, const std::string& transcript_path) {
  const auto awaited_file = perch / compaction_awaited_name;
  const std::optional<std::string> awaited = read_file(awaited_file, 4096).bytes;
  if (!awaited) return;
  // The host writes its transcript a little after the fact: the boundary can still be missing as
  // the first hooks after the compaction run, so it is awaited a while before anything is printed.
  constexpr auto poll = std::chrono::milliseconds(50);
  constexpr int polls = 60;
  std::optional<CarriedOver> carried;
  for (int attempt = 0;; ++attempt) {
    try {
      carried = read_carried_over(path_from_utf8(transcript_path));
    } catch (const ToolError& error) {
      report(std::string(error.what()) + "; parts the compaction carried over may be shown again");
      return;
    }
    if (carried && carried->compaction == *awaited) break;
    if (attempt == polls) {
      report("the transcript shows no boundary of the compaction " + *awaited + " after " +
             std::to_string(polls * poll.count()) + " ms; parts it carried over may be shown again");
      remove_file_reporting(awaited_file, "the transcript is read again for that compaction's boundary");
      return;
    }
    std::this_thread::sleep_for(poll);
  }
  if (!fault_skips(FaultPoint::carry_parts_over) && !carried->contexts.empty()) {
    try {
      Spool spool(perch / spool_name);
      WriteTransaction transaction(spool);
      const std::size_t reopened = carry_parts_over(spool, CompactionRecord{carried->compaction, {}, carried->contexts});
      if (reopened > 0) create_marker_file(perch / has_messages_sentinel);
      transaction.commit();
    } catch (const ToolError& error) {
      report(std::string(error.what()) + "; parts the compaction carried over may be shown again");
      return;
    }
  }
  remove_file_reporting(awaited_file, "the transcript is read again for that compaction's boundary");
}

}  // namespace

bool session_start_restarts_parts(const std::optional<std::string>& source) {
  const bool replayed = source && (*source == "resume" || *source == "fork");
  return fault_answer(FaultPoint::session_start_restarts, !replayed, source.value_or(""));
}

void begin_session(const std::filesystem::path& perch, const SessionStart& start) {
  const auto lock = wait_for_drain_lock(perch);
  if (lock) begin_session_locked(perch, start);
}

bool drain_messages(const std::filesystem::path& perch, const std::string& event_name,
                    const std::optional<SessionStart>& start, const std::optional<std::string>& transcript_path) {
  const auto lock = wait_for_drain_lock(perch);
  if (!lock) return false;
  if (start) begin_session_locked(perch, *start);
  // SessionStart's hooks run before the host writes the boundary.
  if (!start && transcript_path && !transcript_path->empty()) take_carried_over_locked(perch, *transcript_path);

  const OpenedInbox inbox = open_inbox(perch);
  const PartRules rules = fault_part_rules(PartRules{});
  OutputBatch batch(rules.budget_units);
  if (fault_skips(FaultPoint::inbox_after_spool)) take_inbox_ahead_of_spool(inbox, batch, rules);
  const InboxMove inbox_move = move_inbox_into_spool(perch, inbox);
  SpoolTake spool_take = take_spool_rows(perch, batch, rules);
  if (!spool_take.printed.empty() && !spool_takes_writes(perch, *spool_take.spool)) {
    batch.drop_from(0);  // the spool's rows come first in the run
    spool_take = SpoolTake{};
    spool_take.left_over = true;
  }
  bool inbox_left_over = inbox_move == InboxMove::inbox_unlisted;
  const auto inbox_files = inbox_move == InboxMove::spool_refused ? take_inbox_directly(inbox, batch, rules, inbox_left_over)
                                                                  : std::vector<std::filesystem::path>();
  spool_take.left_over = spool_take.left_over || inbox_left_over;

  const bool must_mark = spool_take.spool && (!spool_take.printed.empty() || !spool_take.expired.empty() ||
                                               entry_exists(perch / has_messages_sentinel));
  // A run that does work also takes away what runs killed at a rename left in the perch, before
  // its output: the host drops the output of a hook killed before it exits, so after the final
  // commit nothing is left to do.
  if (must_mark) remove_abandoned_leftovers(perch);

  if (batch.messages().empty()) fault_point_at(FaultPoint::drain_printed_nothing, perch);
  if (!batch.messages().empty() && !write_standard_output(hook_output(event_name, batch.messages()))) {
    fail("cannot write the hook output; every message stays pending");
  }
  for (const auto& name : inbox_files) inbox.inbox->remove(name, "it will be delivered again");
  if (must_mark) mark_spool_rows(perch, spool_take);
  return !batch.messages().empty();
}

}  // namespace zel
