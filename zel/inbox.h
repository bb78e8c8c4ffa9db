// Message files in an agent's inbox, one message per file.
//
// The writer's protocol: a message file is written completely under a name that starts with a dot
// (".<final name>.<random>.tmp"), put on the disk, then renamed to its final name
// "<decimal digits>-<anything>.msg", whose number orders arrival. Readers take only regular files
// (never links) with a final name, so they never see a message still being written.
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

// True when `name` is a final message file name: decimal digits, "-", anything, ".msg".
bool is_inbox_message_name(std::string_view name);

// Writes one message into `inbox` by the writer's protocol, named after the current time in
// nanoseconds since the Unix epoch and a random part; returns its final path. Throws ToolError
// when the inbox is missing or a link, or the file cannot be written.
std::filesystem::path write_inbox_message(const std::filesystem::path& inbox, std::string_view from_id,
                                          std::string_view body);

// The inbox's message files in arrival order (the leading number of the name, then the name),
// names outside the writer's protocol passed over; none when there is no inbox or it is a link
// (reported on stderr). nullopt when it cannot be listed (reported): what it holds stays pending.
std::optional<std::vector<std::filesystem::path>> inbox_message_files(const std::filesystem::path& inbox);

// Reads one message file; nothing when it vanished meanwhile, or when it cannot be read (a link
// among them), which is reported on stderr (the file stays for a later drain).
std::optional<InboxMessage> read_inbox_message(const std::filesystem::path& file);

}  // namespace zel
