// What hook-check prints for the host: one JSON object carrying the messages, within the host's
// inline limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// The host injects a hook's additionalContext into the model's context only while the decoded
// value is at most 10,000 UTF-16 code units; a longer one is saved to a file and the model sees a
// preview of about 2,000, so a message in it is not seen. Measured on the host itself: 10,000
// units are inline and 10,001 are not, on every injecting event and for every kind of character,
// JSON escaping and the host's own label not counted. One run's additionalContext, as the host
// decodes it (wrapper, sender ids and entities included), fills that limit and no more; a message
// that does not fit one run arrives in parts.
inline constexpr std::size_t inline_budget_units = 10000;

struct OutgoingMessage {
  std::string from_id;
  std::string body;            // the whole body, or the text of this part
  std::int64_t part = 0;       // 1..part_count for a message printed in parts; 0 for a whole one
  std::int64_t part_count = 0;
  std::int64_t message_id = 0;  // printed with each part, so parts reached in any order go together
};

// Message text: escapes '&', '<' and '>', so that no text can close its element or the wrapper or
// open an element posing as another sender, and replaces each byte that is not part of
// well-formed UTF-8 by U+FFFD. Nothing else is escaped: each entity costs the budget its length.
std::string escape_text(std::string_view text);

// An attribute value between double quotes: escape_text, and '"' as well.
std::string escape_attribute(std::string_view text);

// The most units one character of message text takes once escaped ("&amp;").
inline constexpr std::size_t widest_escaped_text_units = 5;

// The UTF-16 units that the character at `at` of message text `text` (CharSpan from char_at)
// takes once escaped.
std::size_t printed_units(std::string_view text, std::size_t at, std::size_t span_bytes, bool valid);

// The units of the <zel_messages> wrapper around the elements.
std::size_t wrapper_units();

// The attributes after `from` of an element holding part K of N of message `message_id`:
// ` id="ID" part="K/N"`.
std::string part_attributes(std::int64_t message_id, std::int64_t part, std::int64_t part_count);

// The units of one <message> element without its body; `part_attributes` as above, or empty for a
// whole message.
std::size_t element_overhead_units(std::string_view from_id, std::string_view part_attributes);

// The messages inside a <zel_messages> wrapper, one <message from="..."> element each, with
// id="ID" part="K/N" for a part.
std::string messages_block(const std::vector<OutgoingMessage>& messages);

// One compact JSON object {"hookSpecificOutput":{"hookEventName":...,"additionalContext":...}}
// and a line feed.
std::string hook_output(const std::string& event_name, const std::vector<OutgoingMessage>& messages);

}  // namespace zel
