#include "zel/hook_output.h"

#include <nlohmann/json.hpp>

#include "zel/fault_points.h"
#include "zel/utf8.h"

namespace zel {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Which markup a text is written into: element text, or an attribute value between double quotes.
enum class MarkupContext { text, attribute };

// The entity that stands for a character the markup needs escaped; empty for any other character.
// Text needs '&', '<' and '>' (it can then neither close nor open an element); an attribute value
// also its delimiter '"'. The escaping and the count of what it prints both read it, so they
// cannot disagree.
std::string_view entity_for(char c, MarkupContext context) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return context == MarkupContext::attribute ? "&quot;" : "";
    default: return {};
  }
}

// Walks the text one char_at span at a time, so multi-byte characters are copied whole and only
// single bytes are looked up as entities: a<b becomes a&lt;b. The reserve is just a starting size,
// since entities make the result longer.
std::string escape_markup(std::string_view text, MarkupContext context) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const CharSpan span = char_at(text, at);
    if (!span.valid) {
      escaped += replacement_character;
    } else if (span.bytes > 1) {
      escaped += text.substr(at, span.bytes);
    } else if (const auto entity = entity_for(text[at], context); !entity.empty()) {
      escaped += entity;
    } else {
      escaped += text[at];
    }
    // The loop ends only because a span covers at least one byte, invalid ones included.
    at += span.bytes;
  }
  return escaped;
}

constexpr std::string_view wrapper_name = "zel_messages";

std::string element_opening(std::string_view escaped_from_id, std::string_view part_attributes) {
  return "<message from=\"" + std::string(escaped_from_id) + "\"" + std::string(part_attributes) + ">";
}

constexpr std::string_view element_closing = "</message>\n";

}  // namespace

std::string escape_text(std::string_view text) {
  return fault_text(FaultPoint::escaped_text, escape_markup(text, MarkupContext::text), text);
}

std::string escape_attribute(std::string_view text) { return escape_markup(text, MarkupContext::attribute); }

// Validity comes first because an invalid span prints as one U+FFFD whatever its length. Two- and
// three-byte UTF-8 characters take one unit, and an ampersand takes 5.
std::size_t printed_units(std::string_view text, std::size_t at, std::size_t span_bytes, bool valid) {
  if (!valid) return 1;               // U+FFFD
  if (span_bytes == 4) return 2;      // a surrogate pair
  if (span_bytes > 1) return 1;
  const auto entity = entity_for(text[at], MarkupContext::text);
  return entity.empty() ? 1 : entity.size();
}

std::size_t wrapper_units() {
  const std::string name(wrapper_name);
  return utf16_units("<" + name + ">\n</" + name + ">");
}

std::string part_attributes(std::int64_t message_id, std::int64_t part, std::int64_t part_count) {
  return " id=\"" + std::to_string(message_id) + "\" part=\"" + std::to_string(part) + "/" + std::to_string(part_count) +
         "\"";
}

std::size_t element_overhead_units(std::string_view from_id, std::string_view part_attributes) {
  return utf16_units(element_opening(escape_attribute(from_id), part_attributes)) + element_closing.size();
}

std::string messages_block(const std::vector<OutgoingMessage>& messages) {
  // The faults of the markup act here, as it is written, never on what the budget counts.
  const std::string wrapper = fault_text(FaultPoint::wrapper_name, std::string(wrapper_name));
  std::string block = "<" + wrapper + ">\n";
  for (const auto& message : messages) {
    const std::string attributes =
        message.part > 0
            ? fault_text(FaultPoint::part_attributes, part_attributes(message.message_id, message.part, message.part_count))
            : std::string();
    block += element_opening(fault_text(FaultPoint::escaped_sender, escape_attribute(message.from_id), message.from_id),
                             attributes);
    block += fault_text(FaultPoint::element_body, escape_text(message.body));
    block += element_closing;
  }
  block += "</" + wrapper + ">";
  return block;
}

std::string hook_output(const std::string& event_name, const std::vector<OutgoingMessage>& messages) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["hookEventName"] = fault_text(FaultPoint::hook_event_name, event_name);
  inner["additionalContext"] = messages_block(messages);
  nlohmann::ordered_json output = nlohmann::ordered_json::object();
  output[fault_text(FaultPoint::hook_output_key, "hookSpecificOutput")] = std::move(inner);
  // Compact form, with non-ASCII text left as UTF-8. The replace handler matters for the event
  // name, which is not escaped beforehand: ill-formed bytes in it would otherwise make dump throw.
  const std::string line = output.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return fault_text(FaultPoint::hook_output_line, line);
}

}  // namespace zel
