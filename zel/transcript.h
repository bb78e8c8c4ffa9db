// What the host's transcript (`transcript_path`, one JSON object a line) says of its last
// compaction, and the messages zel printed that it names. Measured on the host, release 2.1.358:
// - every hook context that entered the model's input is a line
//   {"type":"attachment","uuid":U,"attachment":{"type":"hook_additional_context","content":[TEXT...]}}
//   written before the request that carried it, and a context the host dropped (a PreToolUse of a
//   call the user cancelled or refused) is not written at all;
// - every request of the session's own model is a line {"type":"api-request",...}; the summary
//   request of a compaction is not;
// - a compaction in the middle of a turn after its first request summarises everything before it,
//   so the contexts written after the model's last request reached only the summariser; after a
//   later request it summarises up to that request and carries the last tool round, with its hook
//   contexts, into the new context, and only its boundary says so (read_carried_over); one at the
//   start of a turn carries the user's prompt and the contexts written after it (its
//   UserPromptSubmit context) into the new context;
// - SessionStart's hooks (source "compact") run before the host writes the compaction's boundary
//   ({"type":"system","subtype":"compact_boundary",...}): the transcript then ends with what was
//   written since the model's last request, or since an earlier boundary with no request after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

struct CompactionRecord {
  std::string boundary_uuid;  // names the compaction: the request or boundary the window starts after
  // Hook contexts written after the last model request before the boundary and not carried over:
  // only the summariser read them.
  std::vector<std::string> unseen_contexts;
  // Hook contexts carried into the context that goes on.
  std::vector<std::string> kept_contexts;
};

// The compaction the host is making as SessionStart (source "compact") runs, as the transcript
// shows it then. Reads the transcript to its end, a line at a time, parsing only the lines that
// may be one of the records above. Throws ToolError when it cannot be read.
CompactionRecord read_last_compaction(const std::filesystem::path& transcript);

// What the last compaction boundary written says the host carried over: the boundary lists the
// messages it kept (compactMetadata.preservedMessages.uuids), and of the hook contexts written
// since the model's last request before it, those are in the context that goes on. The host
// writes the boundary only after SessionStart's hooks ran, so this is read by a later hook.
struct CarriedOver {
  std::string compaction;             // the same name read_last_compaction gave it
  std::vector<std::string> contexts;  // the carried hook contexts, in order
};

// The last boundary of the transcript, nullopt when it holds none. Throws ToolError when it cannot
// be read.
std::optional<CarriedOver> read_carried_over(const std::filesystem::path& transcript);

// One <message> element of a block zel printed, decoded.
struct PrintedElement {
  std::string from_id;
  std::string body;
  std::int64_t message_id = 0;  // with a part: the spool row the part belongs to
  std::int64_t part = 0;        // 0: the message whole
  std::int64_t part_count = 0;
};

// The elements of every <zel_messages> block in `context`, as zel writes them (hook_output.h);
// anything else in the text is passed over.
std::vector<PrintedElement> printed_elements(std::string_view context);

}  // namespace zel
