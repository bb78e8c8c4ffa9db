// How long a run of the tool may wait, in all, for locks that other runs hold.
#pragma once

#include <chrono>

namespace zel {

// Every wait of a run for a lock another run holds (the registration lock, an agent's drain lock,
// the spool's write lock) ends by this long after the run started, counted together: the host
// ends a hook at its time limit (600 s on most events, 30 s on UserPromptSubmit) and drops what it
// printed, while a run that gives up leaves every message pending for the next one. Holders keep
// these locks for milliseconds; a wait this long means a holder is stopped or the machine stalls.
inline constexpr std::chrono::milliseconds run_lock_wait_bound{10000};

// `unregister` runs on SessionEnd, whose hooks the host ends after 1.5 s (measured on its release
// 2.1.358), start and exit included: under wine on a busy machine a run that waited 1 s for the
// registration lock ended 1.53 to 1.67 s after it was started, so it waits half that.
inline constexpr std::chrono::milliseconds session_end_lock_wait_bound{500};

// The moment by which a wait that begins now must end, so that the run's waits end within `bound`
// of the run's start (now + bound where the system does not say when the run started).
std::chrono::steady_clock::time_point lock_wait_deadline(std::chrono::milliseconds bound);

}  // namespace zel
