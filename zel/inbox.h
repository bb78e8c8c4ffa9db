// Message files in an agent's inbox: one message per file with the extension ".msg".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

struct InboxMessage {
  std::filesystem::path file;
  std::string from_id;  // empty when the file names no sender
  std::string body;
};

// Splits a message file's text: an optional first line "__REPLY_TO__:" + sender, then the body.
InboxMessage parse_inbox_message(std::string_view text);

// Reads every message file of the inbox in arrival order (the leading number of the name, then
// the name); files that cannot be read are reported on stderr and left for a later drain.
std::vector<InboxMessage> read_inbox(const std::filesystem::path& inbox);

}  // namespace zel
