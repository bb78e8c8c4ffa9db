#include "zel/hook_output.h"

#include <nlohmann/json.hpp>

#include "zel/fault_injection.h"

namespace zel {

std::string escape_markup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string messages_block(const std::vector<OutgoingMessage>& messages) {
  const std::string wrapper = fault_is("check-omits-wrapper") ? "messages" : "zel_messages";
  std::string block = "<" + wrapper + ">\n";
  for (const auto& message : messages) {
    const std::string body = fault_is("check-omits-body") ? "" : escape_markup(message.body);
    block += "<message from=\"" + escape_markup(message.from_id) + "\">" + body + "</message>\n";
  }
  block += "</" + wrapper + ">";
  return block;
}

std::string hook_output(const std::string& event_name, const std::vector<OutgoingMessage>& messages) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["hookEventName"] = event_name;
  inner["additionalContext"] = messages_block(messages);
  nlohmann::ordered_json output = nlohmann::ordered_json::object();
  output[fault_is("check-omits-hook-specific-output") ? "hookOutput" : "hookSpecificOutput"] = std::move(inner);
  return output.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace zel
