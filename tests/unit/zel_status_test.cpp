// `zel status`, run as a child process against throw-away homes: what it shows of the agents and
// of one agent's pending messages, that it changes no byte of the state directory even while
// hooks run beside it, and its refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/file_bytes.h"
#include "tests/support/tool_sandbox.h"
#include "tests/unit/zel_subcommand_runs.h"
#include "tests/unit/zel_tool_home.h"

namespace {

using namespace zel_tests;

// Whole seconds, so a stamp taken in the same second as a bound equals it; the checks against this
// clock therefore use >= and <=.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every entry below `root`, links not followed: its kind, and for a file its bytes and time.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Keyed by relative path, so two snapshots compare equal whatever order the directory iteration
  // took, and an entry added, removed or changed makes them differ.
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status reports the link itself, so a link is recorded as "other" and its target is
    // not read.
    const auto status = it->symlink_status();
    std::string seen = fs::is_directory(status) ? "directory" : fs::is_regular_file(status) ? "file" : "other";
    if (fs::is_regular_file(status)) {
      // The write time is kept beside the bytes so that a file rewritten with the same content
      // still counts as a change.
      seen += " " + std::to_string(fs::last_write_time(it->path()).time_since_epoch().count()) + " " +
              read_bytes(it->path());
    }
    tree[fs::relative(it->path(), root).generic_string()] = seen;
  }
  return tree;
}

// alice: one message printed whole, one begun in parts, one waiting in the inbox; bob: nothing;
// carl: unregistered.
struct Seeded {
  // These two bracket the seeding: an arrival stamped by a delivery in between lies within them,
  // both ends included.
  std::int64_t before = 0;
  std::int64_t after = 0;
};

Seeded seed(const ToolHome& home) {
  // The clock is read before the first delivery; reading it later could put a bound after a real
  // arrival.
  Seeded times{unix_now(), 0};
  home.register_agent("alice", "session-alice");
  home.register_agent("bob", "session-bob");
  home.register_agent("carl", "session-carl");
  // The info record stays behind, which is why status can still list carl with his session while
  // calling him unregistered.
  fs::remove(home.perch("carl") / "ready");
  EXPECT_EQ(home.deliver("alice", "bob", "hello").exit_code, 0);
  // Long enough that one run cannot print it whole, so the second hook-check below leaves it begun
  // but unfinished.
  EXPECT_EQ(home.deliver("alice", "dora", std::string(20000, 'x')).exit_code, 0);
  EXPECT_EQ(home.hook_check("session-alice").exit_code, 0);  // prints "hello"
  EXPECT_EQ(home.hook_check("session-alice").exit_code, 0);  // prints dora's part 1
  // Placed after both hook-checks, since a hook-check moves inbox files into the spool. The first
  // line names the sender and is not part of the body, so the size shown must be 2, for "hi".
  write_bytes(home.perch("alice") / "inbox" / "123-from-eve.msg", "__REPLY_TO__:eve\nhi");
  times.after = unix_now();
  return times;
}

TEST(ZelStatus, ShowsTheAgentsAndOneAgentsPendingMessagesWithSenderSizeArrivalAndParts) {
  ToolHome home;
  const Seeded times = seed(home);

  const ToolRun by_id = home.status({"alice", "--json"});
  // No id is given here: the agent has to be found from the session, and the output must match the
  // lookup by id to the byte.
  const ToolRun by_session = home.status({"--json"}, "session-alice");
  const ToolRun text = home.status({"alice"});

  ASSERT_EQ(by_id.exit_code, 0) << by_id.err;
  EXPECT_EQ(by_session.out, by_id.out) << by_session.err;
  // With exceptions turned off, bad JSON gives a discarded value, and the assertion can then print
  // the raw output.
  const Json shown = Json::parse(by_id.out, nullptr, false);
  ASSERT_FALSE(shown.is_discarded()) << by_id.out;
  EXPECT_EQ(shown["agents"], Json::parse(R"([
      {"id": "alice", "registered": true, "session_id": "session-alice"},
      {"id": "bob", "registered": true, "session_id": "session-bob"},
      {"id": "carl", "registered": false, "session_id": "session-carl"}])"));
  EXPECT_EQ(shown["agent"], "alice");
  const Json& pending = shown["pending"];
  // An ASSERT, because the lines below index both entries. bob's "hello" is absent since it was
  // printed whole.
  ASSERT_EQ(pending.size(), 2u) << pending;
  EXPECT_EQ(pending[0]["from"], "dora");
  // The full length of the body, not what is left after the first part.
  EXPECT_EQ(pending[0]["size"], 20000);
  EXPECT_EQ(pending[0]["parts_printed"], 1);
  EXPECT_GE(pending[0]["part_count"].get<int>(), 3) << "20,000 bytes take three runs at least";
  EXPECT_EQ(pending[0]["in_inbox"], false);
  EXPECT_GE(pending[0]["arrived_at"].get<std::int64_t>(), times.before);
  EXPECT_LE(pending[0]["arrived_at"].get<std::int64_t>(), times.after);
  EXPECT_EQ(pending[1]["from"], "eve");
  EXPECT_EQ(pending[1]["size"], 2);
  EXPECT_EQ(pending[1]["in_inbox"], true);
  // Two seconds of slack, unlike the bounds for dora: no delivery stamped this file, and the 123
  // in its name lies far outside the window.
  EXPECT_GE(pending[1]["arrived_at"].get<std::int64_t>(), times.before - 2);
  EXPECT_LE(pending[1]["arrived_at"].get<std::int64_t>(), times.after + 2);

  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("\"carl\" not registered, session \"session-carl\""), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("pending for \"alice\": 2"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("from \"dora\", 20000 bytes, arrived "), std::string::npos) << text.out;
  // The total is left open here because it depends on where the body is cut; the JSON check above
  // sets its lower bound.
  EXPECT_NE(text.out.find(", parts 1 of "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("from \"eve\", 2 bytes"), std::string::npos) << text.out;
}

TEST(ZelStatus, ChangesNoByteOfTheStateDirectoryEvenBesideRunningHooks) {
  ToolHome home;
  seed(home);
  // Hooks and deliveries of alice run while status reads her: every status run must still read.
  std::atomic<bool> hooks_done{false};
  // The lambda holds home and hooks_done by reference, so the thread has to be joined before
  // either goes out of scope.
  std::thread hooks([&] {
    for (int round = 0; round < 8; ++round) {
      home.deliver("alice", "bob", "round " + std::to_string(round));
      home.hook_check("session-alice");
      home.hook_idle("session-bob");
    }
    hooks_done = true;
  });
  int reads_beside_hooks = 0;
  // The eight rounds start 24 child processes, which leaves time for status runs to overlap them.
  while (!hooks_done) {
    const ToolRun run = home.status({"alice", "--json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(Json::parse(run.out, nullptr, false).is_discarded()) << run.out;
    ++reads_beside_hooks;
  }
  hooks.join();
  // Guards against an empty proof: had the loop never turned, its checks would have passed without
  // running.
  EXPECT_GT(reads_beside_hooks, 0);

  // Then, with every hook ended, status runs (several at once) leave the whole tree as it was.
  std::vector<std::thread> readers;
  // dan's session was never looked up: resolving it must not fill the session cache either.
  home.register_agent("dan", "session-dan");
  // Taken after dan is registered, because registering writes files of its own.
  const auto before = tree_of(home.root());
  // Agent id, session, text and JSON are mixed, so both lookups and both output forms are covered.
  // The last entry has no arguments and relies on dan's session alone.
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"alice"}, ""}, {{"--json"}, "session-alice"}, {{"bob", "--json"}, ""}, {{}, "session-dan"}};
  for (const auto& [arguments, session] : runs) {
    // The arguments and session are copied into each thread, while home is shared by reference.
    // Four threads of three runs make twelve reads, overlapping one another.
    readers.emplace_back([&home, arguments, session] {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(home.status(arguments, session).exit_code, 0);
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(tree_of(home.root()), before);
}

// Whatever the table marks read-only changes no byte of the state directory: run on a seeded home,
// for an agent and for a session never looked up (the session cache stays as it was).
TEST(ZelReadOnlySubcommands, ChangeNoByteOfTheStateDirectory) {
  ToolHome home;
  seed(home);
  home.register_agent("dan", "session-dan");
  const auto before = tree_of(home.root());
  for (const zel::Subcommand* subcommand : zel::subcommands()) {
    if (subcommand->access != zel::Access::ReadsOnly) continue;
    SCOPED_TRACE(subcommand->name);
    for (const std::string agent : {"alice", "carl"}) {
      const SubcommandRun run = run_of(*subcommand, {agent, hook_check_payload("session-dan")});
      const ToolRun result = home.run(run.args, run.input, "session-dan");
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(tree_of(home.root()), before);
    }
  }
}

#ifndef _WIN32
// A hook's standard error reaches nobody, so status is where a person learns that others can list
// the state directory: in the text and in the JSON, every time it is asked, and nothing when the
// directory is owner-only.
TEST(ZelStatus, ShowsAStateDirectoryOpenToOthers) {
  for (const auto& [mode, shown] : std::vector<std::pair<fs::perms, std::string>>{
           {fs::perms(0700), ""}, {fs::perms(0750), "0750"}, {fs::perms(0755), "0755"}}) {
    SCOPED_TRACE(shown);
    ToolHome home;
    home.register_agent("alice", "session-alice");
    fs::permissions(home.state(), mode);
    ASSERT_EQ(home.hook_check("session-alice").exit_code, 0);  // its one report on standard error is gone
    const auto before = tree_of(home.root());

    const ToolRun json = home.status({"--json"});
    const ToolRun text = home.status({});

    ASSERT_EQ(json.exit_code, 0) << json.err;
    const Json parsed = Json::parse(json.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json.out;
    EXPECT_EQ(parsed["state_directory_open_to_others"], shown.empty() ? Json(nullptr) : Json(shown));
    ASSERT_EQ(text.exit_code, 0) << text.err;
    const bool warned = text.out.find("has permissions " + shown + ": other users can list it") != std::string::npos;
    EXPECT_EQ(warned, !shown.empty()) << text.out;
    EXPECT_EQ(text.out.find("permissions") != std::string::npos, !shown.empty()) << text.out;
    EXPECT_EQ(tree_of(home.root()), before);
  }
}
#endif

TEST(ZelStatus, RefusesWithAReasonWhatItCannotRead) {
  // Exit code 2 goes with a request that cannot be met as asked, 1 with state that cannot be read.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string session;
    int exit_code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an unknown agent", {"nobody"}, "", 2, "no agent \"nobody\""},
      {"an id that is no path component", {"../alice"}, "", 2, "invalid agent id"},
      {"a session no agent carries", {}, "session-nobody", 2, "no agent is registered for session"},
      {"two agent ids", {"alice", "bob"}, "", 2, "usage: zel status [ID] [--json]"},
      {"an unknown option", {"--all"}, "", 2, "usage: zel status [ID] [--json]"},
      {"a spool that is no database", {"bob"}, "", 1, "spool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHome home;
    home.register_agent("alice", "session-alice");
    home.register_agent("bob", "session-bob");
    // The text does not begin with SQLite's header string. It is there in each case, but just the
    // case that asks for bob expects the complaint about the spool.
    write_bytes(home.perch("bob") / "spool.db", "not a database, but long enough to hold a header of some kind.....");
    const auto before = tree_of(home.root());

    const ToolRun run = home.status(c.arguments, c.session);

    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // A refusal writes to standard error alone, so a caller parsing the output never meets half a
    // report.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("zel: status: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // Refusing must be as free of side effects as reading, including in the damaged spool.
    EXPECT_EQ(tree_of(home.root()), before);
  }
}

}  // namespace
