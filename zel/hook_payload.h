// The JSON object the host hands a hook on standard input.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "zel/payload_json.h"

namespace zel {

struct HookPayload {
  std::optional<std::string> session_id;
  std::optional<std::string> hook_event_name;
  std::optional<std::string> source;           // SessionStart: why the session starts
  std::optional<std::string> transcript_path;  // where the host keeps the session's transcript
  // Present when a subagent of the session runs the hook: the host shows its context to that
  // subagent only.
  std::optional<std::string> agent_id;
  // Stop's mark of a turn that a Stop hook's context started.
  bool stop_hook_active = false;
};

// No payload is too large: only the members above are kept, whatever else it carries.
inline constexpr std::size_t unlimited_payload_bytes = std::numeric_limits<std::size_t>::max();

// A payload read to its end: the payload, or why it is refused.
struct ReadPayload {
  HookPayload payload;
  std::string refusal;  // empty when the payload is well-formed
  // The payload; rejects with the refusal when there is one.
  HookPayload take() const;
};

// Reads `source` to its end in bounded memory (read_top_level_members). Empty or all-white-space
// input gives an empty payload. Refuses input that is not a JSON object, is longer than
// `max_bytes`, or whose "session_id", "hook_event_name" or "agent_id" is present but neither a
// string nor null, or whose "stop_hook_active" is neither a boolean nor null.
ReadPayload read_hook_payload(ByteSource& source, std::size_t max_bytes);

// read_hook_payload over standard input.
ReadPayload read_standard_input_payload(std::size_t max_bytes);

// read_hook_payload over a text; rejects what it refuses.
HookPayload parse_hook_payload(std::string_view text);

// The session a hook runs for: the payload's "session_id", else ZEL_SESSION_ID; rejects when
// neither gives a non-empty id.
std::string hook_session_id(const HookPayload& payload);

// Reads the whole payload of the host's SessionStart or SessionEnd hook from standard input and
// gives its session (hook_session_id).
std::string session_from_standard_input();

// The whole payload of the host's SessionStart or SessionEnd hook, from standard input.
HookPayload lifecycle_payload_from_standard_input();

}  // namespace zel
