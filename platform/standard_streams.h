// The standard streams of a short-lived tool: descriptors its caller left closed, and binary input.
#pragma once

namespace platform {

// Puts the null device on each of standard input, output and error that the caller left closed,
// so that no file opened later takes its number (a lock file opened as descriptor 1 would receive
// the tool's output). True when standard output was closed: nothing written there reaches anyone.
bool null_device_on_closed_standard_streams();

// Puts standard input in binary mode where the platform has a text mode (Windows).
void use_binary_standard_input();

}  // namespace platform
