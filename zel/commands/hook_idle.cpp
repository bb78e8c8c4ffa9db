// `zel hook-idle`: marks the agent of the payload's session idle (`.idle-ready`); prints nothing,
// drains nothing.
#include "zel/commands/subcommand.h"
#include "zel/fault_injection.h"
#include "zel/file_ops.h"
#include "zel/hook_context.h"
#include "zel/hook_output.h"
#include "zel/layout.h"
#include "zel/spool.h"

namespace zel {
namespace {

// The inbox and the spool are left alone: messages that arrive while the agent is idle wait for a
// poll, and whatever hook-check already printed is marked and never printed again.
ExitCode run(const std::vector<std::string>& arguments) {
  const auto context = read_hook_context(arguments, "hook-idle");
  if (!context) return ExitCode::Ok;
  const auto& perch = context->perch;
  if (fault_is("idle-prints-line-feed")) write_standard_output("\n");
  if (fault_is("idle-reprints-messages")) {
    Spool spool(perch / spool_name);
    std::vector<OutgoingMessage> messages;
    spool.for_each_pending(0, [&](SpoolRow&& row) {
      auto body = spool.body(row.id);
      messages.push_back(OutgoingMessage{row.from_id, body->read(0, body->size())});
      return true;
    });
    write_standard_output(hook_output("Stop", messages));
  }
  fault_touch_inbox(perch / inbox_directory_name);
  if (!fault_is("idle-skips-idle-ready")) create_marker_file(perch / idle_ready_sentinel);
  return ExitCode::Ok;
}

}  // namespace

const Subcommand hook_idle_command{"hook-idle", "", "mark the agent idle (hook payload on stdin)", run, true};

}  // namespace zel
