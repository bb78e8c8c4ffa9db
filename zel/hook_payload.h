// The JSON object the host hands a hook on standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel {

struct HookPayload {
  std::optional<std::string> session_id;
  std::optional<std::string> hook_event_name;
};

// Parses the payload; empty or all-white-space input gives an empty payload. Rejects input that is
// not a JSON object, or whose "session_id" or "hook_event_name" is present but not a string.
HookPayload parse_hook_payload(std::string_view text);

// The session a hook runs for: the payload's "session_id", else ZEL_SESSION_ID; rejects when
// neither gives a non-empty id.
std::string hook_session_id(const HookPayload& payload);

// Reads the whole payload of the host's SessionStart or SessionEnd hook from standard input and
// gives its session (hook_session_id); rejects a payload over max_payload_bytes.
std::string session_from_standard_input();

}  // namespace zel
