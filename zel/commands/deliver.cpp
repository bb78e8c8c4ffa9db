// `zel deliver RECEIVER SENDER`: queues standard input as a message and sets `.has-messages`.
#include "zel/agents.h"
#include "zel/clock.h"
#include "zel/commands/subcommand.h"
#include "zel/drain_lock.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/inbox_move.h"
#include "zel/layout.h"
#include "zel/spool.h"
#include "zel/utf8.h"

namespace zel {

extern const Subcommand deliver_command;

namespace {

constexpr Parameter parameters[] = {{"RECEIVER", "receiver"}, {"SENDER", "sender"}};

// Files that reached the inbox before this message go into the spool ahead of it, so that the
// agent is shown both in the order they arrived. A hook-check draining now has moved them itself.
void move_earlier_inbox_files(const std::filesystem::path& perch) {
  if (const auto lock = try_drain_lock(perch)) move_inbox_into_spool(perch, open_inbox(perch));
}

ExitCode run(const std::vector<std::string>& arguments) {
  const auto input = read_standard_input(max_body_bytes);
  if (arguments.size() != 2) reject_usage(deliver_command);
  const std::string& receiver = arguments[0];
  const std::string& sender = arguments[1];
  check_agent_id(receiver, "receiver");
  check_agent_id(sender, "sender");
  if (input.truncated) {
    reject("the message body is larger than the limit of " + std::to_string(max_body_bytes) + " bytes");
  }
  if (!is_valid_utf8(input.bytes)) reject("the message body is not valid UTF-8 text");
  const auto perch = receiving_perch_of(state_directory(), receiver, "unknown receiver");
  move_earlier_inbox_files(perch);

  Spool spool(perch / spool_name);
  WriteTransaction transaction(spool);
  if (!fault_skips(FaultPoint::store_message)) spool.insert(sender, input.bytes, unix_seconds());
  // Set inside the transaction: a failure stores nothing, and a hook-check waiting for the lock
  // drains the message and clears the sentinel together.
  if (!fault_skips(FaultPoint::set_has_messages)) create_marker_file(perch / has_messages_sentinel);
  transaction.commit();
  return ExitCode::Ok;
}

}  // namespace

const Subcommand deliver_command{"deliver", parameters, Input::MessageBody, Access::Writes,
                                 "queue the message on stdin for RECEIVER", run, false};

}  // namespace zel
