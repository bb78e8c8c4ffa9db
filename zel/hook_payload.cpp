#include "zel/hook_payload.h"

#include <nlohmann/json.hpp>

#include "platform/console.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/tool_error.h"

namespace zel {
namespace {

// The one JSON type of the tool: each further type or input kind adds its own parser code, and a
// run pays for every code page it touches.
using Json = nlohmann::ordered_json;

std::optional<std::string> optional_string(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) reject(std::string("malformed hook payload: \"") + key + "\" is not a string");
  return found->get<std::string>();
}

}  // namespace

HookPayload parse_hook_payload(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  const auto payload = Json::parse(text, nullptr, false);
  if (payload.is_discarded()) reject("malformed hook payload: not valid JSON");
  if (!payload.is_object()) reject("malformed hook payload: not a JSON object");
  return HookPayload{optional_string(payload, "session_id"), optional_string(payload, "hook_event_name")};
}

std::string hook_session_id(const HookPayload& payload) {
  if (payload.session_id && !payload.session_id->empty()) return *payload.session_id;
  if (auto variable = platform::environment_variable("ZEL_SESSION_ID"); variable && !variable->empty()) {
    return *variable;
  }
  reject("no session id: the hook payload has no \"session_id\" and ZEL_SESSION_ID is unset");
}

std::string session_from_standard_input() {
  const auto input = read_standard_input(max_payload_bytes);
  if (input.truncated) reject("the hook payload is larger than " + std::to_string(max_payload_bytes) + " bytes");
  return hook_session_id(parse_hook_payload(input.bytes));
}

}  // namespace zel
