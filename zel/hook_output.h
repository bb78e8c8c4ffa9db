// What hook-check prints for the host: one JSON object carrying the messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zel {

struct OutgoingMessage {
  std::string from_id;
  std::string body;
};

// Escapes '&', '<', '>' and '"' so that message text cannot close or forge the wrapper's markup.
std::string escape_markup(std::string_view text);

// The messages inside a <zel_messages> wrapper, one <message from="..."> element each.
std::string messages_block(const std::vector<OutgoingMessage>& messages);

// One compact JSON object {"hookSpecificOutput":{"hookEventName":...,"additionalContext":...}}
// and a line feed; invalid UTF-8 in the messages is replaced by U+FFFD.
std::string hook_output(const std::string& event_name, const std::vector<OutgoingMessage>& messages);

}  // namespace zel
