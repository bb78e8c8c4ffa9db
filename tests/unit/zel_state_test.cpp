// The reference zel tool's state directory as a user's machine leaves it after weeks: links inside
// it, ids a file system would alias, several registrations naming one session, sessions with no
// agent, inbox files still being written, and a state directory whose name is not UTF-8. The tool
// runs as a child process against throw-away homes; the inbox writer is called in process.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/state_entries.h"
#include "tests/hook_chain_tool.h"
#include "tests/support/hook_messages.h"
#include "tests/support/file_bytes.h"
#include "tests/support/tool_sandbox.h"
#include "tests/unit/zel_subcommand_runs.h"
#include "tests/unit/zel_tool_home.h"
#include "zel/inbox.h"
#include "zel/layout.h"
#include "zel/spool_stamp.h"

#ifndef _WIN32
#include <sys/fsuid.h>
#include <unistd.h>
#endif

namespace {

using namespace zel_tests;

// Every message the host was shown, as sender -> bodies, from one hook-check's output.
std::multimap<std::string, std::string> shown_messages(const ToolRun& run) {
  std::multimap<std::string, std::string> shown;
  const std::string context = printed_context(run);
  const std::string opening = "<message from=\"";
  const std::string closing = "</message>";
  for (auto start = context.find(opening); start != std::string::npos; start = context.find(opening, start)) {
    const auto from_end = context.find("\">", start);
    const auto body_end = context.find(closing, from_end);
    if (from_end == std::string::npos || body_end == std::string::npos) {
      ADD_FAILURE() << "malformed message element in: " << context.substr(start, 200);
      break;
    }
    shown.emplace(context.substr(start + opening.size(), from_end - start - opening.size()),
                  context.substr(from_end + 2, body_end - from_end - 2));
    start = body_end;
  }
  return shown;
}

std::int64_t pending_rows(const fs::path& spool) {
  if (!fs::exists(spool)) return 0;
  sqlite3* db = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(utf8(spool).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// Every entry below `root` with its content (files) or kind, links not followed.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    const std::string name = utf8(fs::relative(it->path(), root));
    if (fs::is_symlink(status)) {
      tree[name] = "link";
    } else if (fs::is_regular_file(status)) {
      tree[name] = read_bytes(it->path());
    } else {
      tree[name] = "directory";
    }
  }
  return tree;
}

// Symbolic links need a privilege on Windows that a test run may not have.
bool make_link(const fs::path& target, const fs::path& link) {
  std::error_code error;
  if (fs::is_directory(target)) {
    fs::create_directory_symlink(target, link, error);
  } else {
    fs::create_symlink(target, link, error);
  }
  return !error;
}

void set_ready_time(const fs::path& perch, fs::file_time_type when) { fs::last_write_time(perch / "ready", when); }

// ---------------------------------------------------------------------------------------------
// Links inside the state directory: reported, never followed; nothing outside is read, created
// or removed.

struct LinkCase {
  const char* name;
  // Places one link in the home of agent "owner" (session "s-owner") towards `outside`; false
  // when the system does not let the test create links.
  std::function<bool(const ToolHome&, const fs::path& outside)> arrange;
  std::vector<std::string> args;
  std::optional<int> exit_code;  // deliver's; hooks always exit 0
};

TEST(ZelLinks, ALinkedEntryIsReportedAndNothingOutsideTheStateDirectoryIsTouched) {
  const LinkCase cases[] = {
      {"perch",
       [](const ToolHome& home, const fs::path& outside) {
         fs::remove_all(home.perch("owner"));
         return make_link(outside / "victim", home.perch("owner"));
       },
       {"deliver", "owner", "friend"},
       2},
      {"perches directory",
       [](const ToolHome& home, const fs::path& outside) {
         fs::remove_all(home.perches());
         fs::create_directories(outside / "victim-home");
         fs::rename(outside / "victim", outside / "victim-home" / "owner");
         return make_link(outside / "victim-home", home.perches());
       },
       {"deliver", "owner", "friend"},
       2},
      {"spool.db",
       [](const ToolHome& home, const fs::path& outside) {
         return make_link(outside / "victim" / "spool.db", home.perch("owner") / "spool.db");
       },
       {"deliver", "owner", "friend"},
       1},
      {"spool.db-wal",
       [](const ToolHome& home, const fs::path& outside) {
         return make_link(outside / "victim" / "spool.db-wal", home.perch("owner") / "spool.db-wal");
       },
       {"deliver", "owner", "friend"},
       1},
      {".has-messages",
       [](const ToolHome& home, const fs::path& outside) {
         return make_link(outside / "victim" / "created-by-zel", home.perch("owner") / ".has-messages");
       },
       {"deliver", "owner", "friend"},
       1},
      {"info.json",
       [](const ToolHome& home, const fs::path& outside) {
         fs::remove(home.perch("owner") / "info.json");
         return make_link(outside / "victim" / "info.json", home.perch("owner") / "info.json");
       },
       {"deliver", "owner", "friend"},
       2},
      {"inbox",
       [](const ToolHome& home, const fs::path& outside) {
         fs::remove_all(home.perch("owner") / "inbox");
         return make_link(outside / "victim" / "inbox", home.perch("owner") / "inbox");
       },
       {"hook-check"},
       std::nullopt},
      {"inbox file",
       [](const ToolHome& home, const fs::path& outside) {
         return make_link(outside / "private.txt", home.perch("owner") / "inbox" / "1-1.msg");
       },
       {"hook-check"},
       std::nullopt},
      {".idle-ready",
       [](const ToolHome& home, const fs::path& outside) {
         return make_link(outside / "victim" / "created-by-zel", home.perch("owner") / ".idle-ready");
       },
       {"hook-idle"},
       std::nullopt},
      {".spool-seen",
       [](const ToolHome& home, const fs::path& outside) {
         // A spool that a run then finds empty: that run keeps the spool's stamp, so it meets the link.
         home.deliver("owner", "friend", "already read");
         home.hook_check("s-owner");
         home.settle_spool("owner");
         return make_link(outside / "victim" / "created-by-zel", home.perch("owner") / ".spool-seen");
       },
       {"hook-check"},
       std::nullopt},
      {".session-cache",
       [](const ToolHome& home, const fs::path& outside) {
         write_bytes(outside / "cache.json", R"({"s-owner":"victim"})");
         return make_link(outside / "cache.json", home.session_cache());
       },
       {"hook-check"},
       std::nullopt},
  };
  for (const auto& link_case : cases) {
    SCOPED_TRACE(link_case.name);
    ToolHome home;
    home.register_agent("owner", "s-owner");
    // Outside the state directory: another agent's perch with a pending inbox message, and a private file.
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside / "victim" / "inbox");
    write_bytes(outside / "victim" / "info.json", R"({"zel_id":"owner","session_id":"s-owner"})");
    write_bytes(outside / "victim" / "ready", "");
    write_bytes(outside / "victim" / "inbox" / "1-1.msg", "__REPLY_TO__:boss\nvictim's message");
    write_bytes(outside / "victim" / "spool.db", "not the owner's");
    write_bytes(outside / "victim" / "spool.db-wal", "");
    write_bytes(outside / "private.txt", "private text");
    if (!link_case.arrange(home, outside)) GTEST_SKIP() << "this system does not let the test create symbolic links";
    const auto before = tree_of(outside);

    const auto run = link_case.args[0] == "deliver"
                         ? home.run(link_case.args, "a message")
                         : home.run(link_case.args,
                                    link_case.args[0] == "hook-check" ? hook_chain::hook_check_payload("s-owner")
                                                                      : hook_chain::hook_idle_payload("s-owner"),
                                    "s-owner");

    EXPECT_EQ(run.exit_code, link_case.exit_code.value_or(0)) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("is a link"), std::string::npos) << run.err;
    EXPECT_EQ(tree_of(outside), before);
  }
}

TEST(ZelLinks, AnotherAgentsLinkedInboxAndSpoolAreNeitherPrintedNorEmptied) {
  ToolHome home;
  const auto victim = home.register_agent("victim", "s-victim");
  const auto thief = home.register_agent("thief", "s-thief");
  ASSERT_EQ(home.deliver("victim", "boss", "for the victim only").exit_code, 0);
  write_bytes(victim / "inbox" / "1-1.msg", "__REPLY_TO__:boss\nvictim's inbox message");
  fs::remove_all(thief / "inbox");
  if (!make_link(victim / "inbox", thief / "inbox") || !make_link(victim / "spool.db", thief / "spool.db")) {
    GTEST_SKIP() << "this system does not let the test create symbolic links";
  }

  const auto run = home.hook_check("s-thief");

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("is a link"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(victim / "inbox" / "1-1.msg"));
  EXPECT_EQ(pending_rows(victim / "spool.db"), 1);
  EXPECT_EQ(shown_messages(home.hook_check("s-victim")),
            (std::multimap<std::string, std::string>{{"boss", "for the victim only"},
                                                     {"boss", "victim's inbox message"}}));
}

// ---------------------------------------------------------------------------------------------
// An id reaches only the agent registered under exactly that id.

TEST(ZelDeliver, AnIdReachesOnlyThePerchRegisteredUnderExactlyThatId) {
  ToolHome home;
  const auto perch = home.register_agent("a", "s-a");
  // What a file system that ignores case would open for "B": a perch registered as "b".
  const auto aliased = home.register_agent("B", "s-b");
  write_bytes(aliased / "info.json", R"({"zel_id":"b","session_id":"s-b"})");

  for (const std::string receiver : {"A", "a.", "a ", "a. .", "B"}) {
    SCOPED_TRACE(receiver);
    std::string refusal = "unknown receiver";
#ifdef _WIN32
    // These two are worth their names only where the file system opens a's perch for them.
    if (receiver == "A" || receiver == "a.") {
      ASSERT_TRUE(fs::exists(home.perch(receiver) / "info.json"));
    }
    // Windows drops the trailing dots and spaces, so these are refused before any perch is opened.
    if (receiver.back() == '.' || receiver.back() == ' ') refusal = "invalid receiver id";
#endif
    const auto run = home.deliver(receiver, "sender", "misdirected");
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(perch / "spool.db"));
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));
  EXPECT_FALSE(fs::exists(aliased / "spool.db"));

  EXPECT_EQ(home.deliver("a", "sender", "addressed right").exit_code, 0);
  EXPECT_EQ(shown_messages(home.hook_check("s-a")),
            (std::multimap<std::string, std::string>{{"sender", "addressed right"}}));
}

// ---------------------------------------------------------------------------------------------
// An agent between sessions: a scripted agent's SessionEnd ends every run, and what is sent to it
// meanwhile waits for its next session, which is shown it once; its old session stays ended.

ToolRun session_event(const ToolHome& home, const std::vector<std::string>& args, const std::string& session,
                      const char* event) {
  return home.run(args, R"({"session_id":")" + session + R"(","hook_event_name":")" + event + R"("})");
}

TEST(ZelDeliver, AMessageToAnAgentBetweenSessionsWaitsForItsNextSession) {
  ToolHome home;
  ASSERT_EQ(session_event(home, {"register", "alice"}, "s-run-1", "SessionStart").exit_code, 0);
  ASSERT_EQ(home.deliver("alice", "bob", "during run 1").exit_code, 0);
  ASSERT_EQ(session_event(home, {"unregister"}, "s-run-1", "SessionEnd").exit_code, 0);

  const ToolRun between = home.deliver("alice", "bob", "between runs");
  EXPECT_EQ(between.exit_code, 0) << between.err;
  EXPECT_EQ(between.err, "");
  EXPECT_TRUE(fs::exists(home.perch("alice") / ".has-messages"));
  // The ended session resolves to nobody, by the cache or by the perches, and is shown nothing.
  for (int look = 0; look < 2; ++look) {
    EXPECT_EQ(home.hook_check("s-run-1").out, "");
    EXPECT_EQ(home.hook_idle("s-run-1").exit_code, 0);
  }
  EXPECT_FALSE(fs::exists(home.perch("alice") / ".idle-ready"));
  EXPECT_EQ(pending_rows(home.perch("alice") / "spool.db"), 2);

  ASSERT_EQ(session_event(home, {"register", "alice"}, "s-run-2", "SessionStart").exit_code, 0);
  EXPECT_EQ(shown_messages(home.hook_check("s-run-2")),
            (std::multimap<std::string, std::string>{{"bob", "during run 1"}, {"bob", "between runs"}}));
  EXPECT_EQ(home.hook_check("s-run-2").out, "");
  EXPECT_EQ(home.hook_check("s-run-1").out, "");
}

// deliver tells an agent away from one that never was: only the first is written to, and the
// refusal of the others says which they are.
TEST(ZelDeliver, OnlyAnAgentThatRegisteredAndEndedItsSessionTakesMessagesWhileAway) {
  struct Case {
    const char* name;
    std::function<void(const ToolHome&)> arrange;
    int exit_code;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"session ended",
       [](const ToolHome& home) {
         home.register_agent("carol", "s-carol");
         ASSERT_EQ(session_event(home, {"unregister"}, "s-carol", "SessionEnd").exit_code, 0);
       },
       0, ""},
      {"never registered", [](const ToolHome&) {}, 2,
       "unknown receiver \"carol\": no agent has ever registered under it"},
      {"registration unfinished",
       [](const ToolHome& home) { fs::create_directories(home.perch("carol") / "inbox"); }, 2,
       "unknown receiver \"carol\": its perch holds no finished registration"},
      {"ended, but the record names another spelling",
       [](const ToolHome& home) {
         home.register_agent("carol", "s-carol");
         ASSERT_EQ(session_event(home, {"unregister"}, "s-carol", "SessionEnd").exit_code, 0);
         write_bytes(home.perch("carol") / "info.json", R"({"zel_id":"Carol","session_id":"s-carol"})");
       },
       2, "the perch found is registered as \"Carol\""},
      {"ended, and its unregistered marker is a link",
       [](const ToolHome& home) {
         home.register_agent("carol", "s-carol");
         ASSERT_EQ(session_event(home, {"unregister"}, "s-carol", "SessionEnd").exit_code, 0);
         write_bytes(home.perch("carol") / "unregistered-target", "");
         fs::remove(home.perch("carol") / "unregistered");
         std::error_code no_links;
         fs::create_symlink("unregistered-target", home.perch("carol") / "unregistered", no_links);
         if (no_links) fs::create_directories(home.perch("carol") / "unregistered");  // not a file either
       },
       2, "its perch holds no finished registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHome home;
    fs::create_directories(home.perches());
    c.arrange(home);
    const auto before = tree_of(home.root());

    const ToolRun run = home.deliver("carol", "dave", "are you there?");

    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(pending_rows(home.perch("carol") / "spool.db"), 1);
    } else {
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
      EXPECT_EQ(tree_of(home.root()), before);
    }
  }
}

// The Windows rule in process, on every platform: what it lets through matters as much as what
// it refuses, since a refused id can never be an agent's.
TEST(ZelAgentIds, TheWindowsNameRuleRefusesOnlyNamesWindowsCannotHold) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"agent", true},         {"a.b", true},          {".hidden", true},       {" leading space", true},
      {"CONSOLE", true},       {"COM10", true},        {"LPT", true},           {"nul-agent", true},
      {"caf\u00e9", true},     {std::string(255, 'x'), true},                   {"NUL.tar.gz", false},
      {"nul .txt", false},     {"lpt\u00b3", false},   {"x.", false},           {"x ", false},
      {"a\x1f", false},        {std::string(256, 'x'), false},
      // 200 characters of two bytes each: 400 bytes, but 200 UTF-16 units.
      {[] { std::string name; for (int i = 0; i < 200; ++i) name += "\u00e9"; return name; }(), true},
      // Above U+FFFF each character takes two units: 128 of them are 256.
      {[] { std::string name; for (int i = 0; i < 128; ++i) name += "\U0001F600"; return name; }(), false},
  };
  for (const auto& [name, holds] : names) {
    SCOPED_TRACE(name);
    const auto problem = zel::windows_name_problem(name);
    EXPECT_EQ(!problem, holds) << problem.value_or("");
  }
}

// Names Windows cannot hold as file names: refused there with the rule they break and nothing
// written; on POSIX they are ordinary names, and such an agent gets its messages.
TEST(ZelDeliver, IdsWindowsCannotHoldAreRefusedThereWithTheirReasonAndWorkOnPosix) {
  struct Case {
    std::string id;
    const char* reason;
  };
  const char* const device = "Windows reserves the device name";
  const char* const trailing = "Windows drops a trailing dot or space";
  const char* const forbidden = "Windows forbids the characters < > \" | ? *";
  const char* const control = "Windows forbids control characters";
  const std::vector<Case> cases = {
      {"CON", device},       {"nul", device},          {"COM1", device},      {"AUX", device},
      {"CONIN$", device},    {"LPT1.txt", device},     {"Com\u00b9", device}, {"con .", trailing},
      {"a.", trailing},      {"b ", trailing},         {"x. ", trailing},     {"a<b", forbidden},
      {"a>b", forbidden},    {"a|b", forbidden},       {"a?b", forbidden},    {"a*b", forbidden},
      {"a\"b", forbidden},   {"a\x01b", control},      {"tab\there", control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ToolHome home;
#ifdef _WIN32
    home.register_agent("agent", "s-agent");
    const auto before = tree_of(home.root());
    for (const auto& [receiver, sender, role] : {std::tuple{c.id, std::string("agent"), "receiver"},
                                                 std::tuple{std::string("agent"), c.id, "sender"}}) {
      const auto run = home.deliver(receiver, sender, "never stored");
      EXPECT_EQ(run.exit_code, 2) << run.err;
      EXPECT_NE(run.err.find(std::string("invalid ") + role + " id"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
    EXPECT_EQ(tree_of(home.root()), before);
#else
    home.register_agent(c.id, "s-odd");
    const auto run = home.deliver(c.id, "sender", "for an odd name");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(shown_messages(home.hook_check("s-odd")),
              (std::multimap<std::string, std::string>{{"sender", "for an odd name"}}));
#endif
  }
}

// The text of a refusal from the start of its reason to the end of its line.
std::string reason_in(const std::string& err, const std::string& reason_start) {
  const auto start = err.find(reason_start);
  if (start == std::string::npos) return {};
  return err.substr(start, err.find('\n', start) - start);
}

std::string repeated(std::string_view text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

constexpr const char* session_start_of_new = R"({"session_id":"s-new","hook_event_name":"SessionStart"})";

// The runs of every read-only subcommand that takes an agent id, each given `id`.
std::vector<ProbedIdRun> read_only_runs_probing(const std::string& id) {
  std::vector<ProbedIdRun> runs = runs_probing_every_agent_id({"agent", hook_check_payload("s-new")}, id);
  std::erase_if(runs, [](const ProbedIdRun& probe) { return probe.run.subcommand->access != zel::Access::ReadsOnly; });
  return runs;
}

// `id` registered by the tool for session "s-new" beside agent "agent" of session "s-agent": each
// is shown what the other sent it, and every read-only subcommand looks at it.
void expect_id_served(const ToolHome& home, const std::string& id) {
  const auto registered = home.run({"register", id}, session_start_of_new);
  EXPECT_EQ(registered.exit_code, 0) << registered.err;
  EXPECT_EQ(home.deliver(id, "agent", "to the new agent").exit_code, 0);
  EXPECT_EQ(home.deliver("agent", id, "from the new agent").exit_code, 0);
  EXPECT_EQ(shown_messages(home.hook_check("s-new")),
            (std::multimap<std::string, std::string>{{"agent", "to the new agent"}}));
  // Its name in the sender attribute is escaped; the body tells the message apart.
  const auto shown = shown_messages(home.hook_check("s-agent"));
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown.empty() || shown.begin()->second == "from the new agent");
  for (const auto& [run, role] : read_only_runs_probing(id)) {
    const auto looked = home.run(run.args, run.input);
    EXPECT_EQ(looked.exit_code, 0) << run.args[0] << ": " << looked.err;
  }
}

// Every subcommand that takes an id judges it by one rule: an id refused anywhere is refused
// everywhere with the same reason and nothing written; an id accepted is one an agent can be
// registered under, reached by, and looked at under.
TEST(ZelAgentIds, EverySubcommandRefusesAnIdWithTheSameReasonOrServesItWholly) {
  struct Case {
    std::string id;
    const char* reason;  // where the reason starts; nullptr: the id serves on this platform
  };
  const bool windows = platform::file_names_follow_windows_rules;
  const auto on_windows = [windows](const char* reason) { return windows ? reason : nullptr; };
  const char* const dot = "an agent id cannot begin with a dot";
  const char* const length = "an agent id holds at most 231";
  const char* const component = "an agent id must be one plain path component";
  std::vector<Case> cases = {
      // The tool's own names beside the perches, in any letter case, and any other dot name.
      {".session-cache", dot},
      {".Session-Cache", dot},
      {".SESSION-CACHE", dot},
      {".registration-lock", dot},
      {".agent.1.registering", dot},
      {".hidden", dot},
      {"../agent", component},
      {"CON", on_windows("Windows reserves the device name \"CON\"")},
      {"COM\u00b9", on_windows("Windows reserves the device name \"COM\u00b9\"")},
      {"CONIN$", on_windows("Windows reserves the device name \"CONIN$\"")},
      {"alice.", on_windows("Windows drops a trailing dot or space")},
      {"a<b", on_windows("Windows forbids the characters")},
      {"a\x01z", on_windows("Windows forbids control characters")},
      // A new perch is built under a temporary name 24 longer than its id.
      {std::string(231, 'x'), nullptr},
      {std::string(232, 'x'), length},
      {std::string(255, 'x'), length},
      {std::string(256, 'x'), length},
      {repeated("\U0001F600", 116), length},  // 232 UTF-16 units as surrogate pairs
  };
  // 232 bytes: too long where names are counted in bytes (Windows' count has a test of its own).
  if (!windows) cases.push_back({repeated("\u00e9", 116), length});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40) + " (" + std::to_string(c.id.size()) + " bytes)");
    ToolHome home;
    home.register_agent("agent", "s-agent");
    if (!c.reason) {
      expect_id_served(home, c.id);
      continue;
    }
    const auto before = tree_of(home.root());
    std::vector<std::pair<ToolRun, std::string>> runs;
    for (const auto& [probe, role] : runs_probing_every_agent_id({"agent", session_start_of_new}, c.id)) {
      runs.emplace_back(home.run(probe.args, probe.input), role);
    }
    ASSERT_FALSE(runs.empty());
    const std::string reason = reason_in(runs.front().first.err, c.reason);
    for (const auto& [run, role] : runs) {
      EXPECT_EQ(run.exit_code, 2) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("invalid " + role + " id "), std::string::npos) << run.err;
      EXPECT_NE(reason_in(run.err, c.reason), "") << run.err;
      EXPECT_EQ(reason_in(run.err, c.reason), reason) << run.err;
    }
    EXPECT_EQ(tree_of(home.root()), before);
  }
}

// Windows counts a name in UTF-16 units: 116 "é" are 232 bytes but 116 units, an id it serves.
TEST(ZelAgentIds, OnWindowsTheLengthBoundCountsUtf16Units) {
  if (!platform::file_names_follow_windows_rules) GTEST_SKIP() << "POSIX counts bytes: the id table covers it";
  ToolHome home;
  home.register_agent("agent", "s-agent");
  const std::string id = repeated("\u00e9", 116);
  const std::string longest_temporary = "." + id + ".4294967295.registering";
  std::error_code error;
  const fs::path probe = home.root() / fs::path(std::u8string(longest_temporary.begin(), longest_temporary.end()));
  if (!fs::create_directory(probe, error)) {
    GTEST_SKIP() << "this file system holds no name of " << longest_temporary.size()
                 << " bytes (wine keeps names on a POSIX file system, which counts bytes): " << error.message();
  }
  fs::remove(probe);
  expect_id_served(home, id);
}

// Where the file system does not tell letter case apart (Windows), two ids differing only in case
// would open one perch: the second spelling is refused, naming the agent that holds the perch, and
// the first keeps its record and its messages. Where it does (POSIX), they are two agents.
TEST(ZelAgentIds, IdsDifferingOnlyInLetterCaseAreTwoAgentsOrTheSecondSpellingIsRefused) {
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"Alice", "alice"}, {"alice", "ALICE"}, {"\u00e9lodie", "\u00c9LODIE"}};
  for (const auto& [first, second] : spellings) {
    SCOPED_TRACE(first + " then " + second);
    ToolHome home;
    const auto register_as = [&home](const std::string& id, const std::string& session) {
      return home.run({"register", id}, R"({"session_id":")" + session + R"(","hook_event_name":"SessionStart"})");
    };
    ASSERT_EQ(register_as(first, "s-first").exit_code, 0);
    const bool one_perch = fs::exists(home.perches() / fs::path(std::u8string(second.begin(), second.end())));
    ASSERT_EQ(home.deliver(first, "boss", "for the first").exit_code, 0);

    const auto second_registered = register_as(second, "s-second");
    const auto to_second = home.deliver(second, "boss", "for the second");

    for (const auto& [look, role] : read_only_runs_probing(second)) {
      const auto looked = home.run(look.args, look.input);
      EXPECT_EQ(looked.exit_code, one_perch ? 2 : 0) << look.args[0] << ": " << looked.err;
    }
    if (one_perch) {
      EXPECT_EQ(second_registered.exit_code, 2) << second_registered.err;
      EXPECT_NE(second_registered.err.find("letter case"), std::string::npos) << second_registered.err;
      EXPECT_NE(second_registered.err.find("\"" + first + "\""), std::string::npos) << second_registered.err;
      EXPECT_EQ(to_second.exit_code, 2) << to_second.err;
      EXPECT_EQ(home.hook_check("s-second").out, "");
      EXPECT_EQ(shown_messages(home.hook_check("s-first")),
                (std::multimap<std::string, std::string>{{"boss", "for the first"}}));
    } else {
      EXPECT_EQ(second_registered.exit_code, 0) << second_registered.err;
      EXPECT_EQ(to_second.exit_code, 0) << to_second.err;
      EXPECT_EQ(shown_messages(home.hook_check("s-second")),
                (std::multimap<std::string, std::string>{{"boss", "for the second"}}));
      EXPECT_EQ(shown_messages(home.hook_check("s-first")),
                (std::multimap<std::string, std::string>{{"boss", "for the first"}}));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Several registrations naming one session.

TEST(ZelSession, OfTwoAgentsClaimingOneSessionTheOneMadeReadyLastIsShownItsMessages) {
  ToolHome home;
  // "a-stale" sorts first and would win a first-found choice.
  const auto stale = home.register_agent("a-stale", "s-shared");
  const auto live = home.register_agent("b-live", "s-shared");
  set_ready_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_EQ(home.deliver("a-stale", "boss", "for the stale agent").exit_code, 0);
  ASSERT_EQ(home.deliver("b-live", "boss", "for the live agent").exit_code, 0);

  const auto run = home.hook_check("s-shared");

  EXPECT_EQ(shown_messages(run), (std::multimap<std::string, std::string>{{"boss", "for the live agent"}}));
  EXPECT_NE(run.err.find("claim session"), std::string::npos) << run.err;
  EXPECT_EQ(pending_rows(stale / "spool.db"), 1);
}

TEST(ZelSession, ANewerRegistrationOfACachedSessionTakesOverAtOnce) {
  ToolHome home;
  const auto stale = home.register_agent("a-stale", "s-shared");
  EXPECT_EQ(home.hook_check("s-shared").out, "");  // caches the session for a-stale
  set_ready_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  home.register_agent("b-live", "s-shared");
  ASSERT_EQ(home.deliver("a-stale", "boss", "for the stale agent").exit_code, 0);
  ASSERT_EQ(home.deliver("b-live", "boss", "for the live agent").exit_code, 0);

  EXPECT_EQ(shown_messages(home.hook_check("s-shared")),
            (std::multimap<std::string, std::string>{{"boss", "for the live agent"}}));
  EXPECT_EQ(pending_rows(stale / "spool.db"), 1);
}

TEST(ZelSession, TwoClaimsMadeReadyAtTheSameMomentAreRefusedAndNothingIsShown) {
  ToolHome home;
  const auto first = home.register_agent("first", "s-shared");
  const auto second = home.register_agent("second", "s-shared");
  const auto moment = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  set_ready_time(first, moment);
  set_ready_time(second, moment);
  ASSERT_EQ(home.deliver("first", "boss", "one").exit_code, 0);
  ASSERT_EQ(home.deliver("second", "boss", "two").exit_code, 0);

  const auto run = home.hook_check("s-shared");

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("refusing to choose"), std::string::npos) << run.err;
  EXPECT_EQ(pending_rows(first / "spool.db"), 1);
  EXPECT_EQ(pending_rows(second / "spool.db"), 1);
}

// ---------------------------------------------------------------------------------------------
// Sessions with no agent: the miss is remembered until the perches change.

Json cache_of(const ToolHome& home) { return Json::parse(read_bytes(home.session_cache()), nullptr, false); }

TEST(ZelSession, AMissIsRememberedAndANewPerchForTheSessionIsFoundAtOnce) {
  ToolHome home;
  home.register_agent("other", "s-other");
  const auto miss = home.hook_check("s-late");
  EXPECT_EQ(miss.out, "");
  EXPECT_TRUE(cache_of(home)["s-late"].is_object()) << read_bytes(home.session_cache());
  EXPECT_NE(home.hook_check("s-late").err.find("no agent is registered"), std::string::npos);

  home.register_agent("late", "s-late");
  ASSERT_EQ(home.deliver("late", "boss", "found").exit_code, 0);

  EXPECT_EQ(shown_messages(home.hook_check("s-late")), (std::multimap<std::string, std::string>{{"boss", "found"}}));
  EXPECT_EQ(cache_of(home)["s-late"], "late");
}

TEST(ZelSession, AnExistingPerchReRegisteredForAMissedSessionIsFoundOnceTheMissHasAged) {
  ToolHome home;
  const auto perch = home.register_agent("agent", "s-old");
  EXPECT_EQ(home.hook_check("s-new").out, "");  // remembered as a miss
  home.settle_perches();
  EXPECT_EQ(home.hook_check("s-new").out, "");  // the same answer a clock tick later: the cache is current
  write_bytes(perch / "info.json", R"({"zel_id":"agent","session_id":"s-new"})");
  ASSERT_EQ(home.deliver("agent", "boss", "after re-registering").exit_code, 0);

  // Within its lifetime the miss stands: no directory entry of the perches changed.
  EXPECT_EQ(home.hook_check("s-new").out, "");

  // Age the remembered miss past its lifetime, keeping the cache current (stamped as the tool does).
  Json cache = cache_of(home);
  cache["s-new"]["unregistered_at"] = cache["s-new"]["unregistered_at"].get<std::int64_t>() - 11;
  write_bytes(home.session_cache(), cache.dump());
  ASSERT_FALSE(platform::set_modified(home.session_cache(), platform::entry_status(home.perches()).modified));

  EXPECT_EQ(shown_messages(home.hook_check("s-new")),
            (std::multimap<std::string, std::string>{{"boss", "after re-registering"}}));
}

// The cache is read whole at any size: one cut short would be no JSON object, reported and ignored.
TEST(ZelSession, ARememberedMissStandsInACacheOfAnySizeAroundTheReadBlock) {
  for (const std::size_t size : {4095, 4096, 4097, 3 * 4096 + 1}) {
    SCOPED_TRACE(size);
    ToolHome home;
    home.register_agent("other", "s-other");
    ASSERT_EQ(home.hook_check("s-late").out, "");  // remembered as a miss
    const Json miss = cache_of(home)["s-late"];
    // The miss last, after a padding entry that brings the file to exactly `size` bytes.
    const std::string tail = R"(","s-late":)" + miss.dump() + "}";
    const std::string head = R"({"pad":")";
    ASSERT_LT(head.size() + tail.size(), size);
    write_bytes(home.session_cache(), head + std::string(size - head.size() - tail.size(), 'x') + tail);
    ASSERT_FALSE(platform::set_modified(home.session_cache(), platform::entry_status(home.perches()).modified));

    const auto run = home.hook_check("s-late");
    EXPECT_EQ(run.err.find("ignoring the session cache"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no agent is registered"), std::string::npos) << run.err;
    EXPECT_EQ(read_bytes(home.session_cache()).size(), size);  // trusted as it is, not rewritten
  }
}

// A perch whose session ended and a registration a killed run left unfinished are known states:
// once the perches settle, the lookup's answer is trusted again instead of every perch being read
// on every hook.
TEST(ZelSession, AnEndedSessionOrAnUnfinishedRegistrationLeavesTheCacheTrusted) {
  struct Case {
    const char* name;
    std::function<void(const ToolHome&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a perch whose session ended",
       [](const ToolHome& home) {
         home.register_agent("leaves", "s-leaves");
         const auto ended = home.run({"unregister"}, R"({"session_id":"s-leaves","hook_event_name":"SessionEnd"})");
         ASSERT_EQ(ended.exit_code, 0) << ended.err;
       }},
      {"a registration still under its temporary name",
       [](const ToolHome& home) { fs::create_directories(home.perches() / ".killed.7.registering" / "inbox"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHome home;
    home.register_agent("stays", "s-stays");
    c.arrange(home);
    home.settle_perches();
    home.hook_check("s-stays");  // writes the answer, which moves the perches' time
    home.settle_perches();
    home.hook_check("s-stays");  // finds the same answer: the cache is current from now on
    EXPECT_EQ(platform::entry_status(home.session_cache()).modified, platform::entry_status(home.perches()).modified);
    ASSERT_EQ(home.deliver("stays", "boss", "still found").exit_code, 0);
    EXPECT_EQ(shown_messages(home.hook_check("s-stays")),
              (std::multimap<std::string, std::string>{{"boss", "still found"}}));
  }
}

// ---------------------------------------------------------------------------------------------
// The inbox: only complete files under a final name are read.

// Messages go out in the order they arrived, whichever way each came in: a file in the inbox
// before a deliver is shown before it.
TEST(ZelInbox, FilesAndDeliveriesGoOutInTheOrderTheyArrived) {
  ToolHome home;
  const auto perch = home.register_agent("orderly", "s-orderly");
  zel::write_inbox_message(perch / "inbox", "writer", "first, by file");
  ASSERT_EQ(home.deliver("orderly", "boss", "second, by deliver").exit_code, 0);
  zel::write_inbox_message(perch / "inbox", "writer", "third, by file");
  ASSERT_EQ(home.deliver("orderly", "boss", "fourth, by deliver").exit_code, 0);
  const auto run = home.hook_check("s-orderly");
  std::vector<std::string> bodies;
  for (const auto& element : test_support::hook_elements(test_support::additional_context(run.out).value_or("")))
    bodies.push_back(element.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first, by file", "second, by deliver", "third, by file",
                                              "fourth, by deliver"}))
      << run.out << run.err;
}

// A directory that cannot be listed is not an empty one: the hook says so, and what may wait
// there stays pending (here the listing fails because a file stands where the directory belongs).
TEST(ZelInbox, AnInboxThatCannotBeListedIsReportedAndKeepsTheWakeUp) {
  ToolHome home;
  const auto perch = home.register_agent("agent", "s-agent");
  fs::remove(perch / "inbox");
  write_bytes(perch / "inbox", "not a directory");
  ASSERT_EQ(home.deliver("agent", "boss", "from the spool").exit_code, 0);

  const auto run = home.hook_check("s-agent");

  EXPECT_EQ(shown_messages(run), (std::multimap<std::string, std::string>{{"boss", "from the spool"}}));
  EXPECT_NE(run.err.find("cannot list the inbox " + utf8(perch / "inbox")), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
  EXPECT_EQ(pending_rows(perch / "spool.db"), 0);
}

TEST(ZelSession, APerchDirectoryThatCannotBeListedIsReported) {
  ToolHome home;
  write_bytes(home.perches(), "not a directory");

  const auto run = home.hook_check("s-anyone");

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("cannot list " + utf8(home.perches())), std::string::npos) << run.err;
}

TEST(ZelInbox, NamesOutsideTheWritersProtocolAreNeitherPrintedNorRemoved) {
  ToolHome home;
  const auto inbox = home.register_agent("agent", "s-agent") / "inbox";
  const std::set<std::string> ignored = {".1-1.msg", ".1-1.msg.0123.tmp", "x-1.msg", "1.msg", "1-1.msg.tmp", "-1.msg",
                                         "1-1.MSG"};
  for (const auto& name : ignored) write_bytes(inbox / name, "__REPLY_TO__:writer\nhalf a mess");
  write_bytes(inbox / "2-a.msg", "__REPLY_TO__:writer\ncomplete");

  const auto run = home.hook_check("s-agent");

  EXPECT_EQ(shown_messages(run), (std::multimap<std::string, std::string>{{"writer", "complete"}}));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(inbox)) left.insert(utf8(entry.path().filename()));
  EXPECT_EQ(left, ignored);
}

TEST(ZelInbox, MessagesWrittenByTheProtocolWhileHookChecksRunArriveWholeAndOnce) {
  ToolHome home;
  const auto inbox = home.register_agent("agent", "s-agent") / "inbox";
  constexpr int message_count = 20;
  // Large enough that a reader of a file still being written would see it cut short, and that
  // each message arrives in parts.
  const auto body = [](int index) { return std::to_string(index) + std::string(20 * 1024, 'x') + "end"; };

  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int index = 0; index < message_count; ++index) zel::write_inbox_message(inbox, "writer", body(index));
    writing = false;
  });
  std::multiset<std::string> shown;
  test_support::MessageAssembly assembly;
  const auto take = [&](const ToolRun& run) {
    for (auto& message : assembly.take(run.out)) {
      EXPECT_EQ(message.from, "writer");
      shown.insert(message.body);
    }
    return !run.out.empty();
  };
  while (writing) take(home.hook_check("s-agent"));
  writer.join();
  // One run prints within the inline budget; the rest waits for the next runs.
  for (int runs = 0; runs < 1000 && take(home.hook_check("s-agent")); ++runs) {
  }
  EXPECT_EQ(assembly.problems, std::vector<std::string>{});
  EXPECT_EQ(assembly.repeated_parts, 0);

  std::multiset<std::string> expected;
  for (int index = 0; index < message_count; ++index) expected.insert(body(index));
  EXPECT_EQ(shown.size(), expected.size());
  EXPECT_TRUE(shown == expected) << "a message was cut short, lost or shown twice";
  EXPECT_TRUE(fs::is_empty(inbox));
}

// ---------------------------------------------------------------------------------------------
// A relative state directory would name another directory in each agent's project directory,
// where its hooks run: every subcommand refuses it, whichever variable sets it.

// Relative spellings of `target`: from this process's directory where one leads there, and on
// Windows drive-relative and root-relative ones; each names `target` only from some directories.
std::vector<fs::path> relative_spellings(const fs::path& target) {
  std::vector<fs::path> spellings;
  if (auto from_here = fs::relative(target); !from_here.empty()) spellings.push_back(from_here);
  for (const auto& root : {target.root_name(), target.root_directory()}) {
    if (const auto spelling = root / target.relative_path(); !spelling.is_absolute()) spellings.push_back(spelling);
  }
  return spellings;
}

// A state directory that cannot be inspected is refused with the system's reason, never taken for
// one that is missing or is not a directory.
TEST(ZelStateDirectory, OneThatCannotBeInspectedIsRefusedWithTheSystemsReason) {
  ToolHome home;
  std::string root = utf8(home.root());
  std::replace(root.begin(), root.end(), '\\', '/');
  // Windows takes no forward slash after the verbatim prefix; POSIX no name longer than 255 bytes.
  const std::string state =
      platform::file_names_follow_windows_rules ? "\\\\?\\" + root + "/state" : root + "/" + std::string(300, 'q');
  auto environment = home.environment("s-agent");
  for (auto& [name, value] : environment) {
    if (name == "QIM_HOME") value = state;
  }
  const auto result = test_support::run_tool(ZEL_TOOL_PATH, {"deliver", "agent", "boss"}, "hello", environment);
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_NE(result.err.find("cannot inspect the state directory " + state + " (set by QIM_HOME): "), std::string::npos)
      << result.err;
  for (const char* misleading : {"is not a directory", "does not exist", "is relative"}) {
    EXPECT_EQ(result.err.find(misleading), std::string::npos) << result.err;
  }
}

// Windows' verbatim form (\\?\C:\...) names the same directory from everywhere: it is absolute.
TEST(ZelStateDirectory, AVerbatimWindowsPathIsUsed) {
  if (!platform::file_names_follow_windows_rules) GTEST_SKIP() << "POSIX paths have no verbatim form";
  ToolHome home;
  home.register_agent("agent", "s-agent");
  auto environment = home.environment("s-agent");
  for (auto& [name, value] : environment) {
    if (name == "QIM_HOME") value = "\\\\?\\" + utf8(home.state());
  }
  const auto result = test_support::run_tool(ZEL_TOOL_PATH, {"deliver", "agent", "boss"}, "hello", environment);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(pending_rows(home.perch("agent") / "spool.db"), 1);
}

TEST(ZelStateDirectory, ARelativeStateDirectoryIsRefusedByEverySubcommandWithNothingDone) {
  ToolHome home;
  const auto perch = home.register_agent("agent", "s-agent");
  ASSERT_EQ(home.deliver("agent", "boss", "waits for an absolute state directory").exit_code, 0);
  const auto before = tree_of(home.root());
  struct Setting {
    std::string variable;
    fs::path value;
  };
  std::vector<Setting> settings;
  for (const auto& spelling : relative_spellings(home.state())) settings.push_back({"QIM_HOME", spelling});
  for (const auto& spelling : relative_spellings(home.root())) settings.push_back({"HOME", spelling});
  const std::vector<SubcommandRun> runs = runs_of_every_subcommand({"agent", hook_check_payload("s-agent")});
  for (const auto& setting : settings) {
    const std::string value = utf8(setting.value);
    SCOPED_TRACE(setting.variable + "=" + value);
    auto environment = home.environment("s-agent");
    for (auto& [name, variable_value] : environment) {
      if (name == "QIM_HOME") variable_value = setting.variable == "QIM_HOME" ? value : "";
      if (name == "HOME" || name == "USERPROFILE") {
        variable_value = setting.variable == "HOME" ? value : utf8(home.root());
      }
    }
    for (const auto& run : runs) {
      SCOPED_TRACE(run.args[0]);
      const auto result = test_support::run_tool(ZEL_TOOL_PATH, run.args, run.input, environment);
      EXPECT_EQ(result.exit_code, run.subcommand->is_hook ? 0 : 2) << result.err;  // hooks never fail the turn
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find("(set by " + setting.variable + ") is relative"), std::string::npos) << result.err;
    }
    EXPECT_EQ(tree_of(home.root()), before);
  }
  EXPECT_EQ(pending_rows(perch / "spool.db"), 1);
}

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// A state directory whose name is not UTF-8 is used as it is (a POSIX path is bytes).

TEST(ZelStateDirectory, AQimHomeThatIsNotUtf8IsUsedAsGiven) {
  ToolHome home;
  const fs::path state = home.root() / "state-\xff\xfe";
  const auto perch = state / "zelery" / "agent";
  fs::create_directories(perch / "inbox");
  write_bytes(perch / "info.json", R"({"zel_id":"agent","session_id":"s-agent"})");
  write_bytes(perch / "ready", "");
  const test_support::Environment environment = {
      {"HOME", utf8(home.root())}, {"USERPROFILE", utf8(home.root())}, {"QIM_HOME", state.native()}};

  const auto delivered = test_support::run_tool(ZEL_TOOL_PATH, {"deliver", "agent", "sender"}, "bytes", environment);

  EXPECT_EQ(delivered.exit_code, 0) << delivered.err;
  EXPECT_EQ(pending_rows(perch / "spool.db"), 1);
  EXPECT_FALSE(fs::exists(home.state() / "zelery" / "agent"));
}

// A link above the state directory is the user's own choice, not one inside the state directory.
TEST(ZelStateDirectory, AStateDirectoryReachedThroughALinkIsUsed) {
  ToolHome home;
  const auto perch = home.register_agent("agent", "s-agent");
  fs::path linked_home = home.root();
  linked_home += "-link";
  fs::create_directory_symlink(home.root(), linked_home);
  const test_support::Environment environment = {{"QIM_HOME", utf8(linked_home / ".qim")}};

  const auto delivered = test_support::run_tool(ZEL_TOOL_PATH, {"deliver", "agent", "sender"}, "hello", environment);
  fs::remove(linked_home);

  EXPECT_EQ(delivered.exit_code, 0) << delivered.err;
  EXPECT_EQ(pending_rows(perch / "spool.db"), 1);
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------------
// Leftovers of killed runs: temporary files in a perch and unfinished registrations beside the
// perches are removed by a later run once abandoned; ones a live run may still own stay.

TEST(ZelLeftovers, WhatKilledRunsLeftIsRemovedByALaterRunOnceAbandoned) {
  ToolHome home;
  const auto perch = home.register_agent("tidy-agent", "s-tidy");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Leftover {
    fs::path path;
    bool directory;
    bool abandoned;
  };
  const std::vector<Leftover> leftovers = {
      {perch / "..spool-seen.1234.tmp", false, true},
      {perch / ".info.json.77.tmp", false, true},
      {perch / "..spool-seen.5678.tmp", false, false},  // a run may be writing it now
      {home.perches() / ".tidy-agent.42.registering", true, true},
      {home.perches() / ".other-agent.43.registering", true, false},
  };
  for (const auto& leftover : leftovers) {
    if (leftover.directory) {
      fs::create_directories(leftover.path / "inbox");
      write_bytes(leftover.path / "info.json", "{}");
    } else {
      write_bytes(leftover.path, "stamp");
    }
  }
  // Where an entry's time cannot be set back (a directory on Windows), it stays fresh and must stay.
  std::vector<bool> aged;
  for (const auto& leftover : leftovers) {
    std::error_code error;
    if (leftover.abandoned) fs::last_write_time(leftover.path, long_ago, error);
    aged.push_back(leftover.abandoned && !error);
  }
  ASSERT_EQ(home.deliver("tidy-agent", "boss", "hello").exit_code, 0);
  EXPECT_EQ(shown_messages(home.hook_check("s-tidy")), (std::multimap<std::string, std::string>{{"boss", "hello"}}));
  home.hook_check("s-tidy");  // finds the spool empty and keeps its stamp

  for (std::size_t i = 0; i < leftovers.size(); ++i) {
    EXPECT_EQ(fs::exists(leftovers[i].path), !aged[i]) << leftovers[i].path;
  }
}

#ifndef _WIN32
// A spool whose header this user cannot read is vouched for by nothing: its stamp is empty, so the
// run opens the spool (and says what it cannot read) instead of taking it for one it found empty,
// or, with the database's line missing, for no spool at all.
TEST(SpoolStamp, ASpoolWhoseHeaderCannotBeReadGetsNoStamp) {
  const fs::path directory = fs::temp_directory_path() / ("zel-stamp-test-" + std::to_string(::getpid()));
  fs::remove_all(directory);
  fs::create_directories(directory);
  // Searchable by anyone, so only the file's own mode keeps the reader out.
  fs::permissions(directory, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path spool = directory / "spool.db";
  write_bytes(spool, "SQLite format 3" + std::string(4081, '\0'));
  struct Row {
    const char* what;
    fs::perms mode;
    bool stamped;
  };
  for (const Row& row : {Row{"a header it can read", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, true},
                         Row{"a header it cannot read", fs::perms::none, false}}) {
    SCOPED_TRACE(row.what);
    fs::permissions(spool, row.mode);
    // Older than the clock tick within which nothing is vouched for.
    const auto minute_ago = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(1));
    ASSERT_FALSE(platform::set_modified(spool, minute_ago.count()));
    std::string stamp = "not taken";
    std::thread reader([&] {
      // Root reads any file: another file-system user id takes that right from this thread alone.
      if (::geteuid() == 0) ::setfsuid(65534);
      stamp = zel::spool_stamp(spool);
    });
    reader.join();
    EXPECT_EQ(!stamp.empty(), row.stamped) << stamp;
    EXPECT_FALSE(zel::stamp_shows_no_spool(stamp));
  }
  fs::remove_all(directory);
}
#endif  // _WIN32
