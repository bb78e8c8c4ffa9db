/*
 * Turns a hook's JSON input into a HookPayload, or into the reason it is refused. Bytes flow from
 * a ByteSource through read_top_level_members, which gives the kept members back by position, and
 * payload_from then checks the kind of each. A refusal is carried as text in ReadPayload and
 * raised only by take, so a caller can read to the end and make its own checks first. A session id
 * missing from the payload is looked up in the environment.
 */
#include "zel/hook_payload.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "zel/tool_error.h"

namespace zel {
namespace {

// The members kept, in the order read_top_level_members gives them back.
constexpr std::array<std::string_view, 6> kept_names = {"session_id", "hook_event_name", "source",
                                                        "transcript_path", "agent_id", "stop_hook_active"};

// Holds no state of its own: the end and error flags belong to the C library's stdin, so a second
// instance sees the end the first one found.
class StandardInput final : public ByteSource {
 public:
  std::size_t read(char* buffer, std::size_t size) override {
    // The read that found the end is not asked again: another would only cost a system call.
    if (std::feof(stdin)) return 0;
    const std::size_t count = std::fread(buffer, 1, size, stdin);
    // Bytes that arrive before an error are still handed on; the error flag stays set, so a later
    // read that gets nothing raises it.
    if (count == 0 && std::ferror(stdin)) fail(std::string("cannot read standard input: ") + std::strerror(errno));
    return count;
  }
};

// Null counts as absent, while "session_id": 7 is rejected.
std::optional<std::string> string_member(const KeptMember& member, std::string_view name) {
  switch (member.kind) {
    case KeptMember::Kind::string: return member.text;
    case KeptMember::Kind::boolean:
    case KeptMember::Kind::other: reject("malformed hook payload: \"" + std::string(name) + "\" is not a string");
    default: return std::nullopt;
  }
}

// A member only some events carry and nothing depends on for safety: anything but a string counts
// as absent, so an odd value never costs the agent its messages.
std::optional<std::string> optional_string_member(const KeptMember& member) {
  if (member.kind == KeptMember::Kind::string) return member.text;
  return std::nullopt;
}

bool boolean_member(const KeptMember& member, std::string_view name) {
  if (member.kind == KeptMember::Kind::boolean) return member.flag;
  if (member.kind == KeptMember::Kind::absent || member.kind == KeptMember::Kind::null) return false;
  reject("malformed hook payload: \"" + std::string(name) + "\" is not a boolean");
}

HookPayload payload_from(const TopLevelMembers& read) {
  if (!read.problem.empty()) reject("malformed hook payload: " + read.problem);
  // Tested before the object check, which would otherwise refuse empty input.
  if (read.shape == TopLevelMembers::Shape::empty) return {};
  if (read.shape != TopLevelMembers::Shape::object) reject("malformed hook payload: not a JSON object");
  // Positions tie this to kept_names and to the field order of HookPayload; reorder all three
  // together.
  return HookPayload{string_member(read.members[0], kept_names[0]), string_member(read.members[1], kept_names[1]),
                     optional_string_member(read.members[2]), optional_string_member(read.members[3]),
                     string_member(read.members[4], kept_names[4]), boolean_member(read.members[5], kept_names[5])};
}

}  // namespace

HookPayload ReadPayload::take() const {
  if (!refusal.empty()) reject(refusal);
  return payload;
}

ReadPayload read_hook_payload(ByteSource& source, std::size_t max_bytes) {
  // Kept outside the try: an exception raised while reading reaches the caller, and only
  // payload_from's rejections become a refusal.
  const TopLevelMembers read = read_top_level_members(source, kept_names, max_bytes);
  try {
    return ReadPayload{payload_from(read), {}};
  } catch (const ToolError& error) {
    return ReadPayload{{}, error.what()};
  }
}

ReadPayload read_standard_input_payload(std::size_t max_bytes) {
  StandardInput input;
  return read_hook_payload(input, max_bytes);
}

HookPayload parse_hook_payload(std::string_view text) {
  TextSource source(text);
  return read_hook_payload(source, unlimited_payload_bytes).take();
}

// An empty id counts as none, so "session_id": "" falls through to the variable.
std::string hook_session_id(const HookPayload& payload) {
  if (payload.session_id && !payload.session_id->empty()) return *payload.session_id;
  if (auto variable = platform::environment_variable("ZEL_SESSION_ID"); variable && !variable->empty()) {
    return *variable;
  }
  reject("no session id: the hook payload has no \"session_id\" and ZEL_SESSION_ID is unset");
}

HookPayload lifecycle_payload_from_standard_input() {
  return read_standard_input_payload(unlimited_payload_bytes).take();
}

std::string session_from_standard_input() { return hook_session_id(lifecycle_payload_from_standard_input()); }

}  // namespace zel
