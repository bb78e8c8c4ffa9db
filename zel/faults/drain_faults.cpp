// What zel_faulty hands the drain at its seams: other rules for its budget and cutting, its pending
// rows in another order or cut short, another way of recording its marks; and a drain that runs
// where none may. The drain's own arithmetic holds no fault.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "zel/clock.h"
#include "zel/drain_lock.h"
#include "zel/fault_points.h"
#include "zel/faults/drain_faults.h"
#include "zel/faults/fault_switch.h"
#include "zel/file_ops.h"
#include "zel/hook_output.h"
#include "zel/inbox.h"
#include "zel/inbox_move.h"
#include "zel/layout.h"
#include "zel/message_parts.h"
#include "zel/spool.h"
#include "zel/utf8.h"

namespace zel {
namespace {

// How a faulty cut counts a character against the budget.
enum class Miscount {
  byte_as_character,  // each byte taken as a character: parts end inside multi-byte characters
  utf8_bytes,         // a multi-byte character costs its UTF-8 bytes, not its UTF-16 units
};

// The drain's cut, counting characters wrongly. Every byte taken costs at least one unit, so no
// cut goes past `capacity` bytes and that much of the body (and one character more) is read.
Cut miscounting_cut(BodySource& body, std::size_t offset, std::size_t capacity, Miscount miscount) {
  const std::string text = body.read(offset, capacity + 4);
  Cut cut{offset, 0};
  for (std::size_t at = 0; at < text.size();) {
    const CharSpan span = char_at(text, at);
    const std::size_t bytes = miscount == Miscount::byte_as_character ? 1 : span.bytes;
    const bool multi_byte = span.valid && span.bytes > 1;
    const std::size_t units =
        miscount == Miscount::utf8_bytes && multi_byte ? span.bytes : printed_units(text, at, bytes, span.valid);
    if (cut.units + units > capacity) break;
    cut.units += units;
    cut.end += bytes;
    at += bytes;
  }
  return cut;
}

Cut cut_byte_by_byte(BodySource& body, std::size_t offset, std::size_t capacity) {
  return miscounting_cut(body, offset, capacity, Miscount::byte_as_character);
}

Cut cut_counting_utf8_bytes(BodySource& body, std::size_t offset, std::size_t capacity) {
  return miscounting_cut(body, offset, capacity, Miscount::utf8_bytes);
}

// Records one part more than was printed of each message left unfinished.
void record_skipping_a_part(Spool& spool, const std::vector<RowMark>& marks) {
  std::vector<RowMark> skipped = marks;
  for (RowMark& mark : skipped) {
    if (!mark.finished) ++mark.progress.parts_printed;
  }
  record_marks(spool, skipped);
}

// Records nothing: every printed row stays pending.
void record_nothing(Spool&, const std::vector<RowMark>&) {}

// Records the marks, then queues a pending copy of every message printed whole.
void record_and_queue_copies(Spool& spool, const std::vector<RowMark>& marks) {
  std::map<std::int64_t, std::string> senders;
  spool.for_each_pending(unix_seconds(), [&](SpoolRow&& row) {
    senders[row.id] = row.from_id;
    return true;
  });
  record_marks(spool, marks);
  for (const RowMark& mark : marks) {
    // A whole message has no progress to forget; a last part has.
    if (!mark.finished || mark.progress.part_count != 0 || !senders.count(mark.id)) continue;
    const auto body = spool.body(mark.id);
    spool.insert(senders[mark.id], body->read(0, body->size()), unix_seconds());
  }
}

// Records the marks, then removes every delivered row at once, as if its retention had run out.
void record_and_delete(Spool& spool, const std::vector<RowMark>& marks) {
  record_marks(spool, marks);
  constexpr std::int64_t far_future_seconds = std::int64_t{100} * 365 * 24 * 60 * 60;
  spool.prune_delivered(unix_seconds() + far_future_seconds);
}

// Records the marks, then removes every row older than a day, pending ones too, as retention that
// forgets to pass over what was never shown would: those messages are lost.
void record_and_prune_pending(Spool& spool, const std::vector<RowMark>& marks) {
  record_marks(spool, marks);
  constexpr std::int64_t day_seconds = 24 * 60 * 60;
  const std::int64_t now = unix_seconds();
  std::vector<std::int64_t> old_pending;
  spool.for_each_pending(now, [&](SpoolRow&& row) {
    if (row.created_at < now - day_seconds) old_pending.push_back(row.id);
    return true;
  });
  for (const std::int64_t id : old_pending) spool.set_state(id, DeliveryState::Delivered);
  spool.prune_delivered(now);
}

}  // namespace

PartRules fault_part_rules(const PartRules& rules) {
  PartRules faulty = rules;
  if (fault_is("check-over-budget")) faulty.budget_units = 4 * rules.budget_units;
  // Half the smallest budget the README allows a zel: the backlog takes twice the runs it may.
  if (fault_is("check-budget-below-minimum")) faulty.budget_units = 2000;
  if (fault_is("check-cuts-inside-character")) faulty.cut = cut_byte_by_byte;
  // A run of three-byte characters carries a third of what it may.
  if (fault_is("check-counts-utf8-bytes")) faulty.cut = cut_counting_utf8_bytes;
  return faulty;
}

std::vector<SpoolRow> fault_pending_rows(std::vector<SpoolRow> rows) {
  // Messages not yet begun come before those in parts: the next message in parts starts while the
  // one before it is unfinished, and their parts interleave (naming no message: see part_attributes).
  if (fault_is("check-interleaves-parts")) {
    std::stable_partition(rows.begin(), rows.end(), [](const SpoolRow& row) { return row.progress.parts_printed == 0; });
  }
  // One message a run: the rows after the first that would be printed are not read.
  if (fault_is("check-one-message-per-run")) {
    const auto first = std::find_if(rows.begin(), rows.end(), [](const SpoolRow& row) { return !row.expired; });
    if (first != rows.end()) rows.erase(first + 1, rows.end());
  }
  return rows;
}

RecordMarks fault_mark_recorder(RecordMarks record) {
  if (fault_is("check-leaves-row-pending")) return record_nothing;
  if (fault_is("check-skips-part")) return record_skipping_a_part;
  if (fault_is("check-requeues-copy")) return record_and_queue_copies;
  if (fault_is("check-deletes-row")) return record_and_delete;
  if (fault_is("check-prunes-pending")) return record_and_prune_pending;
  return record;
}

void mark_every_message_delivered(const std::filesystem::path& perch) {
  const auto lock = wait_for_drain_lock(perch);
  if (!lock) return;
  move_inbox_into_spool(perch, open_inbox(perch));
  Spool spool(perch / spool_name);
  WriteTransaction transaction(spool);
  std::vector<RowMark> marks;
  spool.for_each_pending(unix_seconds(), [&](SpoolRow&& row) {
    marks.push_back(RowMark{row.id, true, {}});
    return true;
  });
  record_marks(spool, marks);
  remove_file_reporting(perch / has_messages_sentinel, "the agent will be woken once more for nothing");
  transaction.commit();
}

}  // namespace zel
