#include <chrono>

#include "zel/commands.h"
#include "zel/fault_injection.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/session_lookup.h"
#include "zel/spool.h"
#include "zel/utf8.h"

namespace zel {
namespace {

void check_agent_id(const char* role, const std::string& id) {
  if (const auto problem = agent_id_problem(id)) {
    reject(std::string("invalid ") + role + " id " + json_quoted(id) + ": " + *problem);
  }
}

// The perch registered under exactly `receiver`. A file system that ignores case or drops trailing
// dots and spaces (Windows) can open another agent's perch under a variant of its id; the info
// record names the id the agent registered, so only a byte-for-byte match counts.
std::filesystem::path registered_perch_of(const std::string& receiver) {
  const auto perch = perch_path(state_directory(), receiver);
  const auto unknown = "unknown receiver " + json_quoted(receiver) + ": ";
  if (!is_registered_perch(perch)) reject(unknown + "no agent is registered under it");
  const auto record = read_agent_record(perch);
  if (!record) reject(unknown + "its perch has no readable info record");
  if (record->zel_id != receiver) {
    reject(unknown + "the perch found is registered as " + json_quoted(record->zel_id));
  }
  return perch;
}

}  // namespace

ExitCode run_deliver(const std::vector<std::string>& arguments) {
  const auto input = read_standard_input(max_body_bytes);
  if (arguments.size() != 2) reject("usage: zel deliver RECEIVER SENDER  (the message body on standard input)");
  const std::string& receiver = arguments[0];
  const std::string& sender = arguments[1];
  check_agent_id("receiver", receiver);
  check_agent_id("sender", sender);
  if (input.truncated) {
    reject("the message body is larger than the limit of " + std::to_string(max_body_bytes) + " bytes");
  }
  if (!is_valid_utf8(input.bytes)) reject("the message body is not valid UTF-8 text");
  const auto perch = registered_perch_of(receiver);

  Spool spool(perch / spool_name);
  WriteTransaction transaction(spool);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (!fault_is("deliver-stores-nothing")) {
    spool.insert(sender, input.bytes, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  // Set inside the transaction: a failure stores nothing, and a hook-check waiting for the lock
  // drains the message and clears the sentinel together.
  if (!fault_is("deliver-skips-has-messages")) create_marker_file(perch / has_messages_sentinel);
  transaction.commit();
  return ExitCode::Ok;
}

}  // namespace zel
