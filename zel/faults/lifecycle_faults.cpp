// zel_faulty's faults around a whole subcommand: input left unread, a hang, an exit status of 3,
// death by a signal, floods on both streams.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/termination.h"
#include "zel/fault_points.h"
#include "zel/faults/fault_switch.h"

namespace zel {
namespace {

// Writes `total` bytes of `fill` to `stream` in chunks.
void flood(std::FILE* stream, char fill, std::size_t total) {
  const std::string chunk(64 * 1024, fill);
  for (std::size_t written = 0; written < total; written += chunk.size()) {
    std::fwrite(chunk.data(), 1, chunk.size(), stream);
  }
  std::fflush(stream);
}

}  // namespace

// "<subcommand>-skips-input" ends the process at once, leaving standard input unread;
// "<subcommand>-hangs" sleeps first, a tool that does not come back.
// "unregister-holds-<step>" stops unregister there for good, for a test to cut it at that step.
void fault_point(FaultPoint point, std::string_view subject) {
  if (point == FaultPoint::unregister_step && fault_is("unregister-holds-" + std::string(subject))) {
    std::this_thread::sleep_for(fault_hang_time);
  }
  if (point != FaultPoint::subcommand_started) return;
  if (fault_is(subject, "skips-input")) std::_Exit(0);
  if (fault_is(subject, "hangs")) std::this_thread::sleep_for(fault_hang_time);
}

// "<subcommand>-exits-3" reports on stderr and gives 3; "<subcommand>-killed" ends the process by
// a signal; "<subcommand>-floods-output" writes line feeds to stdout and 'e' bytes to stderr,
// several MB each, then gives the status.
int fault_exit_status(std::string_view subcommand, int status) {
  if (fault_is(subcommand, "exits-3")) {
    std::fputs("zel: injected failure\n", stderr);
    return 3;
  }
  if (fault_is(subcommand, "killed")) platform::end_abruptly();
  if (fault_is(subcommand, "floods-output")) {
    flood(stdout, '\n', fault_flood_bytes);
    flood(stderr, 'e', fault_flood_bytes);
  }
  return status;
}

}  // namespace zel
