// Message files in an agent's inbox: one message per file with the extension ".msg".
#pragma once

#include <filesystem>
#include <optional>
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

// The inbox's message files in arrival order (the leading number of the name, then the name);
// none when the inbox cannot be listed.
std::vector<std::filesystem::path> inbox_message_files(const std::filesystem::path& inbox);

// Reads one message file; nothing when it vanished meanwhile, or when it cannot be read, which is
// reported on stderr (the file stays for a later drain).
std::optional<InboxMessage> read_inbox_message(const std::filesystem::path& file);

}  // namespace zel
