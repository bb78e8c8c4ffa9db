// Moving an agent's inbox files into its spool.
#include "zel/inbox_move.h"

#include <string>
#include <vector>

#include "zel/clock.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/spool.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace zel {
namespace {

// Removes the moved files, then forgets those removed: a writer may send under one of their names
// again. A file that stays is still remembered, so it is not moved twice.
void forget_removed_inbox_files(const std::filesystem::path& perch, const Inbox& inbox,
                                const std::vector<std::filesystem::path>& moved) {
  std::vector<std::string> removed;
  for (const auto& name : moved) {
    if (inbox.remove(name, "the spool remembers that it was moved")) removed.push_back(utf8_from_path(name));
  }
  if (removed.empty() || fault_skips(FaultPoint::forget_moved_inbox_files)) return;
  try {
    Spool spool(perch / spool_name);
    WriteTransaction transaction(spool);
    spool.forget_inbox_files(removed);
    transaction.commit();
  } catch (const ToolError& error) {
    // Harmless until a name is reused with the very same bytes; the next move forgets them.
    report(std::string(error.what()) + "; the moved inbox files are forgotten later");
  }
}

}  // namespace

InboxRead take_inbox_file(const Inbox& inbox, const std::filesystem::path& name) {
  InboxRead read = inbox.read(name);
  if (read.too_large) inbox.set_aside(name, read.error);
  return read;
}

InboxMove move_inbox_into_spool(const std::filesystem::path& perch, const OpenedInbox& opened) {
  if (opened.unreadable) return InboxMove::inbox_unlisted;  // reported; its files stay for a later run
  if (!opened.inbox) return InboxMove::moved;
  const Inbox& inbox = *opened.inbox;
  const auto listed = inbox.message_names();
  if (!listed) return InboxMove::inbox_unlisted;
  const auto& names = *listed;
  if (names.empty()) return InboxMove::moved;
  std::vector<std::filesystem::path> moved;
  try {
    Spool spool(perch / spool_name);
    WriteTransaction transaction(spool);
    std::vector<std::string> texts;
    for (const auto& name : names) texts.push_back(utf8_from_path(name));
    spool.forget_inbox_files_except(texts);
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto read = take_inbox_file(inbox, names[i]);
      if (!read.message) continue;
      if (spool.claim_inbox_file(texts[i], read.fingerprint)) {
        spool.insert(read.message->from_id, read.message->body, unix_seconds());
      }
      moved.push_back(names[i]);
    }
    transaction.commit();
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; the inbox's messages that fit this run are printed from there");
    return InboxMove::spool_refused;
  }
  forget_removed_inbox_files(perch, inbox, moved);
  return InboxMove::moved;
}

}  // namespace zel
