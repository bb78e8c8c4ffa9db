// What an agent has waiting, read from its spool and its inbox without changing a byte of either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zel {

struct PendingMessage {
  std::string from_id;
  std::uint64_t size = 0;        // the body's bytes
  std::int64_t arrived_at = 0;   // seconds since the Unix epoch
  std::int64_t parts_printed = 0;  // of part_count, for a message begun in parts; both 0 otherwise
  std::int64_t part_count = 0;
  bool in_inbox = false;  // still a file in the inbox: the next drain moves it into the spool
};

// The agent's pending messages in the order a drain prints them: the spool's (those whose time to
// live ran out left out, as the drain passes them over), then the inbox's deliverable files. A
// missing spool or inbox holds none. Opens the spool read-only; throws ToolError when the spool or
// the inbox cannot be read.
std::vector<PendingMessage> read_pending(const std::filesystem::path& perch, std::int64_t now);

}  // namespace zel
