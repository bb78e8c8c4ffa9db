#include <chrono>
#include <cstdint>

#include "zel/commands.h"
#include "zel/fault_injection.h"
#include "zel/file_ops.h"
#include "zel/hook_context.h"
#include "zel/hook_output.h"
#include "zel/hook_payload.h"
#include "zel/inbox.h"
#include "zel/layout.h"
#include "zel/spool.h"

namespace zel {
namespace {

// Used when the payload does not say which event runs the hook: the event after each tool call.
constexpr const char* default_event_name = "PostToolUse";

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void remove_after_delivery(const std::filesystem::path& file, const char* consequence) {
  try {
    remove_file_if_present(file);
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; " + consequence);
  }
}

// Everything happens inside one spool write transaction, which also keeps a concurrent hook-check
// of the same agent out: rows are marked and files listed before the output is written, and the
// marks are committed only after the output was flushed, so a failed write loses nothing and no
// message is printed twice. `.has-messages` goes before the commit: a deliver waiting for the lock
// sets it again after we are done, so a wake-up is never lost.
void drain_messages(const std::filesystem::path& perch, const std::string& event_name) {
  Spool spool(perch / spool_name);
  WriteTransaction transaction(spool);

  std::vector<OutgoingMessage> outgoing;
  const std::int64_t now = unix_seconds();
  for (auto& row : spool.pending_rows()) {
    const bool expired = has_expired(row, now);
    if (!fault_is("check-leaves-row-pending")) {
      spool.set_state(row.id, expired ? DeliveryState::Expired : DeliveryState::Delivered);
    }
    if (fault_is("check-requeues-copy")) spool.insert(row.from_id, row.body, row.created_at);
    if (!expired) outgoing.push_back(OutgoingMessage{std::move(row.from_id), std::move(row.body)});
  }
  const auto inbox = read_inbox(perch / inbox_directory_name);
  for (const auto& message : inbox) outgoing.push_back(OutgoingMessage{message.from_id, message.body});

  if (outgoing.empty() && !fault_stray_output().empty()) write_standard_output(fault_stray_output());
  if (!outgoing.empty() && !write_standard_output(hook_output(event_name, outgoing))) {
    fail("cannot write the hook output; every message stays pending");
  }
  for (const auto& message : inbox) {
    remove_after_delivery(message.file, "it will be delivered again");
  }
  if (!fault_is("check-leaves-has-messages")) {
    remove_after_delivery(perch / has_messages_sentinel, "the agent will be woken once more for nothing");
  }
  try {
    transaction.commit();
  } catch (const ToolError&) {
    // The rows stay pending and will be printed again; make sure they are noticed.
    try {
      create_marker_file(perch / has_messages_sentinel);
    } catch (const ToolError& error) {
      report(error.what());
    }
    throw;
  }
}

}  // namespace

ExitCode run_hook_check(const std::vector<std::string>& arguments) {
  const auto [payload, perch] = read_hook_context(arguments, "hook-check");

  // The agent is busy again.
  if (!fault_is("check-keeps-idle-ready")) remove_file_if_present(perch / idle_ready_sentinel);
  if (fault_is("check-creates-idle-ready")) create_marker_file(perch / idle_ready_sentinel);
  drain_messages(perch, payload.hook_event_name.value_or(default_event_name));
  return ExitCode::Ok;
}

}  // namespace zel
