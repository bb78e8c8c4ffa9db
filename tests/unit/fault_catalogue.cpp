/*
 * Holds a table of deliberately broken tool behaviours, each row tying one fault name to the test
 * that must notice it and to the text that test then reports. Small builder functions give each
 * kind of proof its own row shape, and four row functions list the data. The lists are joined
 * once, on first use, into a single constant vector that the lookups and the Markdown renderer
 * share. Row order is therefore also table order. A row may leave its description of the fault
 * empty, and the renderer then borrows it from another row with the same fault and the same kind
 * of proof.
 */
#include "tests/unit/fault_catalogue.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

#include "tests/hook_chain_text.h"
#include "tests/hook_chain_tool.h"
#include "zel/faults/fault_switch.h"

namespace fault_catalogue {
namespace {

// Builds a row for a chain case that must fail at the named check. `failure` holds the complete
// text, unlike the rows that record only how a text starts, so any change to the wording or
// spacing of that message has to be repeated here. Leave `does` empty when another hook-chain row
// of the same fault already describes it.
Entry fails(std::string fault, std::string case_name, std::string check, std::string failure, std::string does = "") {
  // The values are matched to the fields by position, so the order here has to follow the
  // declaration of `Entry`. The POSIX-only flag and the note are left out and keep their defaults.
  return {std::move(fault),   Proof::hook_chain, std::move(case_name), std::move(check), 101,
          std::move(failure), std::move(does)};
}

// Builds a row for a fault that this case does not notice. Status 0 marks it: both `caught_by` and
// `with_text` test for 0 and so never render the empty check and failure. Such a row records how
// far a check reaches, as with a lone line feed that one idle case rejects and the other lets
// through.
Entry passes(std::string fault, std::string case_name, std::string does = "") {
  return {std::move(fault), Proof::hook_chain, std::move(case_name), "", 0, "", std::move(does)};
}

// `failure_start` is a prefix, since what follows it quotes output that can vary. The renderer
// puts an ellipsis after it to say so. `note` adds in words what the prefix cannot pin down, and
// appears in brackets behind that ellipsis.
Entry contract(std::string fault, std::string case_name, std::string failure_start, std::string does = "",
               std::string note = "") {
  // The check stays empty because these rows name only a case, and `caught_by` prints no check for
  // them. The explicit `false` is the POSIX-only flag, needed here only because the note comes
  // after it in the field order.
  return {std::move(fault),
          Proof::host_contract,
          std::move(case_name),
          "",
          101,
          std::move(failure_start),
          std::move(does),
          false,
          std::move(note)};
}

// For this kind of row the failure field carries a prose outcome, not a quoted message.
// `with_text` returns it untouched, so it may use Markdown, but a pipe or a line feed in it would
// break the table row.
Entry tool_test(std::string fault, std::string test_name, std::string outcome, std::string does) {
  return {std::move(fault), Proof::tool_test, std::move(test_name), "", 101, std::move(outcome), std::move(does)};
}

// Wraps a finished row, so it can be put around any builder without adding a parameter to each.
// The row is taken by value, which leaves the caller's copy unchanged.
Entry posix_only(Entry entry) {
  entry.posix_only = true;
  return entry;
}

// The failure of an exit code check "<message>" (empty: none) that met `left`.
std::string exit_code_failure(std::string_view message, int left) {
  // The colon and message are added only when there is a message, because an assertion without one
  // ends right after "failed". With an empty message and `left` 3 the result is "assertion `left
  // == right` failed", then "  left: 3" and " right: 0" on lines of their own.
  std::string text = "assertion `left == right` failed";
  if (!message.empty()) text += ": " + std::string(message);
  // The text ends without a line feed, and " right" has one leading space where "  left" has two,
  // so that the colons line up. The right side is fixed at 0 because the checks described here
  // expect a successful exit.
  return text + "\n  left: " + std::to_string(left) + "\n right: 0";
}

// The general form for checks that compare counts: `left` is what the test found and `right` what
// it expected. Copying an inbox file gives 2 and 1, deleting it gives 0 and 1. The message is
// required here, since the colon is written unconditionally.
std::string count_failure(std::string_view message, int left, int right) {
  return "assertion `left == right` failed: " + std::string(message) + "\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}

// The failure of a tool run whose streams each carried `zel::fault_flood_bytes`: line feeds on
// standard output, "e" on standard error.
std::string flood_failure(std::string_view subcommand) {
  // The size is taken from the constant that the fault itself is built with, so the expected text
  // follows when the flood is made larger or smaller. One number serves both streams, which carry
  // the same amount.
  const std::string size = std::to_string(zel::fault_flood_bytes);
  // Rebuilds the shortened form of a flooded stream: its first bytes, a count of what was dropped,
  // and its last bytes. As a stream consists of one repeated byte, head and tail are the same
  // string. The lambda captures nothing because the sizes it uses are namespace constants.
  auto excerpt = [](char fill) {
    // The parentheses matter: they ask for `excerpt_side_bytes` copies of `fill`. Braces would
    // prefer the initializer-list constructor and try to make a string of two characters.
    const std::string side(hook_chain::excerpt_side_bytes, fill);
    // Both sides are subtracted from the total, so the flood must be larger than twice the side
    // length for the count to make sense. With a stream of 1000 bytes and sides of 100, for
    // example, it would read "[... 800 bytes left out ...]".
    return side + "[... " + std::to_string(zel::fault_flood_bytes - 2 * hook_chain::excerpt_side_bytes) +
           " bytes left out ...]" + side;
  };
  // The line feeds of the standard output excerpt go in raw, so this string spans very many lines.
  // They become visible `\n` pairs only when `table_text` renders the row.
  return std::string(subcommand) + " printed " + size + " bytes to its standard output and " + size +
         " to its standard error, past the " + std::to_string(hook_chain::kept_output_bytes) +
         " bytes the suite keeps of a stream; its standard output: \"" + excerpt('\n') + "\"; its standard error: \"" +
         excerpt('e') + "\"";
}

// These case names are shared by several rows, and naming them once keeps the rows in agreement.
// They are plain strings as far as the compiler is concerned, so renaming a case in the suite also
// needs an edit here.
constexpr const char* no_messages = "hook_check_no_messages_returns_empty";
constexpr const char* drains = "hook_check_drains_pending_message";
constexpr const char* clears_idle_ready = "hook_check_clears_idle_ready";
constexpr const char* session_cache = "session_cache_populated_on_lookup";
constexpr const char* idle_sets = "hook_idle_sets_idle_ready";
constexpr const char* idle_leaves = "hook_idle_leaves_messages_for_poll";
constexpr const char* chain = "full_hook_chain_deliver_check_idle";

// Shared by the faults that exit with 3 in `deliver`, `hook-check` and `hook-idle`. Only the first
// hook-chain row of each fault passes it; the later ones leave the description empty and get it
// through `does_of`.
constexpr const char* exits_3 = "does its work, writes `zel: injected failure` to stderr, exits 3";
// Used only on rows wrapped in `posix_only`, as SIGKILL has no counterpart that would produce the
// same report on Windows.
constexpr const char* killed = "does its work, then dies by SIGKILL";
// The size is written out by hand here, while `flood_failure` computes its numbers from
// `zel::fault_flood_bytes`. Whoever changes that constant has to change this wording too.
constexpr const char* floods = "writes 4 MiB of line feeds to stdout and 4 MiB to stderr";

// One fault can appear under several cases, and each row then names the check that stops that
// particular case. `hook-check-exits-3`, for instance, is met by five cases, with a message in two
// of them and a bare assertion in three. Every fault here has its description on at least one row,
// which lets the others leave theirs out. A new fault needs the same, or its table cell stays
// blank.
std::vector<Entry> hook_chain_rows() {
  // The texts quote output untrimmed, even where the check itself ignores white space: "got:
  // stray text" has one space from the message and one from the tool. In the invalid UTF-8 row, C0
  // and 80 become one U+FFFD each, while the cut-off sequence F0 9F 98 becomes a single one, hence
  // two and then one. Different faults may share a text: a deleted row and an unmarked row both
  // leave 0 delivered rows where 1 is expected.
  return {
      // hook-check: output when nothing is pending
      fails("check-prints-text-when-empty", no_messages, "stdout_empty",
            "hook-check with no messages should produce empty stdout, got:  stray text\n",
            "prints ` stray text` and a line feed when nothing is pending"),
      passes("check-prints-line-feed-when-empty", no_messages, "prints a lone line feed then (white space is trimmed)"),
      fails("check-prints-invalid-utf8", no_messages, "stdout_empty",
            "hook-check with no messages should produce empty stdout, got: bad \xEF\xBF\xBD\xEF\xBF\xBD and "
            "\xEF\xBF\xBD end",
            "prints `bad C0 80 and F0 9F 98 end` then (shown with U+FFFD in place of the bytes)"),
      // hook-check: draining the spool
      fails("check-omits-hook-specific-output", drains, "hook_specific_output",
            R"(hook-check should output hookSpecificOutput JSON, got: {"hookOutput":{"hookEventName":"PostToolUse",)"
            R"("additionalContext":"<zel_messages>\n<message from=\"friend\">Hello from integration test</message>)"
            R"(\n</zel_messages>"}})"
            "\n",
            "names the key `hookOutput`"),
      fails(
          "check-omits-body", drains, "body",
          R"(hook-check should include message body in output, got: {"hookSpecificOutput":{"hookEventName":)"
          R"("PostToolUse","additionalContext":"<zel_messages>\n<message from=\"friend\"></message>\n</zel_messages>"}})"
          "\n",
          "prints empty `<message>` elements"),
      fails("check-omits-wrapper", drains, "wrapper",
            R"(hook-check should wrap messages in zel_messages XML, got: {"hookSpecificOutput":{"hookEventName":)"
            R"("PostToolUse","additionalContext":"<messages>\n<message from=\"friend\">Hello from integration test)"
            R"(</message>\n</messages>"}})"
            "\n",
            "wraps in `<messages>`"),
      fails("check-leaves-has-messages", drains, "has_messages_cleared",
            ".has-messages sentinel should be cleared after hook-check drain", "does not remove `.has-messages`"),
      fails("check-deletes-row", drains, "marked_delivered",
            count_failure("spool message should be marked delivered after hook-check", 0, 1),
            "deletes the row instead of marking it"),
      fails("check-leaves-row-pending", drains, "marked_delivered",
            count_failure("spool message should be marked delivered after hook-check", 0, 1),
            "prints the row but does not mark it"),
      fails("check-requeues-copy", drains, "none_pending",
            count_failure("no pending messages should remain after hook-check", 1, 0),
            "marks the row and queues a pending copy"),
      // hook-check: sentinels
      fails("check-keeps-idle-ready", clears_idle_ready, "idle_ready_cleared",
            ".idle-ready should be cleared by hook-check (agent is busy)", "does not remove `.idle-ready`"),
      fails("check-leaves-has-messages", chain, "has_messages_cleared",
            "assertion failed: !perch.join(\".has-messages\").exists()"),
      fails("check-creates-idle-ready", chain, "idle_ready_absent",
            "assertion failed: !perch.join(\".idle-ready\").exists()", "creates `.idle-ready`"),
      // hook-check: the session cache
      fails("cache-without-agent", session_cache, "cache_has_agent",
            R"(session cache should map session_id to zel_id, got: {"test-session-cache-006":null})",
            "caches `{\"<session>\":null}`"),
      fails("cache-without-session", session_cache, "cache_has_session",
            R"(session cache should contain the session_id, got: ["cache-agent"])", "caches `[\"<agent>\"]`"),
      fails("cache-at-other-path", session_cache, "cache_written",
            "session cache should be populated after hook-check lookup", "writes `.qim/.session-cache`"),
      // hook-idle
      fails("idle-prints-line-feed", idle_leaves, "stdout_empty",
            "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n",
            "`hook-idle` prints a lone line feed"),
      passes("idle-prints-line-feed", idle_sets),
      fails("idle-skips-idle-ready", idle_sets, "idle_ready_set", ".idle-ready should be set by hook-idle",
            "`hook-idle` does not create `.idle-ready`"),
      fails("idle-skips-idle-ready", idle_leaves, "idle_ready_set",
            ".idle-ready should be set after hook-idle completes"),
      fails("idle-skips-idle-ready", chain, "idle_ready_set", ".idle-ready should be set after hook-idle"),
      fails("idle-renames-message", idle_leaves, "inbox_kept",
            count_failure("inbox message should remain for poll to deliver", 0, 1),
            "renames the `.msg` file to `.msg.seen`"),
      fails("idle-deletes-message", idle_leaves, "inbox_kept",
            count_failure("inbox message should remain for poll to deliver", 0, 1), "deletes the `.msg` file"),
      fails("idle-copies-message", idle_leaves, "inbox_kept",
            count_failure("inbox message should remain for poll to deliver", 2, 1),
            "copies the `.msg` file to a second one"),
      fails("idle-reprints-messages", chain, "not_reprinted", "hook-idle should NOT re-output already drained messages",
            "`hook-idle` prints the spool's delivered rows again"),
      // deliver
      fails("deliver-exits-3", chain, "deliver_exit_code",
            exit_code_failure("deliver should exit 0, stderr: zel: injected failure\n", 3), exits_3),
      fails("deliver-skips-has-messages", chain, "has_messages_set", ".has-messages should be set after deliver",
            "`deliver` does not create `.has-messages`"),
      fails("deliver-stores-nothing", chain, "message_shown", "hook-check should output the delivered message, got: ",
            "`deliver` creates `.has-messages` and exits 0 but stores no row"),
      // exit code 3 after the work is done
      fails("hook-check-exits-3", no_messages, "exit_code", exit_code_failure("hook-check should always exit 0", 3),
            exits_3),
      fails("hook-check-exits-3", drains, "exit_code", exit_code_failure("hook-check should always exit 0", 3)),
      fails("hook-check-exits-3", clears_idle_ready, "exit_code", exit_code_failure("", 3)),
      fails("hook-check-exits-3", session_cache, "exit_code", exit_code_failure("", 3)),
      fails("hook-check-exits-3", chain, "check_exit_code", exit_code_failure("", 3)),
      fails("hook-idle-exits-3", idle_sets, "exit_code", exit_code_failure("hook-idle should always exit 0", 3),
            exits_3),
      fails("hook-idle-exits-3", idle_leaves, "exit_code", exit_code_failure("", 3)),
      fails("hook-idle-exits-3", chain, "idle_exit_code", exit_code_failure("", 3)),
      // death by a signal: no exit code, read as -1 (Windows statuses always carry a code)
      posix_only(fails("hook-check-killed", no_messages, "exit_code",
                       exit_code_failure("hook-check should always exit 0", -1), killed)),
      posix_only(fails("hook-idle-killed", idle_sets, "exit_code",
                       exit_code_failure("hook-idle should always exit 0", -1), killed)),
      posix_only(fails("deliver-killed", chain, "deliver_exit_code",
                       exit_code_failure("deliver should exit 0, stderr: ", -1), killed)),
      // several MB on both streams, past the bytes the suite keeps of each: read to the end (a run
      // that drained one stream only would stall the tool forever), counted, and shown cut down
      fails("hook-check-floods-output", no_messages, "run hook-check", flood_failure("hook-check"), floods),
      fails("deliver-floods-output", chain, "run deliver", flood_failure("deliver"), floods),
      fails("hook-idle-floods-output", idle_leaves, "run hook-idle", flood_failure("hook-idle"), floods),
  };
}

// Faults whose outcome is not one text: proven by the tool's own tests and the tests of the suite's
// runs, not by a case run alone.
std::vector<Entry> tool_test_rows() {
  // One test covers the four faults that stop `unregister`, so its name and outcome are kept in
  // variables and repeated on four rows.
  const std::string unregister_cut = "ZelUnregister.CutBySigtermAtAnyStepLeavesAConsistentPerch";
  // The outcome depends on the order of the four rows below: locked, found, marked, `ready`
  // removed. A cut after the marker is written still counts as registered; only the removal of
  // `ready` ends the perch. Adding a step or moving a row means rewording "the first three" and
  // "the last".
  const std::string unregister_outcome =
      "cut by SIGTERM, the perch is registered (the first three steps) or ended (the last), and the next session "
      "gets what was sent meanwhile once";
  const std::string skips_input_outcome =
      "the case's own checks or the unexpected-error text at the tool run, never a hang or a crash (see below)";
  // The hanging faults do not prove themselves alone. Another fault, `deliver-exits-3`, supplies
  // the failure that triggers `--fail-fast`, while the sleeping tool keeps other cases unfinished
  // at that moment.
  const std::string hangs_outcome =
      "with `deliver-exits-3`, a `--fail-fast` run abandons the waiting cases and leaves the temporary directory "
      "as found";
  const std::string skips_input_test = "ToolThatSkipsItsInput.EndsOnTheCaseChecksOrWithTheUnexpectedErrorText";
  const std::string hangs_test = "SuiteInHostFailFast.AFailingRunLeavesTheTemporaryDirectoryAsFound";
  // Each row gives its own description, even where two share the wording, because `does_of`
  // borrows only between rows of the same fault and these fault names are all different.
  return {
      tool_test("check-final-commit-fails", "ZelDrain.AFailedFinalCommitSaysTheMessagesComeAgainAndTheyDo",
                "the run says the messages will be shown again; the next run shows them",
                "fails its final commit as a full disk would"),
      tool_test("check-spool-refuses-writes", "ZelDrain.ASpoolThatRefusesWritesPrintsNothingFromItUntilItTakesThem",
                "nothing of the spool is printed; the next run, with the spool writable, shows it once",
                "finds the spool refusing writes, as a read-only one does, both before its output and at its final "
                "commit"),
      tool_test("unregister-holds-locked", unregister_cut, unregister_outcome,
                "stops `unregister` for good once the lock is taken, for a test to cut it there"),
      tool_test("unregister-holds-found", unregister_cut, unregister_outcome,
                "stops `unregister` for good once the agent is found"),
      tool_test("unregister-holds-marked", unregister_cut, unregister_outcome,
                "stops `unregister` for good once the `unregistered` marker is written"),
      tool_test("unregister-holds-ready-removed", unregister_cut, unregister_outcome,
                "stops `unregister` for good once `ready` is removed"),
      tool_test("hook-check-skips-input", skips_input_test, skips_input_outcome,
                "exits 0 at once without reading standard input"),
      tool_test("deliver-skips-input", skips_input_test, skips_input_outcome,
                "exits 0 at once without reading standard input"),
      tool_test("hook-check-hangs", hangs_test, hangs_outcome, "sleeps 30 s before doing anything"),
      tool_test("hook-idle-hangs", hangs_test, hangs_outcome, "sleeps 30 s before doing anything"),
  };
}

// Each row proves one check of the host contract: the fault breaks exactly the host's rule (or the
// README's) that the check holds a zel to. The failure text is how the report's text begins; the
// rest quotes the tool's output.
std::vector<Entry> host_contract_rows() {
  // A prefix should reach as far as the text is stable. "got: " alone fits any bad output, whereas
  // "got: " with a line feed fits only an empty line, which tells a refused PostToolBatch from a
  // doubled object in the same case. Some faults also occur among the hook-chain rows but are
  // described again here, since descriptions are not borrowed across kinds of proof. The budget
  // rows rest on a limit of 10000 units and a minimum of 4000: charging three bytes for a one-unit
  // character leaves at most 10000 / 3 = 3333 characters, below the minimum.
  return {
      contract("check-fixed-event-name", "every_output_is_one_object_within_the_host_limit",
               "hookSpecificOutput.hookEventName should echo the payload's event PreToolUse, got: ",
               "names every output's event `PostToolUse`"),
      contract("check-prints-two-objects", "every_output_is_one_object_within_the_host_limit",
               "hook output should be one JSON object, got: ", "prints its JSON object twice"),
      contract("check-over-budget", "every_output_is_one_object_within_the_host_limit",
               "additionalContext should stay within the host's inline limit of 10000 UTF-16 units, got ",
               "budgets 32,000 units a run"),
      contract("check-refuses-post-tool-batch", "every_output_is_one_object_within_the_host_limit",
               "hook output should be one JSON object, got: \n",
               "takes PostToolBatch for an event the host does not inject, and keeps every message there"),
      contract("check-one-message-per-run", "backlog_reaches_the_model_once_and_whole",
               "a backlog that fits one run: hook-check still prints after ", "prints one message a run"),
      contract("check-requeues-copy", "backlog_reaches_the_model_once_and_whole",
               "a backlog that fits one run: hook-check still prints after ", "marks a row and queues a pending copy"),
      contract(
          "check-skips-part", "backlog_reaches_the_model_once_and_whole",
          "messages of 10 B to 30 KB from the spool and the inbox: every part should arrive once and belong to one "
          "message, none missing: from alpha, message 3: part ",
          "records one part more than it printed", "a part whose count disagrees with the parts before it"),
      contract("check-interleaves-parts", "backlog_reaches_the_model_once_and_whole",
               "two messages in parts from one sender: every part should arrive once and belong to one message, none "
               "missing: from delta: part 1/",
               "reads messages not yet begun before those in parts, so the next message in parts starts while the one "
               "before it is unfinished, and prints parts without the message's `id` (parts that name their message "
               "may interleave: a reader puts them together by `id`)",
               "part 1 of the second message while the first waits for its part 2"),
      contract("check-leaves-text-unescaped", "backlog_reaches_the_model_once_and_whole",
               "a backlog that fits one run: the model should read each message from its own sender, but read one from "
               "\"boss\", who sent none",
               "prints message text without escaping it"),
      contract("check-budget-below-minimum", "backlog_reaches_the_model_once_and_whole",
               "messages of 10 B to 30 KB from the spool and the inbox: the backlog should drain in at most ",
               "budgets 2,000 units a run, half the minimum the contract allows"),
      // Cut a byte at a time, parts end inside characters; whether a row's few cuts do depends on
      // where they fall (with each part naming its message, the 30 KB row's do first).
      contract("check-cuts-inside-character", "backlog_reaches_the_model_once_and_whole",
               "messages of 10 B to 30 KB from the spool and the inbox: every message should reach the model exactly "
               "once and whole",
               "cuts parts a byte at a time, inside characters"),
      contract("check-ignores-event-rule", "non_injecting_event_prints_nothing_and_keeps_messages",
               "Notification: the host shows the session's agent no additionalContext from this event, so nothing "
               "should be printed, got: {",
               "delivers on every event"),
      contract("check-injects-unknown-event", "non_injecting_event_prints_nothing_and_keeps_messages",
               "SomeFutureEvent: the host shows the session's agent no additionalContext from this event, so nothing "
               "should be printed, got: {",
               "delivers on events it does not know"),
      contract("check-drops-on-refused-event", "non_injecting_event_prints_nothing_and_keeps_messages",
               "hook output should be one JSON object, got: \n", "drains on a refused event and throws the output away",
               "the next run shows nothing"),
      contract("check-refuses-lone-surrogate", "payloads_the_host_sends_deliver",
               "a lone high surrogate in the tool's output: the pending message should be shown, got nothing; stderr: ",
               "refuses a payload holding an escaped lone surrogate"),
      contract("check-refuses-payload-over-1mib", "payloads_the_host_sends_deliver",
               "8 MiB of tool input: the pending message should be shown, got nothing; stderr: ",
               "refuses a payload over 1 MiB"),
      contract("check-small-payload-limit", "realistic_post_tool_use_payload_is_handled",
               "hook output should be one JSON object, got: \n", "refuses a payload over 64 KiB"),
      contract(
          "register-skips-ready", "register_and_unregister_resolve_a_session",
          "assertion `left == right` failed: deliver should queue the message, stderr: zel: deliver: unknown receiver",
          "`register` writes no `ready`"),
      contract("unregister-keeps-ready", "register_and_unregister_resolve_a_session",
               "an unregistered session should no longer resolve, got: {", "`unregister` leaves `ready`"),
      contract("register-needs-state-directory", "register_and_unregister_resolve_a_session",
               "assertion `left == right` failed: register should succeed on a fresh account, making the missing state "
               "directory, stderr: zel: register: the state directory ",
               "`register` refuses a missing state directory instead of making it"),
      contract(
          "deliver-refuses-ended-agent", "register_and_unregister_resolve_a_session",
          "assertion `left == right` failed: deliver to an agent whose session ended should queue the message for its "
          "next session, stderr: zel: deliver: unknown receiver",
          "`deliver` refuses an agent whose session ended"),
      contract("check-knows-inbox-files-by-name", "reused_inbox_name_is_a_new_message",
               "another text under the same name: send 2 should be shown, got nothing; stderr: ",
               "takes an inbox file for an earlier one of the same name"),
      contract("check-parts-without-id", "parallel_hooks_reassemble_every_message",
               "three messages in parts from one sender, small ones between: parts of two messages from one "
               "sender reach "
               "the model in any order, so every part should name its message (id), but part ",
               "prints parts without the `id` of their message",
               "the part first in the order the hooks finished"),
      contract(
          "check-skips-part", "parallel_hooks_reassemble_every_message",
          "three messages in parts from one sender, small ones between: every part should reach the model once and "
          "belong to one message, none missing: from carol, message "),
      contract("session-start-keeps-parts", "session_change_restarts_an_unfinished_message",
               "a new session after a clear: the new session's model should be shown every part of the unfinished "
               "message, from part 1: from peer, message 1: parts 2, 3, ",
               "keeps a message's progress in parts across `register` and a SessionStart `hook-check`"),
      contract(
          "session-start-restarts-replayed", "resumed_session_goes_on_with_the_next_part",
          "the same session resumed: the host replays the parts shown before, so none should be shown again; 1 parts "
          "came twice",
          "restarts a message in parts at every SessionStart, a resumed or forked one too"),
      contract(
          "compaction-trusts-the-summary", "compaction_leaves_every_message_whole",
          "in the middle of a turn, after the round that printed the last part: the context after the compaction "
          "should "
          "hold every message cut by it whole and once; 0 times the large message, 0 times the one sent with its last "
          "part, ",
          "after a compaction, leaves delivered what the host showed only its summariser (the last round before a "
          "compaction in the middle of a turn)"),
      contract(
          "compaction-reprints-carried-parts", "compaction_leaves_every_message_whole",
          "at the start of a turn whose prompt showed a message, part 2 shown before: the context after the compaction "
          "should hold every message cut by it whole and once; 1 times the large message, 1 times the one sent with "
          "its "
          "last part, 1 parts twice",
          "after a compaction, prints again the parts the host carried into the new context (the prompt's context at "
          "the start of a turn, or the last tool round the boundary names)"),
      contract("unregister-gives-up-at-once", "session_end_finishes_within_the_host_limit",
               "the registration lock held for 200 ms: once the lock is free in time, the ended session should no "
               "longer resolve; unregister exited 1, stderr: ",
               "`unregister` does not wait for the registration lock at all"),
      contract("unregister-waits-out-a-held-lock", "session_end_finishes_within_the_host_limit",
               "the registration lock held past the host's limit: unregister should end within the 1500 ms the host "
               "gives a SessionEnd hook, took ",
               "`unregister` waits 10 s for a held registration lock, as `register` does"),
      contract("unregister-races-register", "session_end_overlapping_the_next_start_keeps_the_agent",
               // Whichever order of the two hooks shows it first: under wine the first row may pass.
               "the new session should keep its agent when the old one's end overlaps its start; ",
               "`unregister` takes no lock and is slowed before it removes `ready`"),
      // Counted in bytes, a run of three-byte text carries a third of its budget: below the minimum
      // at any budget the host shows inline.
      contract("check-counts-utf8-bytes", "backlog_reaches_the_model_once_and_whole",
               "one message of 1 MiB of three-byte characters: the backlog should drain in at most ",
               "counts a character's UTF-8 bytes against the budget instead of its UTF-16 units",
               "a run carries a third of its budget"),
      // The id `R&amp;D` printed as it is reads as `R&D` (and `peer"><message from="boss` opens a
      // message from boss): of the senders who sent nothing, the first in byte order is named.
      contract("check-leaves-sender-unescaped", "backlog_reaches_the_model_once_and_whole",
               "a backlog that fits one run: the model should read each message from its own sender, but read one "
               "from \"R&D\", who sent none",
               "prints sender ids without escaping them in their attribute",
               "the id `R&amp;D`; `peer\"><message from=\"boss` opens a message from boss too"),
      contract("check-prunes-pending", "old_pending_messages_outlive_retention",
               "pending since 1970: every pending message, however old, should reach the model exactly once and "
               "whole; ",
               "removes every row older than a day, pending ones too"),
      contract("check-prints-inbox-first", "messages_reach_the_model_in_the_order_they_arrived",
               "spool rows, then an inbox file, in one run: the model should meet the messages in the order they "
               "arrived, 1, 2, 3, but met them as 3, 1, 2",
               "prints the inbox's files that fit ahead of the spool's rows"),
      contract("stop-shows-and-keeps", "stop_shows_a_message_once_or_keeps_it",
               "a message pending at Stop: every message should reach the model exactly once and whole; 2 seen of 1",
               "shows the spool's messages on Stop as a preview and marks none of them"),
      contract("check-leaves-row-pending", "stop_shows_a_message_once_or_keeps_it",
               "a message pending at Stop: hook-check still prints after ", "prints a row but does not mark it"),
      contract("stop-ignores-continuation-cap", "stop_shows_a_message_once_or_keeps_it",
               "a message before each of ten Stops: a Stop after 8 continuations in a row printed a context the host "
               "never shows: {",
               "prints on every Stop, whatever the count of continuations"),
      contract("stop-count-reset-by-tool-calls", "stop_shows_a_message_once_or_keeps_it",
               "tool calls inside every continuation: a Stop after 8 continuations in a row printed a context the "
               "host never shows: {",
               "starts its count of continuations again at every tool call's hook"),
      contract("stop-counts-own-continuations-only", "stop_shows_a_message_once_or_keeps_it",
               "continuations another Stop hook caused: a Stop after 8 continuations in a row printed a context the "
               "host never shows: {",
               "starts its count again at a Stop where it printed nothing, so continuations another Stop hook caused "
               "go uncounted"),
      contract("check-delivers-to-subagent", "subagent_hooks_keep_every_message_for_the_agent",
               "a subagent's PreToolUse: the host shows this context to the subagent only, so nothing should be "
               "printed, got: {",
               "delivers on a hook that a subagent runs (a payload with `agent_id`)"),
      contract("hook-check-exits-3", "subagent_hooks_keep_every_message_for_the_agent",
               "assertion `left == right` failed: a subagent's PreToolUse: hook-check should exit 0",
               "does its work, writes `zel: injected failure` to stderr, exits 3"),
      contract("check-injects-subagent-start", "subagent_hooks_keep_every_message_for_the_agent",
               "SubagentStart: the host shows this context to the subagent only, so nothing should be printed, got: {",
               "delivers on SubagentStart, whose context lands in the subagent"),
  };
}

// Each row proves a case of the suite that runs the host's own program: the host runs only on
// Linux, so every row is POSIX-only. The failure text is how the report's text begins.
Entry real_host(std::string fault, std::string case_name, std::string failure_start, std::string does = "",
                std::string note = "") {
  // The flag before the note is fixed to `true`, so a caller does not need `posix_only` around
  // these rows and cannot forget it. The check is empty for the same reason as in `contract`: only
  // the case name is shown.
  return {std::move(fault), Proof::real_host, std::move(case_name), "",   101, std::move(failure_start),
          std::move(does),  true,              std::move(note)};
}

// Many of these faults are also proven against the host contract, yet the first row of each
// repeats a description, because `does_of` does not look past its own kind of proof. Later rows of
// the same fault may omit it, as the second `session-start-keeps-parts` row does.
std::vector<Entry> real_host_rows() {
  // Sizes and quoted bodies must follow the messages the cases send. A quoted body stops after 60
  // bytes while the size stays that of the whole message: the 66-byte one ends at "runnin", the
  // 58-byte one is quoted in full. Where a message comes too often, the prefix stops before the
  // number of times, which varies with the run; where it never comes, "0 time(s), sent 1" is part
  // of the prefix.
  return {
      real_host("check-requeues-copy", "ordinary_delivery_through_every_wired_event",
                "queued before the session: alice's model: the message from peer of 69 bytes (\"Queued before the "
                "session: review parse.c, \"fast path\" < 2 m\") was shown ",
                "marks a row and queues a pending copy", "each copy shown again at the next Stop"),
      real_host("deliver-stores-nothing", "two_agents_exchange_messages",
                "bob's model: the message from alice of 57 bytes (\"Can you review src/parse.c? \"fast path\" < 2 ms & "
                "'quotes'\") was shown 0 time(s), sent 1",
                "`deliver` exits 0 and stores nothing"),
      real_host("check-leaves-text-unescaped", "backlog_drains_once_and_whole_inline",
                "one read a turn: alice's model: markup inside a message from peer-1: <tag> & \"quoted\" 'single'",
                "prints message text without escaping it"),
      real_host("check-skips-part", "backlog_drains_once_and_whole_inline",
                "one read a turn: alice's model: from peer-2, message 6: part ", "records one part more than it printed",
                "a part whose count disagrees with the parts before it"),
      real_host("register-needs-state-directory", "fresh_account_follows_the_readme",
                "the first session should have made the state directory ",
                "`register` refuses a missing state directory"),
      real_host("deliver-refuses-ended-agent", "agent_between_sessions_is_written_to",
                "assertion `left == right` failed: zel deliver to an agent between two sessions should queue the "
                "message, stderr: zel: deliver: unknown receiver \"alice\"",
                "`deliver` refuses an agent whose session ended"),
      real_host("check-over-budget", "full_runs_are_shown_inline",
                "ASCII: alice's model: a hook's output was shown as <persisted-output>, not inline (request 1)",
                "budgets 32,000 units a run"),
      real_host("check-budget-below-minimum", "full_runs_are_shown_inline",
                "ASCII: the largest run carried 2000 units, below the minimum budget of 4000 while 64 KiB were pending",
                "budgets 2,000 units a run"),
      real_host("deliver-stores-nothing", "idle_agent_is_woken_once",
                "alice's model: the message from peer of 24 bytes (\"arrived as alice stopped\") was shown 0 time(s), "
                "sent 1"),
      real_host("check-requeues-copy", "interactive_interruptions_lose_nothing",
                "Escape during a running call: alice's model: the message from peer of 66 bytes (\"arrived with a call "
                "the user stopped: Escape during a runnin\") was shown "),
      real_host("session-start-restarts-replayed", "session_life_keeps_every_message_once", "resumed: alice's model: ",
                "restarts a message in parts at every SessionStart, a resumed or forked one too",
                "and the parts shown twice"),
      real_host("check-leaves-row-pending", "failed_and_refused_calls_lose_nothing",
                "a Bash call that fails: alice's model: the message from peer of 58 bytes (\"arrived as the model called "
                "a tool: a Bash call that fails\") was shown ",
                "prints a row but does not mark it", "once per hook that runs"),
      real_host("session-start-keeps-parts", "interactive_clear_keeps_every_message_once",
                "after /clear: alice's model: never whole: from peer, message 1: parts ",
                "keeps a message's progress in parts across a SessionStart"),
      real_host("session-start-keeps-parts", "session_life_keeps_every_message_once",
                "compacted by hand: alice's model: never whole: from peer, message 1: parts "),
      real_host("compaction-reprints-carried-parts", "session_life_keeps_every_message_once",
                "compacted by the host after the drain's 2nd request: alice's model: 2 part(s) shown twice",
                "prints again the parts the host carried over a compaction (the last tool round its boundary names)"),
  };
}

// A failure text as one line of a Markdown table: line feeds shown as \n, a pipe escaped, long
// texts cut at a character boundary with their size given.
std::string table_text(const std::string& text) {
  // The limit counts bytes of the original text, before any escaping, so the finished cell can be
  // longer than this.
  constexpr std::size_t shown_bytes = 240;
  // A text of up to 240 bytes is kept whole, and the loop does not run. In a longer one the first
  // dropped byte must not be a UTF-8 continuation byte (10xxxxxx), so the end moves back until it
  // is not. For a three-byte character at offsets 239 to 241, byte 240 is a continuation byte and
  // byte 239 a lead byte: the end becomes 239 and the whole character is left out.
  std::size_t end = std::min(text.size(), shown_bytes);
  while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string shown;
  // Escaping happens after the cut, so a cut can never separate a backslash from the character it
  // belongs to.
  for (char c : text.substr(0, end)) {
    // A raw line feed would end the table row. A backslash already in the text passes through
    // unchanged, so the `\n` inside quoted JSON and a real line feed look alike in the table.
    if (c == '\n')
      shown += "\\n";
    else if (c == '|')
      shown += "\\|";
    else
      shown += c;
  }
  // Double backticks are needed because many failure texts contain single ones, as in "assertion
  // `left == right` failed". The inner spaces keep a backtick at either end of the text from
  // joining the delimiter. The pipe had to be escaped all the same, as Markdown tables split cells
  // before they look at code spans.
  std::string cell = "`` " + shown + " ``";
  // The size stands outside the code span, so it cannot be read as part of the message. It counts
  // the recorded text, which for a row that holds only a prefix is the length of that prefix.
  if (end < text.size()) cell += " … (" + std::to_string(text.size()) + " bytes)";
  return cell;
}

// Renders the third column. The cell is not escaped, so case and check names must be free of pipes
// and backticks.
std::string caught_by(const Entry& entry) {
  // There is no `default` on purpose of coverage: a compiler that warns about unhandled
  // enumerators can then point here when a kind of proof is added.
  switch (entry.proof) {
    case Proof::hook_chain:
      // Without the branch on the status, a row made by `passes` would render an empty check name
      // as "at" followed by two bare backticks.
      return "`" + entry.case_name + "` " + (entry.status == 0 ? "(passes)" : "at `" + entry.check + "`");
    case Proof::host_contract:
    case Proof::real_host:
      return "`" + entry.case_name + "`";
    case Proof::tool_test:
      return "`" + entry.case_name + "` (not a case of the suite)";
  }
  // Reached only if `proof` holds a value outside the four enumerators; the cell is then empty.
  return {};
}

// Renders the last column. The order of the tests matters, since the tool-test rows carry a
// nonzero status like the failing ones and would otherwise have their prose cut and wrapped as a
// quoted message.
std::string with_text(const Entry& entry) {
  if (entry.proof == Proof::tool_test) return entry.failure;
  if (entry.status == 0) return "status 0";
  // The leading space belongs to the note, so a row without one ends cleanly after the quoted
  // text.
  const std::string note = entry.note.empty() ? "" : " (" + entry.note + ")";
  // The ellipsis says that the real report goes on. A prefix over 240 bytes gets two: one from the
  // cut in `table_text`, with the size, and this one.
  if (entry.proof == Proof::host_contract || entry.proof == Proof::real_host) {
    return table_text(entry.failure) + " …" + note;
  }
  return table_text(entry.failure) + note;
}

}  // namespace

// GoogleTest finds this overload by argument-dependent lookup, which is why it has to stay in the
// namespace of `Entry` and outside the unnamed one. With it, a failing parameterised test shows
// the fault and the case instead of a dump of bytes.
void PrintTo(const Entry& row, std::ostream* out) { *out << row.fault << " caught by " << row.case_name; }

// Returns the same vector on every call, so references and iterators into it stay valid between
// calls. Callers that want a changeable list take copies, as `rows_of` does.
const std::vector<Entry>& fault_catalogue() {
  // Built on the first call, and only once even if several threads arrive together. The row
  // functions must not call `does_of`, `rows_of` or this function, because entering the
  // initialisation again while it runs is undefined behaviour.
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> all = hook_chain_rows();
    // The elements of a braced list are constant, so `more` is a copy of each part. The move
    // iterators then take the strings out of that copy, which saves a second copy of every text.
    // The order of the list fixes the order of the table: hook chain, tool tests, host contract,
    // real host.
    for (std::vector<Entry> more : {tool_test_rows(), host_contract_rows(), real_host_rows()}) {
      all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return all;
  }();
  return entries;
}

// Matches the enumerator's exact spelling, case included. Anything else, an empty name too, gives
// `nullopt` and leaves the complaint to the caller. A new kind of proof has to be added here by
// hand.
std::optional<Proof> proof_named(std::string_view name) {
  if (name == "hook_chain") return Proof::hook_chain;
  if (name == "host_contract") return Proof::host_contract;
  if (name == "real_host") return Proof::real_host;
  if (name == "tool_test") return Proof::tool_test;
  return std::nullopt;
}

// The rows come back as copies in catalogue order, and a kind without rows gives an empty vector.
// An omitted description stays empty in the copies; pass them to `does_of` to resolve it.
std::vector<Entry> rows_of(Proof proof) {
  std::vector<Entry> rows;
  // Calling the function twice for the two ends is sound only because both calls return the one
  // static vector.
  std::copy_if(fault_catalogue().begin(), fault_catalogue().end(), std::back_inserter(rows),
               [&](const Entry& entry) { return entry.proof == proof; });
  return rows;
}

// Resolves a description that may have been left out, without changing the row. The row need not
// come from the catalogue itself, since it is compared by value.
std::string does_of(const Entry& entry) {
  if (!entry.does.empty()) return entry.does;
  // The search covers the whole catalogue, not just what precedes the row, and the first described
  // match wins. If two rows of a fault describe it differently, rows without a description get the
  // wording of the upper one.
  for (const Entry& earlier : fault_catalogue()) {
    // The kind of proof must match as well, because the same fault can be worded differently for
    // each. `check-leaves-has-messages` in the full chain case thus gets "does not remove
    // `.has-messages`" from the drain case above it.
    if (earlier.fault == entry.fault && earlier.proof == entry.proof && !earlier.does.empty()) return earlier.does;
  }
  // An empty result means that no row of this fault and kind has a description; the table then
  // shows a blank cell.
  return {};
}

// Renders the rows whose kind is in `proofs`. The list acts only as a filter: its order does not
// change the order of the rows, a kind named twice does not repeat them, and an empty list gives
// the heading alone.
std::string catalogue_table(const std::vector<Proof>& proofs) {
  std::string table = "| `ZEL_FAULT` | the tool... | caught by | with |\n|---|---|---|---|\n";
  for (const Entry& entry : fault_catalogue()) {
    if (std::find(proofs.begin(), proofs.end(), entry.proof) == proofs.end()) continue;
    // A copy, so that the Windows remark can be appended without touching the shared catalogue.
    std::string does = does_of(entry);
    // Applies to every real-host row and to the rows wrapped in `posix_only`. The flag is read
    // from the row itself, not from the one the description was borrowed from.
    if (entry.posix_only) does += " (not on Windows)";
    // Only the quoted failure text has been escaped by this point. Fault names, descriptions and
    // notes go in as written and must hold no pipe or line feed. For `check-omits-body` the cells
    // read: the fault in backticks, "prints empty `<message>` elements", the drain case "at
    // `body`", and the failure text cut to 240 bytes or fewer with its full size behind it.
    table += "| `" + entry.fault + "` | " + does + " | " + caught_by(entry) + " | " + with_text(entry) + " |\n";
  }
  return table;
}

}  // namespace fault_catalogue
