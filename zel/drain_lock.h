// The drain lock: only one hook-check of an agent hands its messages to the host at a time.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/file_lock.h"

namespace zel {

// Waits for the agent's drain lock; nothing when another run holds it past our patience or the
// lock cannot be taken (both reported on standard error).
std::optional<platform::FileLock> wait_for_drain_lock(const std::filesystem::path& perch);

// The agent's drain lock if it is free now; nothing, quietly, when another run holds it or it
// cannot be taken.
std::optional<platform::FileLock> try_drain_lock(const std::filesystem::path& perch);

}  // namespace zel
