#include <windows.h>

#include "platform/termination.h"

#include <cstdlib>

namespace platform {
namespace {

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      detail::run_termination_cleanups();
      // Not handled: the next handler, the system's, ends the process as the event asks.
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void watch_termination_signals() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void end_abruptly() { std::abort(); }

}  // namespace platform
