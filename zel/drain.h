// The drain: what hook-check does for an agent, handing its pending messages to the host within
// the inline budget and marking what was printed.
#pragma once

#include <filesystem>
#include <functional>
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
void drain_messages(const std::filesystem::path& perch, const std::string& event_name);

// Under the agent's drain lock, makes every message left unfinished in parts start again from
// part 1: a new session (or the same one after a compaction) holds none of the parts shown before.
// Problems are reported on standard error.
void restart_unfinished_messages(const std::filesystem::path& perch);

// Where a drain's hook output goes: true when it was written and flushed whole.
using HookOutputSink = std::function<bool(std::string_view bytes)>;

// drain_messages with its output handed to `print` instead of standard output.
void drain_messages(const std::filesystem::path& perch, const std::string& event_name, const HookOutputSink& print);

}  // namespace zel
