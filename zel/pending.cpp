/*
 * Lists waiting messages by walking the spool's rows and then the inbox's files, both appending to
 * one vector. Each becomes a PendingMessage with its sender, size and arrival time; only spool
 * rows carry progress in parts. A store that is missing adds nothing, while an inbox that cannot
 * be read or listed fails the whole call.
 */
#include "zel/pending.h"

#include <chrono>
#include <system_error>

#include "platform/state_entries.h"
#include "zel/file_ops.h"
#include "zel/inbox.h"
#include "zel/layout.h"
#include "zel/spool.h"
#include "zel/tool_error.h"

namespace zel {
namespace {

void read_spool(const std::filesystem::path& perch, std::int64_t now, std::vector<PendingMessage>& pending) {
  const auto file = perch / spool_name;
  // Checked first, so that a missing spool is never opened.
  if (platform::entry_status(file).kind == platform::EntryKind::missing) return;
  Spool spool(file, SpoolAccess::read_only);
  spool.for_each_pending(now, [&](SpoolRow&& row) {
    if (row.expired) return true;
    pending.push_back(PendingMessage{row.from_id, spool.body(row.id)->size(), row.created_at,
                                     row.progress.parts_printed, row.progress.part_count, false});
    return true;
  });
}

// The file's modification time: when its writer renamed it into the inbox, or just before.
std::int64_t modified_seconds(const std::filesystem::path& file) {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(file, error);
  // The file may be gone since it was read; the message is then still listed, with an arrival time
  // of 0.
  if (error) return 0;
  // The file clock's epoch is up to the library, so the time is converted before seconds are
  // counted.
  const auto system = std::chrono::file_clock::to_sys(modified);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

void read_inbox(const std::filesystem::path& perch, std::vector<PendingMessage>& pending) {
  const OpenedInbox opened = open_inbox(perch);
  // Must precede the test for no inbox, which would pass an unreadable one off as empty.
  if (opened.unreadable) fail("cannot read the inbox of " + utf8_from_path(perch));
  if (!opened.inbox) return;
  const auto names = opened.inbox->message_names();
  if (!names) fail("cannot list the inbox of " + utf8_from_path(perch));
  for (const auto& name : *names) {
    const InboxRead read = opened.inbox->read(name);
    if (!read.message) continue;  // gone, unreadable (reported) or too large: none of it is delivered
    pending.push_back(PendingMessage{read.message->from_id, read.message->body.size(),
                                     modified_seconds(opened.inbox->path_of(name)), 0, 0, true});
  }
}

}  // namespace

std::vector<PendingMessage> read_pending(const std::filesystem::path& perch, std::int64_t now) {
  std::vector<PendingMessage> pending;
  // The spool comes first because the result's order is the order of delivery.
  read_spool(perch, now, pending);
  read_inbox(perch, pending);
  return pending;
}

}  // namespace zel
