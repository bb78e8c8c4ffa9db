// The drain: what hook-check does for an agent, handing its pending messages to the host within
// the inline budget and marking what was printed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

// What a SessionStart payload says of the model's new context.
struct SessionStart {
  std::optional<std::string> source;           // why the session starts
  std::optional<std::string> transcript_path;  // the host's record of what entered the model's input
};

// True for the events whose hookSpecificOutput.additionalContext the host injects into the
// session's agent's context; any other event's run cannot deliver.
bool event_injects(std::string_view event);

// (1) Under the agent's drain lock, moves the inbox into the spool (setting aside files too large
// to be messages) and reads what is pending up to the inline budget, holding no spool lock, and
// leaves the spool's rows out when the spool takes no write now (they could not be marked); (2)
// writes and flushes the hook output, still holding no spool lock, so a slow host holds up no
// sender; (3) marks the printed rows (delivered, or the parts printed so far) in one short write
// transaction. Only one run of an agent drains at a time, so nothing is printed twice; a run that
// dies before (3) leaves what it printed pending and the lock free, so nothing is lost. Problems
// are reported on standard error; raises ToolError only when the output cannot be written. Gives
// whether anything was printed.
// A SessionStart's run (`start` given) begins the session first (begin_session), under the same lock;
// a run given the payload's transcript takes up a compaction's carried-over parts once the host has
// written its boundary.
bool drain_messages(const std::filesystem::path& perch, const std::string& event_name,
                    const std::optional<SessionStart>& start = std::nullopt,
                    const std::optional<std::string>& transcript_path = std::nullopt);

// Whether a session starting for `source` (SessionStart's) has a model that holds none of what the
// agent was shown before, so that a message left unfinished in parts must start again from part 1.
// Measured on the host (release 2.1.358): on `resume` (also --continue) and `fork` the transcript,
// every earlier hook context included, is replayed to the model; on `startup` and `clear` the
// context is empty, on `compact` a summary replaced it. An unknown or missing source restarts:
// a part shown twice is better than a message never whole.
bool session_start_restarts_parts(const std::optional<std::string>& source);

// Under the agent's drain lock, readies the agent's messages for a session's new context: where
// the source restarts parts (session_start_restarts_parts) every message left unfinished in parts
// starts again from part 1, and after a compaction whose record the transcript holds, every
// message the host handed only to its summariser is pending again (reopen_after_compaction).
// Problems are reported on standard error.
void begin_session(const std::filesystem::path& perch, const SessionStart& start);

}  // namespace zel
