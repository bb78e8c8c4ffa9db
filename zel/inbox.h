// Message files in an agent's inbox, one message per file.
//
// The writer's protocol: a message file is written completely under a name that starts with a dot
// (".<final name>.<random>.tmp"), put on the disk, then renamed to its final name
// "<decimal digits>-<anything>.msg", whose number orders arrival. Readers take only regular files
// (never links) with a final name, so they never see a message still being written.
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

// True when `name` is a final message file name: decimal digits, "-", anything, ".msg".
bool is_inbox_message_name(std::string_view name);

// Writes one message into `inbox` by the writer's protocol, named after the current time in
// nanoseconds since the Unix epoch and a random part; returns its final path. Throws ToolError
// when the inbox is missing or a link, or the file cannot be written.
std::filesystem::path write_inbox_message(const std::filesystem::path& inbox, std::string_view from_id,
                                          std::string_view body);

// Reads every message file of the inbox in arrival order (the leading number of the name, then
// the name), skipping names outside the protocol; files that cannot be read (links among them) are
// reported on stderr and left where they are. An inbox that is a link is reported and not read.
std::vector<InboxMessage> read_inbox(const std::filesystem::path& inbox);

}  // namespace zel
