// Moving an agent's inbox files into its spool, where they are cut into parts and marked like
// every other message. The caller holds the agent's drain lock, so that no two runs move at once.
#pragma once

#include <filesystem>

#include "zel/inbox.h"

namespace zel {

// Reads one inbox file for the drain; a file too large to be a message is set aside, so that later
// runs neither read it again nor report it again.
InboxRead take_inbox_file(const Inbox& inbox, const std::filesystem::path& name);

enum class InboxMove { moved, spool_refused, inbox_unlisted };

// Moves the inbox's message files into the spool, in arrival order, so that they are cut into
// parts and marked like every other message: one transaction, then the files are removed and
// forgotten. A file moved by a run that died before removing it is recognised by its name and its
// bytes together and not moved twice; a new file under a reused name is a new message. On failure
// the files stay: the spool refused them (a hook then prints what fits straight from the inbox), or
// the inbox could not be listed. No inbox, or an empty one, counts as moved.
InboxMove move_inbox_into_spool(const std::filesystem::path& perch, const OpenedInbox& opened);

}  // namespace zel
