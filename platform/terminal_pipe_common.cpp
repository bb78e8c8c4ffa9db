#include "platform/terminal_pipe.h"

namespace platform {

// Such emulators give their programs a pipe instead of a console; its name is the only sign.
bool names_pseudo_terminal_pipe(std::string_view pipe_name) {
  const bool emulator_prefix = pipe_name.starts_with("\\msys-") || pipe_name.starts_with("\\cygwin-");
  const bool pty_pipe = pipe_name.find("-pty") != std::string_view::npos;
  const bool master_end = pipe_name.ends_with("-from-master") || pipe_name.ends_with("-to-master");
  return emulator_prefix && pty_pipe && master_end;
}

}  // namespace platform
