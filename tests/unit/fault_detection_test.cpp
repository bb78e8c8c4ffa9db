// Proves that the hook-chain suite catches the faults it is meant to catch. The suite built against
// zel_faulty runs one case with one injected fault (ZEL_FAULT); the case must fail with the exact
// failure text, reported at the line of the check that should fail, in the console report, the
// JSON events and the JUnit document alike, and the run must leave no sandbox home behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "runner/check.h"
#include "runner/options.h"
#include "tests/hook_chain_text.h"
#include "tests/hook_chain_tool.h"
#include "tests/support/child_run.h"
#include "tests/support/json_lines.h"
#include "tests/support/xmllint.h"
#include "zel/faults/fault_switch.h"

#ifndef HOOK_CHAIN_FAULTY
#error "HOOK_CHAIN_FAULTY must give the path of the suite built against zel_faulty"
#endif

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// The suite's source as the failure reports name it.
constexpr std::string_view reported_source = "tests/hook_chain.cpp";
// The one hint line that follows the first failure report of a process.
constexpr std::string_view backtrace_hint = "note: set `RUNNER_BACKTRACE=1` to display a backtrace\n";
// The number of cases that `--exact CASE` leaves out.
constexpr int filtered_out = 6;

struct FaultRow {
  std::string fault;      // the value of ZEL_FAULT
  std::string case_name;  // the case that must catch it
  int status;             // 101: the case fails; 0: the fault is one the case must let pass
  std::string failure;    // the exact failure text (failing rows only)
  std::string check;      // text of the check that must fail, looked up in the case's body for its line
};

// How GoogleTest names a row in its messages.
void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.fault << " caught by " << row.case_name; }

// The failure of a tool run whose streams each carried `zel::fault_flood_bytes`: line feeds on
// standard output, "e" on standard error.
std::string flood_failure(std::string_view subcommand) {
  const std::string size = std::to_string(zel::fault_flood_bytes);
  auto excerpt = [](char fill) {
    const std::string side(hook_chain::excerpt_side_bytes, fill);
    return side + "[... " + std::to_string(zel::fault_flood_bytes - 2 * hook_chain::excerpt_side_bytes) +
           " bytes left out ...]" + side;
  };
  return std::string(subcommand) + " printed " + size + " bytes to its standard output and " + size +
         " to its standard error, past the " + std::to_string(hook_chain::kept_output_bytes) +
         " bytes the suite keeps of a stream; its standard output: \"" + excerpt('\n') +
         "\"; its standard error: \"" + excerpt('e') + "\"";
}

const std::vector<FaultRow>& fault_table() {
  static const std::vector<FaultRow> rows = {
      // hook-check: output when nothing is pending
      {"check-prints-text-when-empty", "hook_check_no_messages_returns_empty", 101,
       "hook-check with no messages should produce empty stdout, got:  stray text\n",
       "\"hook-check with no messages should produce empty stdout, got: \""},
      {"check-prints-line-feed-when-empty", "hook_check_no_messages_returns_empty", 0, "", ""},
      {"check-prints-invalid-utf8", "hook_check_no_messages_returns_empty", 101,
       "hook-check with no messages should produce empty stdout, got: bad \xEF\xBF\xBD\xEF\xBF\xBD and "
       "\xEF\xBF\xBD end",
       "\"hook-check with no messages should produce empty stdout, got: \""},
      // hook-check: draining the spool
      {"check-omits-hook-specific-output", "hook_check_drains_pending_message", 101,
       R"(hook-check should output hookSpecificOutput JSON, got: {"hookOutput":{"hookEventName":"PostToolUse",)"
       R"("additionalContext":"<zel_messages>\n<message from=\"friend\">Hello from integration test</message>)"
       R"(\n</zel_messages>"}})"
       "\n",
       "\"hook-check should output hookSpecificOutput JSON, got: \""},
      {"check-omits-body", "hook_check_drains_pending_message", 101,
       R"(hook-check should include message body in output, got: {"hookSpecificOutput":{"hookEventName":)"
       R"("PostToolUse","additionalContext":"<zel_messages>\n<message from=\"friend\"></message>\n</zel_messages>"}})"
       "\n",
       "\"hook-check should include message body in output, got: \""},
      {"check-omits-wrapper", "hook_check_drains_pending_message", 101,
       R"(hook-check should wrap messages in zel_messages XML, got: {"hookSpecificOutput":{"hookEventName":)"
       R"("PostToolUse","additionalContext":"<messages>\n<message from=\"friend\">Hello from integration test)"
       R"(</message>\n</messages>"}})"
       "\n",
       "\"hook-check should wrap messages in zel_messages XML, got: \""},
      {"check-leaves-has-messages", "hook_check_drains_pending_message", 101,
       ".has-messages sentinel should be cleared after hook-check drain",
       "\".has-messages sentinel should be cleared after hook-check drain\""},
      {"check-deletes-row", "hook_check_drains_pending_message", 101,
       "assertion `left == right` failed: spool message should be marked delivered after hook-check\n"
       "  left: 0\n"
       " right: 1",
       "\"spool message should be marked delivered after hook-check\""},
      {"check-leaves-row-pending", "hook_check_drains_pending_message", 101,
       "assertion `left == right` failed: spool message should be marked delivered after hook-check\n"
       "  left: 0\n"
       " right: 1",
       "\"spool message should be marked delivered after hook-check\""},
      {"check-requeues-copy", "hook_check_drains_pending_message", 101,
       "assertion `left == right` failed: no pending messages should remain after hook-check\n"
       "  left: 1\n"
       " right: 0",
       "\"no pending messages should remain after hook-check\""},
      // hook-check: sentinels
      {"check-keeps-idle-ready", "hook_check_clears_idle_ready", 101,
       ".idle-ready should be cleared by hook-check (agent is busy)",
       "\".idle-ready should be cleared by hook-check (agent is busy)\""},
      {"check-leaves-has-messages", "full_hook_chain_deliver_check_idle", 101,
       "assertion failed: !perch.join(\".has-messages\").exists()",
       R"check(R"(!perch.join(".has-messages").exists())")check"},
      {"check-creates-idle-ready", "full_hook_chain_deliver_check_idle", 101,
       "assertion failed: !perch.join(\".idle-ready\").exists()",
       R"check(R"(!perch.join(".idle-ready").exists())")check"},
      // hook-check: the session cache
      {"cache-without-agent", "session_cache_populated_on_lookup", 101,
       R"(session cache should map session_id to zel_id, got: {"test-session-cache-006":null})",
       "\"session cache should map session_id to zel_id, got: \""},
      {"cache-without-session", "session_cache_populated_on_lookup", 101,
       R"(session cache should contain the session_id, got: ["cache-agent"])",
       "\"session cache should contain the session_id, got: \""},
      {"cache-at-other-path", "session_cache_populated_on_lookup", 101,
       "session cache should be populated after hook-check lookup",
       "\"session cache should be populated after hook-check lookup\""},
      // hook-idle
      {"idle-prints-line-feed", "hook_idle_leaves_messages_for_poll", 101,
       "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n",
       "\"hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \""},
      {"idle-prints-line-feed", "hook_idle_sets_idle_ready", 0, "", ""},
      {"idle-skips-idle-ready", "hook_idle_sets_idle_ready", 101, ".idle-ready should be set by hook-idle",
       "\".idle-ready should be set by hook-idle\""},
      {"idle-skips-idle-ready", "hook_idle_leaves_messages_for_poll", 101,
       ".idle-ready should be set after hook-idle completes",
       "\".idle-ready should be set after hook-idle completes\""},
      {"idle-skips-idle-ready", "full_hook_chain_deliver_check_idle", 101, ".idle-ready should be set after hook-idle",
       "\".idle-ready should be set after hook-idle\""},
      {"idle-renames-message", "hook_idle_leaves_messages_for_poll", 101,
       "assertion `left == right` failed: inbox message should remain for poll to deliver\n"
       "  left: 0\n"
       " right: 1",
       "\"inbox message should remain for poll to deliver\""},
      {"idle-deletes-message", "hook_idle_leaves_messages_for_poll", 101,
       "assertion `left == right` failed: inbox message should remain for poll to deliver\n"
       "  left: 0\n"
       " right: 1",
       "\"inbox message should remain for poll to deliver\""},
      {"idle-copies-message", "hook_idle_leaves_messages_for_poll", 101,
       "assertion `left == right` failed: inbox message should remain for poll to deliver\n"
       "  left: 2\n"
       " right: 1",
       "\"inbox message should remain for poll to deliver\""},
      {"idle-reprints-messages", "full_hook_chain_deliver_check_idle", 101,
       "hook-idle should NOT re-output already drained messages",
       "\"hook-idle should NOT re-output already drained messages\""},
      // deliver
      {"deliver-exits-3", "full_hook_chain_deliver_check_idle", 101,
       "assertion `left == right` failed: deliver should exit 0, stderr: zel: injected failure\n\n"
       "  left: 3\n"
       " right: 0",
       "\"deliver should exit 0, stderr: \""},
      {"deliver-skips-has-messages", "full_hook_chain_deliver_check_idle", 101,
       ".has-messages should be set after deliver", "\".has-messages should be set after deliver\""},
      {"deliver-stores-nothing", "full_hook_chain_deliver_check_idle", 101,
       "hook-check should output the delivered message, got: ",
       "\"hook-check should output the delivered message, got: \""},
      // exit code 3 after the work is done
      {"hook-check-exits-3", "hook_check_no_messages_returns_empty", 101,
       "assertion `left == right` failed: hook-check should always exit 0\n"
       "  left: 3\n"
       " right: 0",
       "\"hook-check should always exit 0\""},
      {"hook-check-exits-3", "hook_check_drains_pending_message", 101,
       "assertion `left == right` failed: hook-check should always exit 0\n"
       "  left: 3\n"
       " right: 0",
       "\"hook-check should always exit 0\""},
      {"hook-check-exits-3", "hook_check_clears_idle_ready", 101,
       "assertion `left == right` failed\n"
       "  left: 3\n"
       " right: 0",
       "check_eq(output.exit_code, 0);"},
      {"hook-check-exits-3", "session_cache_populated_on_lookup", 101,
       "assertion `left == right` failed\n"
       "  left: 3\n"
       " right: 0",
       "check_eq(output.exit_code, 0);"},
      {"hook-check-exits-3", "full_hook_chain_deliver_check_idle", 101,
       "assertion `left == right` failed\n"
       "  left: 3\n"
       " right: 0",
       "check_eq(check_output.exit_code, 0);"},
      {"hook-idle-exits-3", "hook_idle_sets_idle_ready", 101,
       "assertion `left == right` failed: hook-idle should always exit 0\n"
       "  left: 3\n"
       " right: 0",
       "\"hook-idle should always exit 0\""},
      {"hook-idle-exits-3", "hook_idle_leaves_messages_for_poll", 101,
       "assertion `left == right` failed\n"
       "  left: 3\n"
       " right: 0",
       "check_eq(output.exit_code, 0);"},
      {"hook-idle-exits-3", "full_hook_chain_deliver_check_idle", 101,
       "assertion `left == right` failed\n"
       "  left: 3\n"
       " right: 0",
       "check_eq(idle_output.exit_code, 0);"},
#ifndef _WIN32
      // death by a signal: no exit code, read as -1 (Windows statuses always carry a code)
      {"hook-check-killed", "hook_check_no_messages_returns_empty", 101,
       "assertion `left == right` failed: hook-check should always exit 0\n"
       "  left: -1\n"
       " right: 0",
       "\"hook-check should always exit 0\""},
      {"hook-idle-killed", "hook_idle_sets_idle_ready", 101,
       "assertion `left == right` failed: hook-idle should always exit 0\n"
       "  left: -1\n"
       " right: 0",
       "\"hook-idle should always exit 0\""},
      {"deliver-killed", "full_hook_chain_deliver_check_idle", 101,
       "assertion `left == right` failed: deliver should exit 0, stderr: \n"
       "  left: -1\n"
       " right: 0",
       "\"deliver should exit 0, stderr: \""},
#endif
      // several MB on both streams, past the bytes the suite keeps of each: read to the end (a run
      // that drained one stream only would stall the tool forever), counted, and shown cut down
      {"hook-check-floods-output", "hook_check_no_messages_returns_empty", 101, flood_failure("hook-check"),
       "run_hook_check(zel_bin, home.path(), \"test-session-empty-001\")"},
      {"deliver-floods-output", "full_hook_chain_deliver_check_idle", 101, flood_failure("deliver"),
       "run_deliver(deliver, \"Chain test message\\n\")"},
      {"hook-idle-floods-output", "hook_idle_leaves_messages_for_poll", 101, flood_failure("hook-idle"),
       "run_hook_idle(zel_bin, home.path(), \"test-session-idle-drain-005\")"},
  };
  return rows;
}

std::string read_whole_file(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

// The line of `check` inside the body of `case_name` in the suite's source; nullopt (with a test
// failure) when the body or the check is not found, or the body is not unique.
std::optional<unsigned> line_of_check(const std::string& case_name, const std::string& check) {
  static const std::string source = read_whole_file(fs::path(SOURCE_ROOT) / "tests" / "hook_chain.cpp");
  const std::string opening = "void " + case_name + "() {";
  const std::size_t body = source.find(opening);
  if (body == std::string::npos || source.find(opening, body + 1) != std::string::npos) {
    ADD_FAILURE() << "no unique body of " << case_name << " in tests/hook_chain.cpp";
    return std::nullopt;
  }
  const std::size_t body_end = source.find("\n}\n", body);
  const std::size_t at = source.find(check, body);
  if (at == std::string::npos || at > body_end) {
    ADD_FAILURE() << "the body of " << case_name << " holds no check with the text: " << check;
    return std::nullopt;
  }
  return static_cast<unsigned>(std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1);
}

// Equality of texts that may be megabytes long: on a mismatch, reports where they part instead of both.
void expect_same_text(const std::string& actual, const std::string& expected, std::string_view what) {
  if (actual == expected) return;
  const auto parting = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto offset = static_cast<std::size_t>(parting.first - actual.begin());
  const std::size_t from = offset < 40 ? 0 : offset - 40;
  ADD_FAILURE() << what << " differs at byte " << offset << " (sizes " << actual.size() << " and " << expected.size()
                << ")\n  actual:   ..." << actual.substr(from, 160) << "\n  expected: ..."
                << expected.substr(from, 160);
}

// Checks a failed case's captured output: one failure report naming the case and the line of the
// check that should fail, then the exact failure text, then the hint.
void expect_failure_report(const std::string& captured, const FaultRow& row) {
  const std::size_t header_end = captured.find('\n', 1);
  ASSERT_NE(header_end, std::string::npos) << captured.substr(0, 400);
  const std::string header = captured.substr(0, header_end + 1);
  static const std::regex header_form(R"(\nthread '([a-z_]+)' \(\d+\) panicked at ([^:]+):(\d+):(\d+):\n)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(header, parts, header_form)) << header;
  EXPECT_EQ(parts[1].str(), row.case_name);
  EXPECT_EQ(parts[2].str(), reported_source);
  const std::optional<unsigned> line = line_of_check(row.case_name, row.check);
  if (line) {
    EXPECT_EQ(std::stoul(parts[3].str()), *line) << "the report points at another line than: " << row.check;
  }
  EXPECT_GT(std::stoul(parts[4].str()), 0u);
  expect_same_text(captured.substr(header.size()), row.failure + "\n" + std::string(backtrace_hint),
                   "the failure text and hint");
}

// ---- running the suite built against the faulty tool ----

struct SuiteRun {
  std::optional<std::int32_t> status;
  std::string out;
  std::string err;
  std::vector<std::string> left_in_temp;  // what the run left in its own temporary directory
};

fs::path fresh_directory(std::string_view stem) {
  static std::mt19937_64 random{std::random_device{}()};
  fs::path directory = fs::temp_directory_path() / (std::string(stem) + "_" + std::to_string(random()));
  fs::create_directories(directory);
  return directory;
}

// Runs the faulty suite with `fault` switched on, its temporary directory pointed at a fresh
// directory that is inspected and removed afterwards.
SuiteRun run_faulty_suite(std::string_view fault, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                          const char* suite = HOOK_CHAIN_FAULTY) {
  const fs::path temp = fresh_directory("fault_detection");
  platform::Command command;
  command.program = suite;
  command.args = args;
  const std::string temp_text = temp.string();
  command.env = {{"ZEL_FAULT", std::string(fault)},
                 {"TMPDIR", temp_text},
                 {"TMP", temp_text},
                 {"TEMP", temp_text},
                 {runner::experimental_setting, "1"},
                 {runner::nocapture_setting, "0"},
                 {runner::shuffle_setting, "0"},
                 {"RUNNER_BACKTRACE", "0"}};
  // A name given again takes its last value, so an extra setting overrides the one above.
  command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
  command.stdin_mode = platform::StreamMode::Null;
  platform::ChildOutput output = test_support::run_child(command);
  SuiteRun run{output.exit_code, std::move(output.stdout_bytes), std::move(output.stderr_bytes), {}};
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(temp, error)) run.left_in_temp.push_back(entry.path().string());
  fs::remove_all(temp, error);
  return run;
}

std::vector<std::string> pretty_args(const std::string& case_name) {
  return {"--color", "never", "--exact", case_name};
}

std::vector<std::string> machine_args(std::string_view format, const std::string& case_name) {
  return {"-Z", "unstable-options", "--format", std::string(format), "--exact", case_name};
}

std::string result_counts(int passed, int failed) {
  return std::to_string(passed) + " passed; " + std::to_string(failed) + " failed; 0 ignored; 0 measured; " +
         std::to_string(filtered_out) + " filtered out; finished in ";
}

// The captured output that a pretty report shows for its one failed case; empty with a test failure
// when the report is not a one-case failure report.
std::string failed_case_output(const std::string& out, const std::string& case_name) {
  const std::string opening =
      "\nrunning 1 test\ntest " + case_name + " ... FAILED\n\nfailures:\n\n---- " + case_name + " stdout ----\n";
  const std::string closing = "\n\nfailures:\n    " + case_name + "\n\ntest result: FAILED. " + result_counts(0, 1);
  const std::size_t end = out.rfind(closing);
  if (out.compare(0, opening.size(), opening) != 0 || end == std::string::npos || end < opening.size()) {
    ADD_FAILURE() << "not a report of one failed case:\n" << out.substr(0, 600);
    return {};
  }
  return out.substr(opening.size(), end - opening.size());
}

std::string row_name(const ::testing::TestParamInfo<FaultRow>& info) {
  std::string name = info.param.fault + "__" + info.param.case_name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class FaultDetection : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultDetection, ConsoleReport) {
  const FaultRow& row = GetParam();
  const SuiteRun run = run_faulty_suite(row.fault, pretty_args(row.case_name));
  EXPECT_EQ(run.left_in_temp, std::vector<std::string>{}) << "sandbox homes left behind";
  ASSERT_EQ(run.status, row.status) << run.out.substr(0, 2000) << run.err;
  if (row.status == 0) {
    EXPECT_EQ(run.out.rfind(
                  "\nrunning 1 test\ntest " + row.case_name + " ... ok\n\ntest result: ok. " + result_counts(1, 0), 0),
              0u)
        << run.out;
    return;
  }
  expect_failure_report(failed_case_output(run.out, row.case_name), row);
}

TEST_P(FaultDetection, JsonEvents) {
  const FaultRow& row = GetParam();
  const SuiteRun run = run_faulty_suite(row.fault, machine_args("json", row.case_name));
  EXPECT_EQ(run.left_in_temp, std::vector<std::string>{}) << "sandbox homes left behind";
  ASSERT_EQ(run.status, row.status) << run.out.substr(0, 2000) << run.err;
  const std::vector<nlohmann::ordered_json> events = test_support::parse_json_lines(run.out);
  ASSERT_EQ(events.size(), 4u) << run.out.substr(0, 2000);
  const bool fails = row.status != 0;
  EXPECT_EQ(events[1].value("event", ""), "started");
  EXPECT_EQ(events[2].value("type", ""), "test");
  EXPECT_EQ(events[2].value("name", ""), row.case_name);
  EXPECT_EQ(events[2].value("event", ""), fails ? "failed" : "ok");
  EXPECT_EQ(events[3].value("event", ""), fails ? "failed" : "ok");
  EXPECT_EQ(events[3].value("failed", -1), fails ? 1 : 0);
  if (fails) {
    ASSERT_TRUE(events[2].contains("stdout")) << events[2].dump();
    expect_failure_report(events[2]["stdout"].get<std::string>(), row);
  }
}

// ---- the JUnit document, read back through an XML tool of its own ----

// The value of an XPath expression over `document` ("string(...)" or "count(...)"), as xmllint prints it.
std::string xpath_value(const fs::path& document, const std::string& expression) {
  platform::ChildOutput output = test_support::run_xmllint({"--xpath", expression, document.string()});
  EXPECT_EQ(output.exit_code, 0) << output.stderr_bytes;
  std::string& value = output.stdout_bytes;
  EXPECT_TRUE(!value.empty() && value.back() == '\n') << "xmllint ends its value with a line feed";
  if (!value.empty()) value.pop_back();
  return std::move(value);
}

TEST_P(FaultDetection, JunitDocument) {
#ifdef _WIN32
  GTEST_SKIP() << "xmllint runs on the Linux build only";
#endif
  const FaultRow& row = GetParam();
  const SuiteRun run = run_faulty_suite(row.fault, machine_args("junit", row.case_name));
  EXPECT_EQ(run.left_in_temp, std::vector<std::string>{}) << "sandbox homes left behind";
  ASSERT_EQ(run.status, row.status) << run.out.substr(0, 2000) << run.err;

  const fs::path directory = fresh_directory("fault_detection_junit");
  const fs::path document = directory / "report.xml";
  std::ofstream(document, std::ios::binary) << run.out;
  const platform::ChildOutput lint =
      test_support::run_xmllint({"--noout", "--schema", test_support::junit_schema_path().string(), document.string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.stderr_bytes;

  const std::string testcase = "//testcase[@name='" + row.case_name + "']";
  EXPECT_EQ(xpath_value(document, "count(" + testcase + ")"), "1");
  EXPECT_EQ(xpath_value(document, "count(" + testcase + "/failure)"), row.status != 0 ? "1" : "0");
  if (row.status != 0) expect_failure_report(xpath_value(document, "string(" + testcase + "/system-out)"), row);
  std::error_code error;
  fs::remove_all(directory, error);
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultDetection, ::testing::ValuesIn(fault_table()), row_name);

// ---- every check a tool fault can reach has a fault that fails exactly it ----

struct CaseCheck {
  std::string case_name;
  unsigned line;
  std::string source;  // the line as written
};

// The checks of every case body in the suite's source that come after the case's first tool run:
// the ones before it judge the suite's own fixtures, which no tool fault can reach.
std::vector<CaseCheck> checks_after_first_tool_run() {
  const std::string source = read_whole_file(fs::path(SOURCE_ROOT) / "tests" / "hook_chain.cpp");
  static const std::regex body_start(R"(\nvoid ([a-z_]+)\(\) \{\n)");
  static const std::regex check_call(R"(^\s*(check|check_eq|check_that)\()");
  static const std::regex tool_run(R"(\brun_(hook_check|hook_idle|deliver)\()");
  std::vector<CaseCheck> checks;
  for (auto body = std::sregex_iterator(source.begin(), source.end(), body_start); body != std::sregex_iterator();
       ++body) {
    const std::size_t begin = static_cast<std::size_t>(body->position() + body->length());
    const std::size_t end = source.find("\n}\n", begin);
    const auto body_begin = source.begin() + static_cast<std::ptrdiff_t>(begin);
    auto line = static_cast<unsigned>(std::count(source.begin(), body_begin, '\n') + 1);
    bool tool_has_run = false;
    std::istringstream lines(source.substr(begin, end - begin));
    for (std::string text; std::getline(lines, text); ++line) {
      if (tool_has_run && std::regex_search(text, check_call)) checks.push_back({(*body)[1].str(), line, text});
      if (std::regex_search(text, tool_run)) tool_has_run = true;
    }
  }
  return checks;
}

TEST(FaultDetectionCoverage, EveryCheckAfterAToolRunHasAFaultThatFailsIt) {
  std::set<std::pair<std::string, unsigned>> proven;  // case and line of a check that some fault fails
  for (const FaultRow& row : fault_table()) {
    if (row.status == 0) continue;
    if (const std::optional<unsigned> line = line_of_check(row.case_name, row.check)) {
      proven.emplace(row.case_name, *line);
    }
  }
  const std::vector<CaseCheck> checks = checks_after_first_tool_run();
  ASSERT_FALSE(checks.empty()) << "no checks found in tests/hook_chain.cpp: has its layout changed?";
  for (const CaseCheck& check : checks) {
    EXPECT_TRUE(proven.contains({check.case_name, check.line}))
        << "no fault row fails " << check.case_name << " at line " << check.line << ":" << check.source;
  }
}

// ---- controls and the race that cannot be pinned to one outcome ----

TEST(FaultDetectionControl, WithoutAFaultEveryCasePassesAndLeavesNothingBehind) {
  const SuiteRun run = run_faulty_suite("none", {"--color", "never"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("test result: ok. 7 passed; 0 failed;"), std::string::npos) << run.out;
  EXPECT_EQ(run.left_in_temp, std::vector<std::string>{}) << "sandbox homes left behind";
}

// The leftover checks look where the sandbox homes really go: with TMPDIR naming a plain file,
// no case can create its home.
TEST(FaultDetectionControl, SandboxHomesGoIntoTheGivenTemporaryDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "TMPDIR is the POSIX setting";
#endif
  const fs::path directory = fresh_directory("fault_detection_file");
  const fs::path file = directory / "not-a-directory";
  std::ofstream(file, std::ios::binary) << "x";
  const SuiteRun run = run_faulty_suite("none", {"--color", "never"}, {{"TMPDIR", file.string()}});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.out.find("test result: FAILED. 0 passed; 7 failed;"), std::string::npos) << run.out;
  // The failure names the directory and the variable it came from.
  EXPECT_NE(run.out.find(std::string(runner::unexpected_error_text) +
                         ": cannot make a sandbox home in the temporary directory \"" + file.string() +
                         "\" (from TMPDIR): Not a directory"),
            std::string::npos)
      << run.out;
  std::error_code error;
  fs::remove_all(directory, error);
}

struct SkippedInputRow {
  std::string fault;
  std::string case_name;
  std::optional<FaultRow> own_check_failure;  // how the case ends when the payload write wins the race
  std::string tool_call;                      // the call that reports a failed write
};

// A tool that exits without reading its standard input races the suite's write of the payload:
// the write lands in the pipe buffer (the case then judges what the tool did), or it meets a
// closed pipe (the case ends with the unexpected-error text). Either way the run must end, with
// a report, never by a signal.
TEST(ToolThatSkipsItsInput, EndsOnTheCaseChecksOrWithTheUnexpectedErrorText) {
  const std::vector<SkippedInputRow> rows = {
      {"hook-check-skips-input", "hook_check_no_messages_returns_empty", std::nullopt,
       "run_hook_check(zel_bin, home.path(), \"test-session-empty-001\")"},
      {"deliver-skips-input", "full_hook_chain_deliver_check_idle",
       FaultRow{"deliver-skips-input", "full_hook_chain_deliver_check_idle", 101,
                ".has-messages should be set after deliver", "\".has-messages should be set after deliver\""},
       "run_deliver(deliver, \"Chain test message\\n\")"},
  };
  constexpr int runs_per_row = 8;
  for (const SkippedInputRow& row : rows) {
    int own_outcome = 0;
    int write_failed = 0;
    for (int attempt = 0; attempt < runs_per_row; ++attempt) {
      const SuiteRun run = run_faulty_suite(row.fault, pretty_args(row.case_name));
      EXPECT_EQ(run.left_in_temp, std::vector<std::string>{});
      ASSERT_TRUE(run.status == 0 || run.status == 101) << "ended without a report: " << run.out << run.err;
      const bool passed = run.status == 0;
      const std::string captured = passed ? std::string() : failed_case_output(run.out, row.case_name);
      const bool unexpected_error = captured.find(runner::unexpected_error_text) != std::string::npos;
      if (unexpected_error) {
        ++write_failed;
        const std::size_t start = captured.find(runner::unexpected_error_text);
        const std::string text = captured.substr(start, captured.find('\n', start) - start);
        std::string expected = std::string(runner::unexpected_error_text) + ": " +
                               platform::describe(std::make_error_code(std::errc::broken_pipe));
#ifdef _WIN32
        expected = text;  // the description of a failed pipe write is the platform's own
#endif
        expect_failure_report(captured, FaultRow{row.fault, row.case_name, 101, expected, row.tool_call});
        EXPECT_EQ(text.rfind(std::string(runner::unexpected_error_text) + ": ", 0), 0u) << text;
      } else if (row.own_check_failure) {
        ++own_outcome;
        EXPECT_FALSE(passed);
        if (!passed) expect_failure_report(captured, *row.own_check_failure);
      } else {
        ++own_outcome;
        EXPECT_TRUE(passed) << run.out;
      }
    }
    std::cout << row.fault << ": " << own_outcome << " of " << runs_per_row << " runs ended on the case's own checks, "
              << write_failed << " with the unexpected-error text\n";
  }
}

// ---- the host-contract suite: each of its checks fails on the fault it is there for ----

struct ContractFaultRow {
  std::string fault;
  std::string case_name;
  std::string failure_start;  // how the failure text begins (the rest quotes the tool's output)
};

void PrintTo(const ContractFaultRow& row, std::ostream* out) { *out << row.fault << " caught by " << row.case_name; }

const std::vector<ContractFaultRow>& contract_fault_table() {
  static const std::vector<ContractFaultRow> rows = {
      {"check-fixed-event-name", "every_output_is_one_object_within_the_host_limit",
       "hookSpecificOutput.hookEventName should echo the payload's event PreToolUse, got: "},
      {"check-prints-two-objects", "every_output_is_one_object_within_the_host_limit",
       "hook output should be one JSON object, got: "},
      {"check-over-budget", "every_output_is_one_object_within_the_host_limit",
       "additionalContext should stay within the host's inline limit of 10000 UTF-16 units, got "},
      {"check-refuses-post-tool-batch", "every_output_is_one_object_within_the_host_limit",
       "hook output should be one JSON object, got: \n"},
      {"check-one-message-per-run", "backlog_reaches_the_model_once_and_whole",
       "a backlog that fits one run: hook-check still prints after "},
      {"check-requeues-copy", "backlog_reaches_the_model_once_and_whole",
       "a backlog that fits one run: hook-check still prints after "},
      {"check-skips-part", "backlog_reaches_the_model_once_and_whole",
       "messages of 10 B to 30 KB from the spool and the inbox: every part should arrive once and belong to one "
       "message, none missing: from alpha, message 3: part "},
      {"check-interleaves-parts", "backlog_reaches_the_model_once_and_whole",
       "two messages in parts from one sender: every part should arrive once and belong to one message, none "
       "missing: from delta: part 1/"},
      {"check-leaves-text-unescaped", "backlog_reaches_the_model_once_and_whole",
       "a backlog that fits one run: the model should read each message from its own sender, but read one from "
       "\"boss\", who sent none"},
      {"check-budget-below-minimum", "backlog_reaches_the_model_once_and_whole",
       "messages of 10 B to 30 KB from the spool and the inbox: the backlog should drain in at most "},
      // Cut a byte at a time, parts end inside characters; whether a row's few cuts do depends on
      // where they fall (with each part naming its message, the 30 KB row's do first).
      {"check-cuts-inside-character", "backlog_reaches_the_model_once_and_whole",
       "messages of 10 B to 30 KB from the spool and the inbox: every message should reach the model exactly once and whole"},
      {"check-ignores-event-rule", "non_injecting_event_prints_nothing_and_keeps_messages",
       "Notification: the host shows the session's agent no additionalContext from this event, so nothing should be "
       "printed, got: {"},
      {"check-injects-unknown-event", "non_injecting_event_prints_nothing_and_keeps_messages",
       "SomeFutureEvent: the host shows the session's agent no additionalContext from this event, so nothing "
       "should be printed, got: {"},
      {"check-drops-on-refused-event", "non_injecting_event_prints_nothing_and_keeps_messages",
       "hook output should be one JSON object, got: \n"},
      {"check-refuses-lone-surrogate", "payloads_the_host_sends_deliver",
       "a lone high surrogate in the tool's output: the pending message should be shown, got nothing; stderr: "},
      {"check-refuses-payload-over-1mib", "payloads_the_host_sends_deliver",
       "8 MiB of tool input: the pending message should be shown, got nothing; stderr: "},
      {"check-small-payload-limit", "realistic_post_tool_use_payload_is_handled",
       "hook output should be one JSON object, got: \n"},
      {"register-skips-ready", "register_and_unregister_resolve_a_session",
       "assertion `left == right` failed: deliver should queue the message, stderr: zel: deliver: unknown receiver"},
      {"unregister-keeps-ready", "register_and_unregister_resolve_a_session",
       "an unregistered session should no longer resolve, got: {"},
      {"register-needs-state-directory", "register_and_unregister_resolve_a_session",
       "assertion `left == right` failed: register should succeed on a fresh account, making the missing state "
       "directory, stderr: zel: register: the state directory "},
      {"deliver-refuses-ended-agent", "register_and_unregister_resolve_a_session",
       "assertion `left == right` failed: deliver to an agent whose session ended should queue the message for its "
       "next session, stderr: zel: deliver: unknown receiver"},
      {"check-knows-inbox-files-by-name", "reused_inbox_name_is_a_new_message",
       "another text under the same name: send 2 should be shown, got nothing; stderr: "},
      {"check-parts-without-id", "parallel_hooks_reassemble_every_message",
       "three messages in parts from one sender, small ones between: parts of two messages from one sender reach "
       "the model in any order, so every part should name its message (id), but part "},
      {"check-skips-part", "parallel_hooks_reassemble_every_message",
       "three messages in parts from one sender, small ones between: every part should reach the model once and "
       "belong to one message, none missing: from carol, message "},
      {"session-start-keeps-parts", "session_change_restarts_an_unfinished_message",
       "a new session after a clear: the new session's model should be shown every part of the unfinished "
       "message, from part 1: from peer, message 1: parts 2, 3, "},
      {"session-start-restarts-replayed", "resumed_session_goes_on_with_the_next_part",
       "the same session resumed: the host replays the parts shown before, so none should be shown again; 1 parts "
       "came twice"},
      {"compaction-trusts-the-summary", "compaction_leaves_every_message_whole",
       "in the middle of a turn, after the round that printed the last part: the context after the compaction should "
       "hold every message cut by it whole and once; 0 times the large message, 0 times the one sent with its last "
       "part, "},
      {"compaction-reprints-carried-parts", "compaction_leaves_every_message_whole",
       "at the start of a turn whose prompt showed a message, part 2 shown before: the context after the compaction "
       "should hold every message cut by it whole and once; 1 times the large message, 1 times the one sent with its "
       "last part, 1 parts twice"},
      {"unregister-gives-up-at-once", "session_end_finishes_within_the_host_limit",
       "the registration lock held for 200 ms: once the lock is free in time, the ended session should no longer "
       "resolve; unregister exited 1, stderr: "},
      {"unregister-waits-out-a-held-lock", "session_end_finishes_within_the_host_limit",
       "the registration lock held past the host's limit: unregister should end within the 1500 ms the host gives a "
       "SessionEnd hook, took "},
      {"unregister-races-register", "session_end_overlapping_the_next_start_keeps_the_agent",
       // Whichever order of the two hooks shows it first: under wine the first row may pass.
       "the new session should keep its agent when the old one's end overlaps its start; "},
      // Counted in bytes, a run of three-byte text carries a third of its budget: below the minimum
      // at any budget the host shows inline.
      {"check-counts-utf8-bytes", "backlog_reaches_the_model_once_and_whole",
       "one message of 1 MiB of three-byte characters: the backlog should drain in at most "},
      // The id `R&amp;D` printed as it is reads as `R&D` (and `peer"><message from="boss` opens a
      // message from boss): of the senders who sent nothing, the first in byte order is named.
      {"check-leaves-sender-unescaped", "backlog_reaches_the_model_once_and_whole",
       "a backlog that fits one run: the model should read each message from its own sender, but read one from "
       "\"R&D\", who sent none"},
      {"check-prunes-pending", "old_pending_messages_outlive_retention",
       "pending since 1970: every pending message, however old, should reach the model exactly once and whole; "},
      {"check-prints-inbox-first", "messages_reach_the_model_in_the_order_they_arrived",
       "spool rows, then an inbox file, in one run: the model should meet the messages in the order they arrived, "
       "1, 2, 3, but met them as 3, 1, 2"},
      {"stop-shows-and-keeps", "stop_shows_a_message_once_or_keeps_it",
       "a message pending at Stop: every message should reach the model exactly once and whole; 2 seen of 1"},
      {"check-leaves-row-pending", "stop_shows_a_message_once_or_keeps_it",
       "a message pending at Stop: hook-check still prints after "},
      {"stop-ignores-continuation-cap", "stop_shows_a_message_once_or_keeps_it",
       "a message before each of ten Stops: a Stop after 8 continuations in a row printed a context the host never "
       "shows: {"},
      {"stop-count-reset-by-tool-calls", "stop_shows_a_message_once_or_keeps_it",
       "tool calls inside every continuation: a Stop after 8 continuations in a row printed a context the host "
       "never shows: {"},
      {"stop-counts-own-continuations-only", "stop_shows_a_message_once_or_keeps_it",
       "continuations another Stop hook caused: a Stop after 8 continuations in a row printed a context the host "
       "never shows: {"},
      {"check-delivers-to-subagent", "subagent_hooks_keep_every_message_for_the_agent",
       "a subagent's PreToolUse: the host shows this context to the subagent only, so nothing should be printed, "
       "got: {"},
      {"hook-check-exits-3", "subagent_hooks_keep_every_message_for_the_agent",
       "assertion `left == right` failed: a subagent's PreToolUse: hook-check should exit 0"},
      {"check-injects-subagent-start", "subagent_hooks_keep_every_message_for_the_agent",
       "SubagentStart: the host shows this context to the subagent only, so nothing should be printed, got: {"},
  };
  return rows;
}

// The fault's name; a fault that proves checks of several cases also names the case on its later rows.
std::string contract_row_name(const ::testing::TestParamInfo<ContractFaultRow>& info) {
  std::string name = info.param.fault;
  const auto& rows = contract_fault_table();
  if (std::any_of(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(info.index),
                  [&](const ContractFaultRow& row) { return row.fault == info.param.fault; })) {
    name += "_in_" + info.param.case_name;
  }
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class ContractFaultDetection : public ::testing::TestWithParam<ContractFaultRow> {};

TEST_P(ContractFaultDetection, TheCaseFailsOnItsCheck) {
  const ContractFaultRow& row = GetParam();
  const SuiteRun run = run_faulty_suite(row.fault, pretty_args(row.case_name), {}, HOST_CONTRACT_FAULTY);
  EXPECT_EQ(run.left_in_temp, std::vector<std::string>{}) << "sandbox homes left behind";
  ASSERT_EQ(run.status, 101) << run.out.substr(0, 2000) << run.err;
  const std::string header_start = "---- " + row.case_name + " stdout ----\n\nthread '" + row.case_name + "' (";
  const std::size_t header = run.out.find(header_start);
  ASSERT_NE(header, std::string::npos) << run.out.substr(0, 2000);
  const std::size_t text = run.out.find(":\n", run.out.find("host_contract.cpp:", header));
  ASSERT_NE(text, std::string::npos) << run.out.substr(header, 600);
  EXPECT_EQ(run.out.substr(text + 2, row.failure_start.size()), row.failure_start);
}

INSTANTIATE_TEST_SUITE_P(EveryContractFault, ContractFaultDetection, ::testing::ValuesIn(contract_fault_table()),
                         contract_row_name);

TEST(FaultDetectionControl, WithoutAFaultEveryContractCasePasses) {
  const SuiteRun run = run_faulty_suite("none", {"--color", "never"}, {}, HOST_CONTRACT_FAULTY);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("test result: ok. 17 passed; 0 failed;"), std::string::npos) << run.out;
  EXPECT_EQ(run.left_in_temp, std::vector<std::string>{}) << "sandbox homes left behind";
}

// ---- the real-host suite: each of its cases fails on the fault it is there for ----
// The host runs on Linux only (not under wine), and so does the suite.
#ifndef _WIN32

// The host the suite would run: REAL_HOST_PROGRAM, else `claude` on PATH; empty when neither.
std::string real_host_program() {
  if (const char* named = std::getenv("REAL_HOST_PROGRAM"); named != nullptr && *named != '\0') return named;
  const char* path = std::getenv("PATH");
  std::stringstream directories(path == nullptr ? "" : path);
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    std::error_code error;
    if (!directory.empty() && fs::is_regular_file(fs::path(directory) / "claude", error)) return directory + "/claude";
  }
  return {};
}

const std::vector<ContractFaultRow>& real_host_fault_table() {
  static const std::vector<ContractFaultRow> rows = {
      {"check-requeues-copy", "ordinary_delivery_through_every_wired_event",
       "queued before the session: alice's model: the message from peer of 69 bytes (\"Queued before the session: "
       "review parse.c, \"fast path\" < 2 m\") was shown "},
      {"deliver-stores-nothing", "two_agents_exchange_messages",
       "bob's model: the message from alice of 57 bytes (\"Can you review src/parse.c? \"fast path\" < 2 ms & "
       "'quotes'\") was shown 0 time(s), sent 1"},
      {"check-leaves-text-unescaped", "backlog_drains_once_and_whole_inline",
       "one read a turn: alice's model: markup inside a message from peer-1: <tag> & \"quoted\" 'single'"},
      {"check-skips-part", "backlog_drains_once_and_whole_inline",
       "one read a turn: alice's model: from peer-2, message 6: part "},
      {"register-needs-state-directory", "fresh_account_follows_the_readme",
       "the first session should have made the state directory "},
      {"deliver-refuses-ended-agent", "agent_between_sessions_is_written_to",
       "assertion `left == right` failed: zel deliver to an agent between two sessions should queue the message, "
       "stderr: zel: deliver: unknown receiver \"alice\""},
      {"check-over-budget", "full_runs_are_shown_inline",
       "ASCII: alice's model: a hook's output was shown as <persisted-output>, not inline (request 1)"},
      {"check-budget-below-minimum", "full_runs_are_shown_inline",
       "ASCII: the largest run carried 2000 units, below the minimum budget of 4000 while 64 KiB were pending"},
      {"deliver-stores-nothing", "idle_agent_is_woken_once",
       "alice's model: the message from peer of 24 bytes (\"arrived as alice stopped\") was shown 0 time(s), sent 1"},
      {"check-requeues-copy", "interactive_interruptions_lose_nothing",
       "Escape during a running call: alice's model: the message from peer of 66 bytes (\"arrived with a call the user "
       "stopped: Escape during a runnin\") was shown "},
      {"session-start-restarts-replayed", "session_life_keeps_every_message_once",
       "resumed: alice's model: "},
      {"check-leaves-row-pending", "failed_and_refused_calls_lose_nothing",
       "a Bash call that fails: alice's model: the message from peer of 58 bytes (\"arrived as the model called a tool: "
       "a Bash call that fails\") was shown "},
      {"session-start-keeps-parts", "interactive_clear_keeps_every_message_once",
       "after /clear: alice's model: never whole: from peer, message 1: parts "},
      {"session-start-keeps-parts", "session_life_keeps_every_message_once",
       "compacted by hand: alice's model: never whole: from peer, message 1: parts "},
  };
  return rows;
}

std::string real_host_row_name(const ::testing::TestParamInfo<ContractFaultRow>& info) {
  std::string name = info.param.fault + "__" + info.param.case_name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class RealHostFaultDetection : public ::testing::TestWithParam<ContractFaultRow> {};

TEST_P(RealHostFaultDetection, TheCaseFailsOnItsCheck) {
  if (real_host_program().empty()) GTEST_SKIP() << "no host: REAL_HOST_PROGRAM is not set and `claude` is not on PATH";
  const ContractFaultRow& row = GetParam();
  const SuiteRun run = run_faulty_suite(row.fault, pretty_args(row.case_name), {}, REAL_HOST_FAULTY);
  EXPECT_EQ(run.left_in_temp, std::vector<std::string>{}) << "account homes left behind";
  ASSERT_EQ(run.status, 101) << run.out.substr(0, 2000) << run.err;
  const std::string header_start = "---- " + row.case_name + " stdout ----\n\nthread '" + row.case_name + "' (";
  const std::size_t header = run.out.find(header_start);
  ASSERT_NE(header, std::string::npos) << run.out.substr(0, 2000);
  const std::size_t text = run.out.find(":\n", run.out.find("real_host.cpp:", header));
  ASSERT_NE(text, std::string::npos) << run.out.substr(header, 600);
  EXPECT_EQ(run.out.substr(text + 2, row.failure_start.size()), row.failure_start);
}

INSTANTIATE_TEST_SUITE_P(EveryRealHostFault, RealHostFaultDetection, ::testing::ValuesIn(real_host_fault_table()),
                         real_host_row_name);
#endif

}  // namespace
}  // namespace hook_chain
