// What reaches the tool from outside: the hook payload on standard input, and deliver's receiver,
// sender and body. The first input byte picks the surface; the rest is its input. Refusals must be
// the tool's own ToolError; accepted agent ids must be one path component; the UTF-8 check must agree
// with the runner's repair; diagnostics and hook output must be one-line JSON.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runner/escaping.h"
#include "zel/hook_output.h"
#include "zel/hook_payload.h"
#include "zel/layout.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace {

// Accepting the payload is as good an outcome as refusing it. An exception other than ToolError is
// not caught here and ends the run as a crash.
void check_payload(std::string_view input) {
  try {
    const zel::HookPayload payload = zel::parse_hook_payload(input);
    if (payload.session_id) {
      // An empty session id is exempt, so hook_session_id may answer it with another value.
      fuzz::require(zel::hook_session_id(payload) == *payload.session_id || payload.session_id->empty(),
                    "the payload's session id wins", input);
    }
  } catch (const zel::ToolError& error) {
    fuzz::require(error.code() == zel::ExitCode::Rejected, "a bad payload is refused", input);
  }
}

// The id is what gets judged; the whole input is passed along only for the failure report.
void check_agent_id(std::string_view input, const std::string& id) {
  if (!zel::is_safe_agent_id(id)) {
    try {
      (void)zel::perch_path("/state", id);
      // Reached only when perch_path returned normally. This aborts rather than throws, so the
      // catch below cannot swallow it.
      fuzz::property_failed("an unsafe id has no perch", input);
    } catch (const zel::ToolError& error) {
      fuzz::require(error.code() == zel::ExitCode::Rejected, "an unsafe id is refused", input);
    }
    return;
  }
  const std::filesystem::path perch = zel::perch_path("/state", id);
  // An id such as "a/b" would put the parent one level deeper and fail here.
  fuzz::require(perch.parent_path() == zel::perches_directory("/state"), "a safe id is one component", input);
  fuzz::require(perch.filename() != "." && perch.filename() != "..", "a safe id is no dot entry", input);
  fuzz::require(!id.starts_with('.'), "a safe id cannot be one of the tool's own dot names", input);
  fuzz::require(zel::registering_name(id, std::numeric_limits<std::uint32_t>::max()).size() <= zel::max_file_name_units,
                "a safe id's perch can be built under its temporary name", input);
}

// Missing pieces count as empty, and the body keeps any further NULs: "a", NUL, "b", NUL, "c",
// NUL, "d" gives receiver "a", sender "b" and a three-byte body.
void check_deliver(std::string_view input) {
  const auto pieces = fuzz::split_at_nul(input, 3);
  const std::string& receiver = pieces[0];
  const std::string sender = pieces.size() > 1 ? pieces[1] : "";
  const std::string body = pieces.size() > 2 ? pieces[2] : "";
  check_agent_id(input, receiver);
  check_agent_id(input, sender);

  const bool valid = zel::is_valid_utf8(body);
  fuzz::require(valid == (runner::to_valid_utf8(body) == body), "UTF-8 check agrees with the repair", input);
  const auto quoted = nlohmann::json::parse(zel::json_quoted(body), nullptr, false);
  // With exceptions off, a failed parse yields a discarded value, which is no string, so bad
  // quoting fails this property even for an invalid body.
  fuzz::require(quoted.is_string(), "a diagnostic quote is a JSON string", input);
  fuzz::require(zel::json_quoted(body).find('\n') == std::string::npos, "a diagnostic quote is one line", input);
  if (valid) fuzz::require(quoted.get<std::string>() == body, "a valid body quotes exactly", input);

  const std::string output = zel::hook_output("PostToolUse", {{sender, body}, {receiver, body}});
  // The first newline must also be the last byte. Empty output passes too, since both sides are
  // then npos, but fails the object check below.
  fuzz::require(output.find('\n') == output.size() - 1, "hook output is one line", input);
  const auto parsed = nlohmann::json::parse(output, nullptr, false);
  fuzz::require(parsed.is_object(), "hook output is a JSON object", input);
  const std::string context = parsed["hookSpecificOutput"]["additionalContext"].get<std::string>();
  fuzz::require(context.rfind("<zel_messages>\n", 0) == 0, "messages open the wrapper", input);
  // The closing tag is 15 bytes long, so its first occurrence must be the very end; one left
  // unescaped in a body would be found earlier.
  fuzz::require(context.find("</zel_messages>") == context.size() - 15, "only the end closes the wrapper", input);
  if (valid && zel::is_valid_utf8(sender)) {
    const std::string expected = "<message from=\"" + zel::escape_attribute(sender) + "\">" + zel::escape_text(body);
    fuzz::require(context.find(expected) != std::string::npos, "the body arrives whole", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is nothing to choose by, and size - 1 would wrap around.
  if (size == 0) return 0;
  const auto input = fuzz::as_text(data + 1, size - 1);
  // Only the lowest bit counts: 1 and 3 go to deliver, 0 and 2 to the payload.
  if (data[0] & 1) {
    check_deliver(input);
  } else {
    check_payload(input);
  }
  return 0;
}
