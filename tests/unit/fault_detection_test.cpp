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
#include <map>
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
#include <tuple>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "runner/check.h"
#include "runner/options.h"
#include "tests/hook_chain_checks.h"
#include "tests/hook_chain_text.h"
#include "tests/hook_chain_tool.h"
#include "tests/support/child_run.h"
#include "tests/support/json_lines.h"
#include "tests/support/suite_listing.h"
#include "tests/support/xmllint.h"
#include "tests/unit/fault_catalogue.h"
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

using fault_catalogue::Entry;
using fault_catalogue::Proof;

// A row for every platform the test runs on.
std::vector<Entry> runnable_rows(Proof proof) {
  std::vector<Entry> rows = fault_catalogue::rows_of(proof);
#ifdef _WIN32
  std::erase_if(rows, [](const Entry& row) { return row.posix_only; });
#endif
  return rows;
}

std::string read_whole_file(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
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

// ---- running the suite built against the faulty tool ----

// A check or tool run as a run of the suite noted it (hook_chain_checks.h).
struct CheckNote {
  std::string case_name;
  std::string name;
  unsigned line = 0;
};

struct SuiteRun {
  std::optional<std::int32_t> status;
  std::string out;
  std::string err;
  std::vector<std::string> left_in_temp;  // what the run left in its own temporary directory
  std::vector<CheckNote> notes;           // the checks it reached, in order
};

std::vector<CheckNote> read_notes(const fs::path& log) {
  std::vector<CheckNote> notes;
  std::istringstream lines(read_whole_file(log));
  for (std::string text; std::getline(lines, text);) {
    const std::size_t first = text.find('\t');
    const std::size_t second = text.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      ADD_FAILURE() << "not a check note: " << text;
      continue;
    }
    notes.push_back({text.substr(0, first), text.substr(first + 1, second - first - 1),
                     static_cast<unsigned>(std::stoul(text.substr(second + 1)))});
  }
  return notes;
}

// The line the report must name for `row`: that of the last check the run reached, which must be
// the row's check, as the run noted it.
std::optional<unsigned> line_of_failed_check(const SuiteRun& run, const Entry& row) {
  if (run.notes.empty()) {
    ADD_FAILURE() << "the run noted no check";
    return std::nullopt;
  }
  const CheckNote& last = run.notes.back();
  EXPECT_EQ(last.case_name, row.case_name);
  if (last.name != row.check) {
    ADD_FAILURE() << "the case stopped at check " << last.name << " (line " << last.line << "), not at " << row.check;
    return std::nullopt;
  }
  return last.line;
}

// Checks a failed case's captured output: one failure report naming the case and the line of the
// check that should fail, then the exact failure text, then the hint.
void expect_failure_report(const std::string& captured, const Entry& row, std::optional<unsigned> line) {
  const std::size_t header_end = captured.find('\n', 1);
  ASSERT_NE(header_end, std::string::npos) << captured.substr(0, 400);
  const std::string header = captured.substr(0, header_end + 1);
  static const std::regex header_form(R"(\nthread '([a-z_]+)' \(\d+\) panicked at ([^:]+):(\d+):(\d+):\n)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(header, parts, header_form)) << header;
  EXPECT_EQ(parts[1].str(), row.case_name);
  EXPECT_EQ(parts[2].str(), reported_source);
  if (line) {
    EXPECT_EQ(std::stoul(parts[3].str()), *line) << "the report points at another line than " << row.check;
  }
  EXPECT_GT(std::stoul(parts[4].str()), 0u);
  expect_same_text(captured.substr(header.size()), row.failure + "\n" + std::string(backtrace_hint),
                   "the failure text and hint");
}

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
  const fs::path notes = fresh_directory("fault_detection_notes");  // beside the temporary directory it judges
  const fs::path log = notes / "checks";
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
                 {"RUNNER_BACKTRACE", "0"},
                 {hook_chain::check_log_setting, log.string()}};
  // A name given again takes its last value, so an extra setting overrides the one above.
  command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
  command.stdin_mode = platform::StreamMode::Null;
  platform::ChildOutput output = test_support::run_child(command);
  SuiteRun run{output.exit_code, std::move(output.stdout_bytes), std::move(output.stderr_bytes), {}, {}};
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(temp, error)) run.left_in_temp.push_back(entry.path().string());
  fs::remove_all(temp, error);
  if (fs::exists(log)) run.notes = read_notes(log);
  fs::remove_all(notes, error);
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

std::string row_name(const ::testing::TestParamInfo<Entry>& info) {
  std::string name = info.param.fault + "__" + info.param.case_name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class FaultDetection : public ::testing::TestWithParam<Entry> {};

TEST_P(FaultDetection, ConsoleReport) {
  const Entry& row = GetParam();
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
  expect_failure_report(failed_case_output(run.out, row.case_name), row, line_of_failed_check(run, row));
}

TEST_P(FaultDetection, JsonEvents) {
  const Entry& row = GetParam();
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
    expect_failure_report(events[2]["stdout"].get<std::string>(), row, line_of_failed_check(run, row));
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
  const Entry& row = GetParam();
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
  if (row.status != 0) {
    expect_failure_report(xpath_value(document, "string(" + testcase + "/system-out)"), row,
                          line_of_failed_check(run, row));
  }
  std::error_code error;
  fs::remove_all(directory, error);
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultDetection, ::testing::ValuesIn(runnable_rows(Proof::hook_chain)), row_name);

// ---- every check a tool fault can reach has a fault that fails exactly it ----

// A run of the whole suite without a fault notes every check each case reaches; a check after the
// case's first tool run must be the check of a row of that case. The checks before it judge the
// suite's own fixtures, which no tool fault can reach; the tool runs are proven by their own rows.
TEST(FaultDetectionCoverage, EveryCheckAfterAToolRunHasAFaultThatFailsIt) {
  std::set<std::pair<std::string, std::string>> proven;  // case and name of a check that some row fails
  for (const Entry& row : fault_catalogue::rows_of(Proof::hook_chain)) {
    if (row.status != 0) proven.emplace(row.case_name, row.check);
  }
  const SuiteRun run = run_faulty_suite("none", {"--color", "never"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_FALSE(run.notes.empty()) << "the suite noted no check in " << hook_chain::check_log_setting;
  std::map<std::string, std::map<std::string, unsigned>> reached;  // case: check name and its line
  std::set<std::string> tool_has_run;
  for (const CheckNote& note : run.notes) {
    const bool tool_run = note.name.starts_with("run ");
    const auto [at, added] = reached[note.case_name].emplace(note.name, note.line);
    EXPECT_TRUE(added || at->second == note.line)
        << note.case_name << " has two checks named " << note.name << ", at lines " << at->second << " and "
        << note.line;
    if (tool_has_run.contains(note.case_name) && !tool_run) {
      EXPECT_TRUE(proven.contains({note.case_name, note.name}))
          << "no fault row fails " << note.case_name << " at " << note.name << " (line " << note.line << ")";
    }
    if (tool_run) tool_has_run.insert(note.case_name);
  }
  // A row naming a check its case never reaches would fail only when run; say so here at once.
  for (const auto& [case_name, check] : proven) {
    EXPECT_TRUE(reached[case_name].contains(check)) << case_name << " has no check named " << check;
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

// The catalogue's row of `fault` caught by `case_name`, for another fault that fails the same way.
std::optional<Entry> failure_of_row(std::string_view fault, std::string_view case_name, std::string other_fault) {
  for (Entry row : fault_catalogue::rows_of(Proof::hook_chain)) {
    if (row.fault != fault || row.case_name != case_name) continue;
    row.fault = std::move(other_fault);
    return row;
  }
  ADD_FAILURE() << "the catalogue has no row of " << fault << " caught by " << case_name;
  return std::nullopt;
}

struct SkippedInputRow {
  std::string fault;
  std::string case_name;
  std::optional<Entry> own_check_failure;  // how the case ends when the payload write wins the race
  std::string tool_call;                   // the noted run that reports a failed write
};

// A tool that exits without reading its standard input races the suite's write of the payload:
// the write lands in the pipe buffer (the case then judges what the tool did), or it meets a
// closed pipe (the case ends with the unexpected-error text). Either way the run must end, with
// a report, never by a signal. A deliver that skips its input stores nothing and makes no
// `.has-messages`, so the chain case then ends as under `deliver-skips-has-messages`.
TEST(ToolThatSkipsItsInput, EndsOnTheCaseChecksOrWithTheUnexpectedErrorText) {
  const std::vector<SkippedInputRow> rows = {
      {"hook-check-skips-input", "hook_check_no_messages_returns_empty", std::nullopt,
       hook_chain::run_check_name("hook-check")},
      {"deliver-skips-input", "full_hook_chain_deliver_check_idle",
       failure_of_row("deliver-skips-has-messages", "full_hook_chain_deliver_check_idle", "deliver-skips-input"),
       hook_chain::run_check_name("deliver")},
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
        const Entry write_failure{row.fault, Proof::hook_chain, row.case_name, row.tool_call, 101, expected, ""};
        expect_failure_report(captured, write_failure, line_of_failed_check(run, write_failure));
        EXPECT_EQ(text.rfind(std::string(runner::unexpected_error_text) + ": ", 0), 0u) << text;
      } else if (row.own_check_failure) {
        ++own_outcome;
        EXPECT_FALSE(passed);
        if (!passed) {
          expect_failure_report(captured, *row.own_check_failure, line_of_failed_check(run, *row.own_check_failure));
        }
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

// The fault's name; a fault that proves checks of several cases also names the case on its later rows.
std::string contract_row_name(const ::testing::TestParamInfo<Entry>& info) {
  std::string name = info.param.fault;
  static const std::vector<Entry> rows = runnable_rows(Proof::host_contract);
  if (std::any_of(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(info.index),
                  [&](const Entry& row) { return row.fault == info.param.fault; })) {
    name += "_in_" + info.param.case_name;
  }
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class ContractFaultDetection : public ::testing::TestWithParam<Entry> {};

TEST_P(ContractFaultDetection, TheCaseFailsOnItsCheck) {
  const Entry& row = GetParam();
  const SuiteRun run = run_faulty_suite(row.fault, pretty_args(row.case_name), {}, HOST_CONTRACT_FAULTY);
  EXPECT_EQ(run.left_in_temp, std::vector<std::string>{}) << "sandbox homes left behind";
  ASSERT_EQ(run.status, 101) << run.out.substr(0, 2000) << run.err;
  const std::string header_start = "---- " + row.case_name + " stdout ----\n\nthread '" + row.case_name + "' (";
  const std::size_t header = run.out.find(header_start);
  ASSERT_NE(header, std::string::npos) << run.out.substr(0, 2000);
  const std::size_t text = run.out.find(":\n", run.out.find("host_contract.cpp:", header));
  ASSERT_NE(text, std::string::npos) << run.out.substr(header, 600);
  EXPECT_EQ(run.out.substr(text + 2, row.failure.size()), row.failure);
}

INSTANTIATE_TEST_SUITE_P(EveryContractFault, ContractFaultDetection, ::testing::ValuesIn(runnable_rows(Proof::host_contract)),
                         contract_row_name);

TEST(FaultDetectionControl, WithoutAFaultEveryContractCasePasses) {
  const SuiteRun run = run_faulty_suite("none", {"--color", "never"}, {}, HOST_CONTRACT_FAULTY);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(test_support::all_listed_passed(HOST_CONTRACT_FAULTY)), std::string::npos) << run.out;
  EXPECT_EQ(run.left_in_temp, std::vector<std::string>{}) << "sandbox homes left behind";
}

// Every case of the contract has checks, and each check is proven by a row: a case with no row has
// a check nothing proves; a row whose case the suite does not list proves nothing.
TEST(FaultDetectionCoverage, EveryContractCaseHasARowAndEveryRowACase) {
  const std::vector<std::string> listed = test_support::listed_cases(HOST_CONTRACT_FAULTY);
  const std::set<std::string> cases(listed.begin(), listed.end());
  std::set<std::string> proven;
  for (const Entry& row : fault_catalogue::rows_of(Proof::host_contract)) {
    EXPECT_TRUE(cases.contains(row.case_name)) << row.fault << ": host_contract lists no case " << row.case_name;
    proven.insert(row.case_name);
  }
  for (const std::string& name : cases) EXPECT_TRUE(proven.contains(name)) << "no fault row proves " << name;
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

std::string real_host_row_name(const ::testing::TestParamInfo<Entry>& info) {
  std::string name = info.param.fault + "__" + info.param.case_name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class RealHostFaultDetection : public ::testing::TestWithParam<Entry> {};

TEST_P(RealHostFaultDetection, TheCaseFailsOnItsCheck) {
  if (real_host_program().empty()) GTEST_SKIP() << "no host: REAL_HOST_PROGRAM is not set and `claude` is not on PATH";
  const Entry& row = GetParam();
  const SuiteRun run = run_faulty_suite(row.fault, pretty_args(row.case_name), {}, REAL_HOST_FAULTY);
  EXPECT_EQ(run.left_in_temp, std::vector<std::string>{}) << "account homes left behind";
  ASSERT_EQ(run.status, 101) << run.out.substr(0, 2000) << run.err;
  const std::string header_start = "---- " + row.case_name + " stdout ----\n\nthread '" + row.case_name + "' (";
  const std::size_t header = run.out.find(header_start);
  ASSERT_NE(header, std::string::npos) << run.out.substr(0, 2000);
  const std::size_t text = run.out.find(":\n", run.out.find("real_host.cpp:", header));
  ASSERT_NE(text, std::string::npos) << run.out.substr(header, 600);
  EXPECT_EQ(run.out.substr(text + 2, row.failure.size()), row.failure);
}

INSTANTIATE_TEST_SUITE_P(EveryRealHostFault, RealHostFaultDetection,
                         ::testing::ValuesIn(fault_catalogue::rows_of(Proof::real_host)), real_host_row_name);
#endif

// ---- the document shows the catalogue ----

// The tables of docs/faults.md stand between a line "<!-- fault catalogue: PROOF[, PROOF...] -->" and
// the next "<!-- end of fault catalogue -->"; each must be the catalogue's table of those rows.
constexpr std::string_view table_opening = "<!-- fault catalogue: ";
constexpr std::string_view table_closing = "<!-- end of fault catalogue -->\n";

// `document` with each of its tables rendered from the catalogue; the proofs it shows are added to `shown`.
std::string with_catalogue_tables(const std::string& document, std::set<Proof>& shown) {
  std::string rendered;
  std::size_t at = 0;
  for (std::size_t opening; (opening = document.find(table_opening, at)) != std::string::npos;) {
    const std::size_t names_end = document.find(" -->\n", opening);
    const std::size_t closing = document.find(table_closing, opening);
    if (names_end == std::string::npos || closing == std::string::npos || closing < names_end) {
      ADD_FAILURE() << "a catalogue table opened at byte " << opening << " is not closed";
      return document;
    }
    std::vector<Proof> proofs;
    std::istringstream names(document.substr(opening + table_opening.size(), names_end - opening - table_opening.size()));
    for (std::string name; std::getline(names >> std::ws, name, ',');) {
      const std::optional<Proof> proof = fault_catalogue::proof_named(name);
      if (!proof) ADD_FAILURE() << "the document names no proof the catalogue knows: " << name;
      if (proof) proofs.push_back(*proof);
      if (proof) shown.insert(*proof);
    }
    rendered += document.substr(at, names_end + 5 - at) + fault_catalogue::catalogue_table(proofs) +
                std::string(table_closing);
    at = closing + table_closing.size();
  }
  return rendered + document.substr(at);
}

TEST(FaultCatalogueDocument, ShowsEveryRowAsTheCatalogueHoldsIt) {
  const fs::path source = fs::path(SOURCE_ROOT) / "docs" / "faults.md";
  const std::string document = read_whole_file(source);
  ASSERT_FALSE(document.empty()) << "cannot read " << source;
  std::set<Proof> shown;
  const std::string expected = with_catalogue_tables(document, shown);
  for (const Entry& row : fault_catalogue::fault_catalogue()) {
    EXPECT_TRUE(shown.contains(row.proof)) << "no table of the document shows the rows of " << row.case_name;
  }
  if (document == expected) return;
  const fs::path written = fs::path(BUILD_ROOT) / "faults.md";
  std::ofstream(written, std::ios::binary) << expected;
  expect_same_text(document, expected, "docs/faults.md");
  ADD_FAILURE() << "docs/faults.md does not show the catalogue; the document as it should stand is in " << written
                << " (copy it over docs/faults.md)";
}

// Every row is one a reader can tell apart and act on.
TEST(FaultCatalogue, EachRowSaysWhatTheToolDoesAndHowItIsCaught) {
  std::set<std::tuple<std::string, Proof, std::string>> rows;
  for (const Entry& row : fault_catalogue::fault_catalogue()) {
    EXPECT_FALSE(fault_catalogue::does_of(row).empty()) << row.fault << ": its first row says what the tool does";
    EXPECT_TRUE(rows.emplace(row.fault, row.proof, row.case_name).second)
        << row.fault << " has two rows for " << row.case_name;
    EXPECT_TRUE(row.status == 0 || !row.failure.empty()) << row.fault << ": a failing row gives its text";
    EXPECT_EQ(row.status == 0 || row.proof != Proof::hook_chain, row.check.empty())
        << row.fault << ": a failing hook_chain row names its check, and only such a row";
  }
}

}  // namespace
}  // namespace hook_chain
