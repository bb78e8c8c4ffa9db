// The hook-chain suite: seven cases that drive the tool's hook-check, hook-idle and deliver
// subcommands against throw-away sandbox homes, registered in TEST_TABLE for the runner.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runner/suite.h"
#include "tests/hook_chain_bound_tool.h"
#include "tests/hook_chain_checks.h"
#include "tests/hook_chain_fixtures.h"
#include "tests/hook_chain_spool.h"
#include "tests/hook_chain_text.h"
#include "tests/hook_chain_tool.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// Fixed when this copy of the suite is linked; another copy points at another tool.
const std::string_view& zel_bin = hook_chain::bound_zel_bin;

// The search is an exact byte match, and an empty part is found in any text, so a check on it
// would pass whatever the tool printed; callers pass non-empty literals.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Covers the quiet path: an agent is registered but nothing is put in its spool or inbox, so the
// session lookup has an agent to find and nothing to print.
void hook_check_no_messages_returns_empty() {
  SandboxHome home = setup_home(zel_bin);
  register_agent(home.path(), "empty-agent", "test-session-empty-001");
  // The defaulted source location is taken at this call, so the note and a failure carry this
  // line; moving the call into a shared helper would make them carry the helper's line instead.
  HookOutput output = noted_hook_check(zel_bin, home.path(), "test-session-empty-001");
  check_eq("exit_code", output.exit_code, 0, "hook-check should always exit 0");
  // Trimming first means that output of just a line feed still counts as empty here, whereas the
  // hook-idle case further down accepts no bytes at all.
  check("stdout_empty", trim_white_space(output.stdout_text).empty(), "hook-check with no messages should produce empty stdout, got: " + output_excerpt(output.stdout_text));
}

// Puts the message straight into the spool database instead of running deliver, so a failure here
// points at hook-check's draining; the whole route is left to the full-chain case.
void hook_check_drains_pending_message() {
  SandboxHome home = setup_home(zel_bin);
  const fs::path perch = register_agent(home.path(), "msg-agent", "test-session-msg-002");
  const fs::path spool = perch / "spool.db";
  {
    SpoolConnection seeding = open_spool(spool);
    seed_spool_message(seeding);
  }  // closed before the tool runs
  // Set by hand because no deliver run has done it. It also gives the later cleared check its
  // meaning: without this file, that check would pass even if hook-check never removed anything.
  write_file(perch / ".has-messages", "");
  HookOutput output = noted_hook_check(zel_bin, home.path(), "test-session-msg-002");
  check_eq("exit_code", output.exit_code, 0, "hook-check should always exit 0");
  check("hook_specific_output", contains(output.stdout_text, "hookSpecificOutput"), "hook-check should output hookSpecificOutput JSON, got: " + output_excerpt(output.stdout_text));
  check("body", contains(output.stdout_text, "Hello from integration test"), "hook-check should include message body in output, got: " + output_excerpt(output.stdout_text));
  check("wrapper", contains(output.stdout_text, "zel_messages"), "hook-check should wrap messages in zel_messages XML, got: " + output_excerpt(output.stdout_text));
  check("has_messages_cleared", !path_exists(perch / ".has-messages"), ".has-messages sentinel should be cleared after hook-check drain");
  // Opened only once the tool has returned, so the counts show what it left in the database. Being
  // declared after the sandbox, this connection is also destroyed before it.
  SpoolConnection counting = open_spool(spool);
  // The two counts work together: one delivered row shows that the message was kept and marked, so
  // deleting it would fail here, and zero pending rows shows that nothing is left to be shown a
  // second time.
  check_eq("marked_delivered", count_rows(counting, count_delivered_sql), 1, "spool message should be marked delivered after hook-check");
  check_eq("none_pending", count_rows(counting, count_pending_sql), 0, "no pending messages should remain after hook-check");
}

void hook_check_clears_idle_ready() {
  SandboxHome home = setup_home(zel_bin);
  const fs::path perch = register_agent(home.path(), "idle-agent", "test-session-idle-003");
  write_file(perch / ".idle-ready", "");
  // Confirms the starting state, since the check after the run looks for absence and would pass
  // without testing anything if the marker had never been written.
  check_that("idle_ready_seeded", path_exists(perch / ".idle-ready"), R"(perch.join(".idle-ready").exists())");
  HookOutput output = noted_hook_check(zel_bin, home.path(), "test-session-idle-003");
  check_eq("exit_code", output.exit_code, 0);
  check("idle_ready_cleared", !path_exists(perch / ".idle-ready"), ".idle-ready should be cleared by hook-check (agent is busy)");
}

// Shows that the lookup itself fills the cache: the file is checked as absent after registration
// and as present after one hook-check, so registering the agent cannot be what created it.
void session_cache_populated_on_lookup() {
  SandboxHome home = setup_home(zel_bin);
  register_agent(home.path(), "cache-agent", "test-session-cache-006");
  const fs::path cache = home.path() / ".qim" / "zelery" / ".session-cache";
  check("cache_absent_before", !path_exists(cache), "session cache should not pre-exist");
  HookOutput output = noted_hook_check(zel_bin, home.path(), "test-session-cache-006");
  check_eq("exit_code", output.exit_code, 0);
  check("cache_written", path_exists(cache), "session cache should be populated after hook-check lookup");
  // Read only after the existence check, so a missing cache is reported under that check's name.
  // The two searches then need both the session id and the agent name, as either alone would not
  // show a mapping.
  const std::string cache_text = read_text_file(cache);
  check("cache_has_session", contains(cache_text, "test-session-cache-006"), "session cache should contain the session_id, got: " + output_excerpt(cache_text));
  check("cache_has_agent", contains(cache_text, "cache-agent"), "session cache should map session_id to zel_id, got: " + output_excerpt(cache_text));
}

// The counterpart of the clearing case: the marker must be absent first, so that its presence
// afterwards can be put down to hook-idle.
void hook_idle_sets_idle_ready() {
  SandboxHome home = setup_home(zel_bin);
  const fs::path perch = register_agent(home.path(), "idle-set-agent", "test-session-idle-004");
  check_that("idle_ready_absent_before", !path_exists(perch / ".idle-ready"), R"(!perch.join(".idle-ready").exists())");
  HookOutput output = noted_hook_idle(zel_bin, home.path(), "test-session-idle-004");
  check_eq("exit_code", output.exit_code, 0, "hook-idle should always exit 0");
  check("idle_ready_set", path_exists(perch / ".idle-ready"), ".idle-ready should be set by hook-idle");
}

// The message goes into the inbox directory as a file, not into the spool, and must still be there
// after hook-idle has run and set its marker.
void hook_idle_leaves_messages_for_poll() {
  SandboxHome home = setup_home(zel_bin);
  const fs::path perch = register_agent(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
  // The name is the current time in nanoseconds followed by a fixed suffix, so a reading of
  // 1700000000000000000 gives "1700000000000000000-99999.msg".
  const std::string message_name = std::to_string(nanoseconds_since_epoch()) + "-99999.msg";
  write_file(perch / "inbox" / message_name, "__REPLY_TO__:late-sender\nLate message for idle drain");
  HookOutput output = noted_hook_idle(zel_bin, home.path(), "test-session-idle-drain-005");
  check_eq("exit_code", output.exit_code, 0);
  check("stdout_empty", output.stdout_text.empty(), "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: " + output_excerpt(output.stdout_text));
  const std::size_t inbox_messages = count_inbox_messages(perch / "inbox");
  // The expected value is spelled as std::size_t so that both sides of the templated comparison
  // have the same type; a plain 1 would compare signed with unsigned.
  check_eq("inbox_kept", inbox_messages, std::size_t{1}, "inbox message should remain for poll to deliver");
  check("idle_ready_set", path_exists(perch / ".idle-ready"), ".idle-ready should be set after hook-idle completes");
}

// Runs the three subcommands in turn on one sandbox, each relying on what the last one left:
// deliver sets the message marker, hook-check prints the message and clears the marker, and
// hook-idle must then stay silent about it. Reordering the runs would invalidate the checks
// between them.
void full_hook_chain_deliver_check_idle() {
  SandboxHome home = setup_home(zel_bin);
  const fs::path perch = register_agent(home.path(), "chain-agent", "test-session-chain-007");
  platform::ChildOutput delivery;
  {
    platform::Command deliver = zel_command(zel_bin, home.path());
    // Appended after whatever zel_command has already placed in the argument list, so the
    // subcommand, the receiving agent and the sender come last, in that order.
    deliver.args.insert(deliver.args.end(), {"deliver", "chain-agent", "test-sender"});
    delivery = noted_deliver(deliver, "Chain test message\n");
  }
  // The exit code is optional; when there is none, -1 stands in, so the comparison with 0 fails
  // with the captured stderr in its message.
  const std::int32_t deliver_exit_code = delivery.exit_code.value_or(-1);
  check_eq("deliver_exit_code", deliver_exit_code, 0, "deliver should exit 0, stderr: " + output_excerpt(delivery.stderr_bytes));
  check("has_messages_set", path_exists(perch / ".has-messages"), ".has-messages should be set after deliver");
  HookOutput check_output = noted_hook_check(zel_bin, home.path(), "test-session-chain-007");
  check_eq("check_exit_code", check_output.exit_code, 0);
  check("message_shown", contains(check_output.stdout_text, "Chain test message"), "hook-check should output the delivered message, got: " + output_excerpt(check_output.stdout_text));
  check_that("has_messages_cleared", !path_exists(perch / ".has-messages"), R"(!perch.join(".has-messages").exists())");
  // Also sets up the last check of this case: with the marker absent here, only the hook-idle run
  // that follows can account for it.
  check_that("idle_ready_absent", !path_exists(perch / ".idle-ready"), R"(!perch.join(".idle-ready").exists())");
  HookOutput idle_output = noted_hook_idle(zel_bin, home.path(), "test-session-chain-007");
  check_eq("idle_exit_code", idle_output.exit_code, 0);
  check("not_reprinted", !contains(idle_output.stdout_text, "Chain test message"), "hook-idle should NOT re-output already drained messages");
  check("idle_ready_set", path_exists(perch / ".idle-ready"), ".idle-ready should be set after hook-idle");
}

// Case shims: a body that returns has passed; a failure unwinds through the shim to the runner.
runner::TestResult run_full_hook_chain_deliver_check_idle() { full_hook_chain_deliver_check_idle(); return std::nullopt; }
runner::TestResult run_hook_check_clears_idle_ready() { hook_check_clears_idle_ready(); return std::nullopt; }
runner::TestResult run_hook_check_drains_pending_message() { hook_check_drains_pending_message(); return std::nullopt; }
runner::TestResult run_hook_check_no_messages_returns_empty() { hook_check_no_messages_returns_empty(); return std::nullopt; }
runner::TestResult run_hook_idle_leaves_messages_for_poll() { hook_idle_leaves_messages_for_poll(); return std::nullopt; }
runner::TestResult run_hook_idle_sets_idle_ready() { hook_idle_sets_idle_ready(); return std::nullopt; }
runner::TestResult run_session_cache_populated_on_lookup() { session_cache_populated_on_lookup(); return std::nullopt; }

// The table's source positions are fixed data, reported as they stand (one backslash in the path).
constexpr std::string_view source_path = "tests\\hook_chain.cpp";

// Fills in the shared source path, so the table entries differ only in name, span and shim. Being
// constexpr, it lets each descriptor be built at compile time.
constexpr runner::TestDescriptor integration_case(std::string_view name, unsigned start_line, unsigned start_col,
                                                  unsigned end_line, unsigned end_col, runner::StaticTestFn shim) {
  return runner::integration_test(name, source_path, start_line, start_col, end_line, end_col, shim);
}

// The columns span the name exactly: 38 - 4 = 34, the length of this name, and the same holds for
// the other six entries. Each descriptor is a named object because the table stores its address,
// not a copy.
constexpr runner::TestDescriptor full_hook_chain_deliver_check_idle_case =
    integration_case("full_hook_chain_deliver_check_idle", 379, 4, 379, 38, run_full_hook_chain_deliver_check_idle);
constexpr runner::TestDescriptor hook_check_clears_idle_ready_case =
    integration_case("hook_check_clears_idle_ready", 252, 4, 252, 32, run_hook_check_clears_idle_ready);
constexpr runner::TestDescriptor hook_check_drains_pending_message_case =
    integration_case("hook_check_drains_pending_message", 184, 4, 184, 37, run_hook_check_drains_pending_message);
constexpr runner::TestDescriptor hook_check_no_messages_returns_empty_case =
    integration_case("hook_check_no_messages_returns_empty", 166, 4, 166, 40, run_hook_check_no_messages_returns_empty);
constexpr runner::TestDescriptor hook_idle_leaves_messages_for_poll_case =
    integration_case("hook_idle_leaves_messages_for_poll", 291, 4, 291, 38, run_hook_idle_leaves_messages_for_poll);
constexpr runner::TestDescriptor hook_idle_sets_idle_ready_case =
    integration_case("hook_idle_sets_idle_ready", 272, 4, 272, 29, run_hook_idle_sets_idle_ready);
// A further case needs a body, a shim, a descriptor like this one and a table entry at its sorted
// place, with the array size raised to match; a size larger than the list would leave null
// pointers at the end.
constexpr runner::TestDescriptor session_cache_populated_on_lookup_case =
    integration_case("session_cache_populated_on_lookup", 341, 4, 341, 37, run_session_cache_populated_on_lookup);

}  // namespace

// In ascending byte order of name: the order in which the runner announces and starts the cases.
constexpr std::array<const runner::TestDescriptor*, 7> TEST_TABLE{
    &full_hook_chain_deliver_check_idle_case, &hook_check_clears_idle_ready_case,
    &hook_check_drains_pending_message_case,  &hook_check_no_messages_returns_empty_case,
    &hook_idle_leaves_messages_for_poll_case, &hook_idle_sets_idle_ready_case,
    &session_cache_populated_on_lookup_case,
};

}  // namespace hook_chain

// Reaching the end of main yields status 0, so any other exit status has to be set from within
// run_static_tests.
int main() { runner::run_static_tests(hook_chain::TEST_TABLE); }
