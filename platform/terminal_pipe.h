// Recognising the pipe that an MSYS or Cygwin terminal emulator uses as its pseudo-terminal.
#pragma once

#include <string_view>

namespace platform {

// True for names like "\msys-<id>-pty<n>-to-master" or "\cygwin-<id>-pty<n>-from-master".
bool names_pseudo_terminal_pipe(std::string_view pipe_name);

}  // namespace platform
