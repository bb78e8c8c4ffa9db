// What "check-drops-on-refused-event" does where hook-check refused its event.
#pragma once

#include <filesystem>

namespace zel {

// Under the drain lock, moves the inbox into the spool and marks every pending message delivered,
// none of it printed: a drain whose output was thrown away. Throws ToolError on failure.
void mark_every_message_delivered(const std::filesystem::path& perch);

}  // namespace zel
