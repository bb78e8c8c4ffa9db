// A Stop hook's context makes the host's model take another turn, but only so many times in a row:
// the count of those continuations, kept in the agent's perch, since no payload carries it.
#pragma once

#include <filesystem>

namespace zel {

// Measured on the host's release 2.1.358: after this many continuations in a row it ends the
// session, and the context of the Stop that would have been the next one never reaches the model.
inline constexpr int max_stop_continuations = 8;

// Counts this Stop in the agent's chain and gives whether its context still reaches the model. A
// Stop the host marks as a continuation (`stop_hook_active`) is the next of the chain, whichever
// hook's context caused it, and whatever tool calls the continuation made; any other Stop starts a
// turn of its own and a new chain. A count that cannot be read or kept gives false (and is
// reported): a message kept for the next turn waits, one printed past the limit would be lost.
bool stop_context_reaches_the_model(const std::filesystem::path& perch, bool continued);

}  // namespace zel
