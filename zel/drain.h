// The drain: what hook-check does for an agent, handing its pending messages to the host within
// the inline budget and marking what was printed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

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
// are reported on standard error; raises ToolError only when the output cannot be written.
// A SessionStart whose source restarts parts (session_start_restarts_parts) restarts them first,
// under the same lock.
void drain_messages(const std::filesystem::path& perch, const std::string& event_name,
                    const std::optional<std::string>& source = std::nullopt);

// Whether a session starting for `source` (SessionStart's) has a model that holds none of what the
// agent was shown before, so that a message left unfinished in parts must start again from part 1.
// Measured on the host (release 2.1.358): on `resume` (also --continue) and `fork` the transcript,
// every earlier hook context included, is replayed to the model; on `startup` and `clear` the
// context is empty, on `compact` a summary replaced it. An unknown or missing source restarts:
// a part shown twice is better than a message never whole.
bool session_start_restarts_parts(const std::optional<std::string>& source);

// Under the agent's drain lock, makes every message left unfinished in parts start again from
// part 1: a new session (or the same one after a compaction) holds none of the parts shown before.
// Problems are reported on standard error.
void restart_unfinished_messages(const std::filesystem::path& perch);

// Where a drain's hook output goes: true when it was written and flushed whole.
using HookOutputSink = std::function<bool(std::string_view bytes)>;

// drain_messages with its output handed to `print` instead of standard output.
void drain_messages(const std::filesystem::path& perch, const std::string& event_name, const HookOutputSink& print,
                    const std::optional<std::string>& source = std::nullopt);

}  // namespace zel
