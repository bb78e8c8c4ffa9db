// The reference zel tool under stress and damage, run as a child process: many deliveries racing with
// drains on several agents, hook-check killed at random moments, refusals that must write nothing, and
// a corrupt spool or session cache.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/file_lock.h"
#include "platform/process.h"
#include "tests/hook_chain_tool.h"
#include "tests/support/child_run.h"
#include "tests/support/file_bytes.h"
#include "tests/support/hook_messages.h"
#include "tests/support/host_transcript.h"
#include "tests/support/tool_sandbox.h"
#include "tests/unit/zel_tool_home.h"

namespace {

using namespace zel_tests;

// Every path under `root` with its kind and, for files, its bytes: equal snapshots mean nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = utf8(fs::relative(entry.path(), root));
    entries[name] = entry.is_directory() ? std::string("<directory>") : read_bytes(entry.path());
  }
  return entries;
}

// A sandbox home for the reference tool, with its perch directory already there.
struct Printed {
  std::string from;
  std::string body;
};

// The messages one hook-check's output completes, bodies unescaped; a message printed in parts
// counts once its last part has come, through the agent's `assembly`.
std::vector<Printed> printed_messages(const std::string& out, test_support::MessageAssembly& assembly) {
  std::vector<Printed> messages;
  for (auto& message : assembly.take(out)) messages.push_back({std::move(message.from), std::move(message.body)});
  EXPECT_EQ(assembly.problems, std::vector<std::string>{});
  return messages;
}

// The messages of one hook-check's output, which must hold no part of an unfinished message.
std::vector<Printed> printed_messages(const std::string& out) {
  test_support::MessageAssembly assembly;
  auto messages = printed_messages(out, assembly);
  EXPECT_EQ(assembly.unfinished(), 0u) << "a message was left in parts: " << out.substr(0, 300);
  return messages;
}

// A body that is recognisably number `n`, with text that needs escaping, several lines, characters of
// two to four bytes and, for some, a length far beyond a pipe buffer.
std::string stress_body(int n) {
  std::string body = "body " + std::to_string(n) + " <b>&amp;\"quoted\"</b>\nline two \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n";
  if (n % 7 == 0) body += std::string(200 * 1024 + n, 'a' + n % 26);
  return body + "end " + std::to_string(n);
}

// ---------------------------------------------------------------------------------------------
// Concurrency across agents: deliveries to two agents race with hook-check loops and hook-idle runs
// of both; each body reaches its own agent exactly once, byte for byte, from the right sender.

TEST(ZelStress, ConcurrentDeliveriesAndDrainsOnTwoAgentsPrintEveryBodyOnceToItsReceiver) {
  ToolHome home(Perches::Made);
  const std::vector<std::string> agents = {"left-agent", "right-agent"};
  for (const auto& agent : agents) home.register_agent(agent, "session-" + agent);
  constexpr int delivering_threads = 6;
  constexpr int deliveries_per_thread = 6;
  constexpr int checks_per_loop = 12;

  std::vector<std::vector<ToolRun>> deliveries(delivering_threads);
  std::map<std::string, std::vector<ToolRun>> checks;  // per agent, filled by that agent's loop threads
  std::vector<std::vector<ToolRun>> check_runs(agents.size() * 2);
  std::vector<std::vector<ToolRun>> idle_runs(agents.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < delivering_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < deliveries_per_thread; ++i) {
        const int n = t * deliveries_per_thread + i;
        deliveries[t].push_back(home.deliver(agents[n % 2], "sender-" + std::to_string(t), stress_body(n)));
      }
    });
  }
  for (std::size_t loop = 0; loop < check_runs.size(); ++loop) {
    threads.emplace_back([&, loop] {
      for (int i = 0; i < checks_per_loop; ++i) check_runs[loop].push_back(home.hook_check("session-" + agents[loop % 2]));
    });
  }
  for (std::size_t a = 0; a < agents.size(); ++a) {
    threads.emplace_back([&, a] {
      for (int i = 0; i < 4; ++i) idle_runs[a].push_back(home.hook_idle("session-" + agents[a]));
    });
  }
  for (auto& thread : threads) thread.join();
  // One run prints within the inline budget, so the last drain takes a run per part.
  for (std::size_t a = 0; a < agents.size(); ++a) {
    do {
      check_runs[a].push_back(home.hook_check("session-" + agents[a]));
    } while (!check_runs[a].back().out.empty() && check_runs[a].size() < 400);
  }

  for (const auto& runs : deliveries) {
    for (const auto& run : runs) EXPECT_EQ(run.exit_code, 0) << run.err;
  }
  for (const auto& runs : idle_runs) {
    for (const auto& run : runs) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
  // Runs of one agent from several threads are not ordered among each other, so a message's parts
  // are put together by their numbers (each sender here sends at most one message large enough).
  std::vector<std::vector<Printed>> shown_to(agents.size());
  std::map<std::pair<std::size_t, std::string>, std::map<std::int64_t, std::string>> parts;
  for (std::size_t loop = 0; loop < check_runs.size(); ++loop) {
    for (const auto& run : check_runs[loop]) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      const auto context = test_support::additional_context(run.out);
      if (!context) continue;
      for (auto& element : test_support::hook_elements(*context)) {
        if (element.part == 0) {
          shown_to[loop % 2].push_back({element.from, element.body});
          continue;
        }
        auto& pieces = parts[{loop % 2, element.from}];
        EXPECT_TRUE(pieces.emplace(element.part, element.body).second) << "part " << element.part << " again";
        if (static_cast<std::int64_t>(pieces.size()) == element.part_count) {
          std::string body;
          for (const auto& [number, piece] : pieces) body += piece;
          shown_to[loop % 2].push_back({element.from, body});
          parts.erase({loop % 2, element.from});
        }
      }
    }
  }
  EXPECT_TRUE(parts.empty()) << "a message was left unfinished";
  std::map<int, int> times_printed;
  for (std::size_t a = 0; a < agents.size(); ++a) {
    const std::string& agent = agents[a];
    {
      for (const auto& message : shown_to[a]) {
        const int n = std::stoi(message.body.substr(5));
        ++times_printed[n];
        EXPECT_EQ(agents[n % 2], agent) << "message " << n << " reached the wrong agent";
        EXPECT_EQ(message.body, stress_body(n)) << "message " << n << " changed on the way";
        EXPECT_EQ(message.from, "sender-" + std::to_string(n / deliveries_per_thread));
      }
    }
  }
  const int total = delivering_threads * deliveries_per_thread;
  EXPECT_EQ(static_cast<int>(times_printed.size()), total);
  for (int n = 0; n < total; ++n) EXPECT_EQ(times_printed[n], 1) << "message " << n;
}

// ---------------------------------------------------------------------------------------------
// hook-check killed with SIGKILL at random moments: a message that no run printed whole is still
// pending, and a later hook-check prints it.

#ifndef _WIN32
TEST(ZelStress, HookCheckKilledAtRandomMomentsLosesNoMessage) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("victim", "session-victim");
  const Environment environment = home.environment("session-victim");

  auto killable_hook_check = [&](const std::string& seconds) {
    // A killed child no longer reads: a broken pipe is expected then.
    return run_tool("/usr/bin/timeout", {"-s", "KILL", seconds, ZEL_TOOL_PATH, "hook-check"},
                    hook_check_payload("session-victim"), environment, test_support::InputUse::MayBeRefused);
  };
  // How long a whole hook-check with a few pending messages takes here, to spread the kills over it.
  double slowest = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(home.deliver("victim", "timer", "warm-up " + std::to_string(i)).exit_code, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(killable_hook_check("60").exit_code, 0);
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> delay(0.0, slowest * 1.2);
  std::map<int, int> times_printed;
  int delivered = 0;
  int killed = 0;
  constexpr int rounds = 40;
  test_support::MessageAssembly assembly;
  auto count = [&](const ToolRun& run) {
    for (const auto& message : printed_messages(run.out, assembly)) ++times_printed[std::stoi(message.body.substr(5))];
  };
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 3; ++i, ++delivered) {
      ASSERT_EQ(home.deliver("victim", "friend", stress_body(delivered)).exit_code, 0);
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.4f", delay(random));
    const ToolRun run = killable_hook_check(seconds);
    // timeout passes its child's death by a signal on by dying of it too.
    if (!run.exit_code || *run.exit_code == 128 + 9) {
      ++killed;
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.err;
    }
    // Whatever reached the host whole counts, from a killed run too: it was written before the commit.
    count(run);
  }
  // One run prints within the inline budget, so the last drain takes a run per part.
  for (int runs = 0; runs < 1000; ++runs) {
    const ToolRun last = home.hook_check("session-victim");
    EXPECT_EQ(last.exit_code, 0) << last.err;
    count(last);
    if (last.out.empty()) break;
  }

  for (int n = 0; n < delivered; ++n) EXPECT_GE(times_printed[n], 1) << "message " << n << " was lost";
  EXPECT_EQ(home.hook_check("session-victim").out, "") << "every message was marked delivered in the end";
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));
  // Not asserted, because timing decides it; shown so that a run that never killed anything is visible.
  std::cout << "killed " << killed << " of " << rounds << " hook-check runs (up to " << slowest * 1.2 << " s)\n";
}
#endif

// ---------------------------------------------------------------------------------------------
// unregister runs on SessionEnd, whose hooks the host ends after 1.5 s: it waits for no lock past
// that, and cut at any moment it leaves a perch that is registered or ended, never neither, whose
// agent still takes messages and whose next session gets them once.

constexpr std::chrono::milliseconds session_end_limit{1500};

std::string session_payload(const std::string& session, const char* event) {
  return R"({"session_id":")" + session + R"(","hook_event_name":")" + event + R"("})";
}

TEST(ZelUnregister, GivesUpOnAHeldRegistrationLockWithinTheSessionEndLimit) {
  ToolHome home;
  const auto perch = home.register_agent("ender", "s-old");
  auto [lock, error] = platform::FileLock::try_lock(home.perches() / ".registration-lock");
  ASSERT_TRUE(lock) << error.message();

  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = home.run({"unregister"}, session_payload("s-old", "SessionEnd"));
  const auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_LT(waited, session_end_limit) << "the host would have ended it and kept nothing";
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("still holds"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(perch / "ready")) << "given up before changing anything";
}

#ifndef _WIN32
// Where a cut unregister left the agent: still registered for its old session, or ended. Either
// way a message sent now is shown exactly once: to the old session while it still resolves, else to
// the next one, which then registers; `next_session` is registered afterwards in both cases.
void expect_consistent_after_cut(const ToolHome& home, const std::string& old_session,
                                 const std::string& next_session, const std::string& text) {
  const auto perch = home.perch("ender");
  const Json record = Json::parse(read_bytes(perch / "info.json"), nullptr, false);
  EXPECT_EQ(record.value("session_id", ""), old_session) << "the info record is the old one, whole";
  const bool registered = fs::exists(perch / "ready");
  EXPECT_TRUE(registered || fs::exists(perch / "unregistered")) << "neither registered nor ended";

  ASSERT_EQ(home.deliver("ender", "boss", text).exit_code, 0);
  const auto shown_to_old = printed_messages(home.hook_check(old_session).out);
  EXPECT_EQ(shown_to_old.size(), registered ? 1u : 0u);
  const ToolRun next = home.run({"register", "ender"}, session_payload(next_session, "SessionStart"));
  ASSERT_EQ(next.exit_code, 0) << next.err;
  const auto shown_to_next = printed_messages(home.hook_check(next_session).out);
  EXPECT_EQ(shown_to_next.size(), registered ? 0u : 1u);
  for (const auto& message : shown_to_old.empty() ? shown_to_next : shown_to_old) EXPECT_EQ(message.body, text);
  EXPECT_EQ(home.hook_check(old_session).out, "");
}

ToolRun unregister_cut_after(const ToolHome& home, const fs::path& tool, const std::string& session,
                             const std::string& seconds, const std::string& fault = "") {
  auto environment = home.environment();
  if (!fault.empty()) environment.emplace_back("ZEL_FAULT", fault);
  return run_tool("/usr/bin/timeout", {"-s", "TERM", seconds, utf8(tool), "unregister"},
                  session_payload(session, "SessionEnd"), environment, test_support::InputUse::MayBeRefused);
}

TEST(ZelUnregister, CutBySigtermAtAnyStepLeavesAConsistentPerch) {
  ToolHome home;
  int round = 0;
  const auto session = [&](int n) { return "s-" + std::to_string(n); };
  ASSERT_EQ(home.run({"register", "ender"}, session_payload(session(0), "SessionStart")).exit_code, 0);

  // Held at each step by the faulty build, then cut: the step decides the state.
  const std::vector<std::pair<std::string, bool>> steps = {
      {"locked", true}, {"found", true}, {"marked", true}, {"ready-removed", false}};
  for (const auto& [step, still_registered] : steps) {
    SCOPED_TRACE(step);
    const ToolRun cut = unregister_cut_after(home, ZEL_FAULTY_PATH, session(round), "0.5", "unregister-holds-" + step);
    EXPECT_EQ(cut.exit_code, 124) << "not cut: " << cut.err;
    EXPECT_EQ(fs::exists(home.perch("ender") / "ready"), still_registered);
    expect_consistent_after_cut(home, session(round), session(round + 1), "after a cut at " + step);
    ++round;
  }

  // Then cut at moments spread over a whole run of the reference build.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(home.run({"unregister"}, session_payload(session(round), "SessionEnd")).exit_code, 0);
  const double whole_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  expect_consistent_after_cut(home, session(round), session(round + 1), "after a whole run");
  ++round;
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> delay(0.0, whole_run * 1.5);
  for (int cuts = 0; cuts < 40; ++cuts, ++round) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.4f", delay(random));
    SCOPED_TRACE(std::string("cut after ") + seconds + " s");
    unregister_cut_after(home, ZEL_TOOL_PATH, session(round), seconds);
    expect_consistent_after_cut(home, session(round), session(round + 1), "round " + std::to_string(round));
  }
}
#endif

// ---------------------------------------------------------------------------------------------
// deliver to a receiver that is unsafe or not a registered agent: non-zero exit, a message naming the
// receiver, and no byte written anywhere in the home.

TEST(ZelStress, DeliverToAnUnsafeOrUnknownReceiverWritesNothingAnywhere) {
  struct Case {
    const char* name;
    std::string receiver;
    const char* stderr_part;
  };
  const std::vector<Case> cases = {
      {"unknown", "nobody", "unknown receiver \"nobody\""},
      {"perch without registration", "half-agent", "unknown receiver \"half-agent\""},
      {"the session cache's name", ".session-cache", "invalid receiver id \".session-cache\": an agent id cannot"},
      {"a name too long for a file", std::string(400, 'n'), "a file name holds at most 255"},
      {"parent directory", "..", "invalid receiver id"},
      {"path into the state directory", "../zelery", "invalid receiver id"},
      {"absolute path to a registered perch", "", "invalid receiver id"},  // filled in below
      {"backslash path", "..\\..\\outside", "invalid receiver id"},
      {"drive-relative", "c:victim", "invalid receiver id"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ToolHome home(Perches::Made);
    const auto perch = home.register_agent("victim", "session-victim");
    fs::create_directories(home.perch("half-agent") / "inbox");
    write_bytes(home.session_cache(), R"({"session-victim":"victim"})");
    if (c.receiver.empty()) c.receiver = utf8(perch);
    const auto before = snapshot(home.root());

    const ToolRun run = home.deliver(c.receiver, "sender", "must go nowhere");

    EXPECT_NE(run.exit_code, std::optional<std::int32_t>(0));
    EXPECT_TRUE(run.exit_code.has_value()) << "ended by a signal";
    EXPECT_NE(run.err.find(c.stderr_part), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(snapshot(home.root()), before);
  }
}

// ---------------------------------------------------------------------------------------------
// A damaged spool or session cache: the hooks say what is wrong on stderr, exit 0 and do not crash.

// `rows` pending rows of 500 bytes over many pages, in the rollback journal's mode (no log beside it).
void make_real_spool(const fs::path& file, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(utf8(file).c_str(), &db), SQLITE_OK);
  std::string script = "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL,"
                       " body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0,"
                       " delivered INTEGER NOT NULL DEFAULT 0);";
  for (int i = 0; i < rows; ++i) {
    script += "INSERT INTO messages (from_id, body, created_at) VALUES ('f', '" + std::string(500, 'b') + "', 0);";
  }
  ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

void make_real_spool_then_truncate(const fs::path& file) {
  make_real_spool(file, 200);
  fs::resize_file(file, fs::file_size(file) / 3);
}

// Readable rows first, then a page of garbage: the damage shows only partway through a read that
// would otherwise fit in one run's output.
void make_real_spool_then_damage_its_last_page(const fs::path& file) {
  make_real_spool(file, 60);
  const auto last_page = (fs::file_size(file) / 4096 - 1) * 4096;
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  stream.seekp(static_cast<std::streamoff>(last_page));
  const std::string garbage(4096, '\xA5');
  stream.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(ZelStress, CorruptSpoolGivesAClearMessageExitZeroAndNoCrash) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"not a database", [](const fs::path& f) { write_bytes(f, "this is not a database, just text\n"); }},
      {"a database header and garbage",
       [](const fs::path& f) { write_bytes(f, std::string("SQLite format 3\0", 16) + std::string(4096, '\xA5')); }},
      {"a truncated database", make_real_spool_then_truncate},
      {"a database whose last page is garbage", make_real_spool_then_damage_its_last_page},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); }},
      {"a table without the expected columns",
       [](const fs::path& f) {
         sqlite3* db = nullptr;
         sqlite3_open(utf8(f).c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE messages (id INTEGER PRIMARY KEY, text TEXT)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHome home(Perches::Made);
    const auto perch = home.register_agent("damaged", "session-damaged");
    c.damage(perch / "spool.db");
    write_bytes(perch / ".has-messages", "");

    const ToolRun check = home.hook_check("session-damaged");
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_NE(check.err.find("spool"), std::string::npos) << "stderr: " << check.err;
    // A run reads only the rows its budget takes, so it may print rows before the damage; then they
    // must have been marked, since printing them again would repeat them on every run.
    if (!check.out.empty()) {
      EXPECT_NE(home.hook_check("session-damaged").out, check.out);
    }
    EXPECT_TRUE(fs::exists(perch / ".has-messages")) << "the damaged rows were not drained, so the wake-up stays";

    const ToolRun idle = home.hook_idle("session-damaged");
    EXPECT_EQ(idle.exit_code, 0) << idle.err;
    EXPECT_EQ(idle.out, "");

    const ToolRun deliver = home.deliver("damaged", "sender", "hello");
    EXPECT_EQ(deliver.exit_code, 1) << "the tool's own work failed: " << deliver.err;
    EXPECT_NE(deliver.err.find("spool"), std::string::npos) << "stderr: " << deliver.err;
  }
}

TEST(ZelStress, CorruptSessionCacheIsReportedAndTheHookStillFindsItsAgent) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* stderr_part;
  };
  const std::string deep(200000, '[');
  const std::vector<Case> cases = {
      {"binary garbage", [](const fs::path& f) { write_bytes(f, std::string("\0\xFF\xFE{\x01", 5)); },
       "session cache"},
      {"empty", [](const fs::path& f) { write_bytes(f, ""); }, "session cache"},
      {"cut off", [](const fs::path& f) { write_bytes(f, R"({"session-damaged":"dam)"); }, "session cache"},
      {"invalid UTF-8 inside a string", [](const fs::path& f) { write_bytes(f, "{\"session-damaged\":\"\xC0\xAF\"}"); },
       "session cache"},
      {"nested 200,000 deep", [&](const fs::path& f) { write_bytes(f, deep + std::string(200000, ']')); },
       "session cache"},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); }, "session cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHome home(Perches::Made);
    const auto perch = home.register_agent("damaged", "session-damaged");
    c.damage(home.session_cache());
    ASSERT_EQ(home.deliver("damaged", "friend", "through the damage").exit_code, 0);

    const ToolRun check = home.hook_check("session-damaged");
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_NE(check.err.find(c.stderr_part), std::string::npos) << "stderr: " << check.err;
    const auto printed = printed_messages(check.out);
    ASSERT_EQ(printed.size(), 1u) << check.out;
    EXPECT_EQ(printed[0].body, "through the damage");

    const ToolRun idle = home.hook_idle("session-damaged");
    EXPECT_EQ(idle.exit_code, 0) << idle.err;
    EXPECT_TRUE(fs::exists(perch / ".idle-ready"));
  }
}

// The cache is only a shortcut, so a cache that cannot be written costs nothing but a line on
// standard error saying so.
TEST(ZelStress, ASessionCacheThatCannotBeUpdatedIsReportedAndTheHookStillWorks) {
  ToolHome home(Perches::Made);
  home.register_agent("uncached", "session-uncached");
  fs::create_directories(home.session_cache() / "in the way");
  ASSERT_EQ(home.deliver("uncached", "friend", "despite the cache").exit_code, 0);

  const ToolRun check = home.hook_check("session-uncached");
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.err.find("cannot update the session cache: "), std::string::npos) << "stderr: " << check.err;
  const auto printed = printed_messages(check.out);
  ASSERT_EQ(printed.size(), 1u) << check.out;
  EXPECT_EQ(printed[0].body, "despite the cache");
}

TEST(ZelStress, DeeplyNestedHookPayloadIsRefusedWithoutACrash) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("nested", "session-nested");
  for (const std::string& payload : {std::string(400000, '[') + std::string(400000, ']'),
                                     std::string(300000, '[') + "{\"session_id\":\"session-nested\"}"}) {
    const ToolRun run = home.run({"hook-check"}, payload, "session-nested");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("malformed hook payload"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(home.session_cache())) << "a refused payload resolves no session";
}

// ---------------------------------------------------------------------------------------------
// The drain: a slow host does not hold up senders, one run's output is capped, damaged items do not
// block delivery, a failed final commit says that the messages come again, and the log stays bounded.

// The `delivered` column of every row, in row order.
std::vector<std::int64_t> delivery_states(const fs::path& spool) {
  sqlite3* db = nullptr;
  std::vector<std::int64_t> states;
  if (sqlite3_open_v2(utf8(spool).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << spool << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return states;
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT delivered FROM messages ORDER BY id", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) states.push_back(sqlite3_column_int64(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return states;
}

#ifndef _WIN32
// A hook-check whose host does not read its output yet: its standard output is a FIFO that nobody
// reads until `read_all` is called, so once the pipe buffer is full the run blocks in its write.
class PausedHookCheck {
 public:
  PausedHookCheck(const ToolHome& home, const std::string& session) : fifo_(home.root() / "host-output") {
    EXPECT_EQ(mkfifo(utf8(fifo_).c_str(), 0600), 0);
    write_bytes(home.root() / "payload.json", hook_check_payload(session));
    // Held open here, so what the tool writes stays in the pipe after it exits; and made as small
    // as a pipe can be, so that one run's output (a few KB) fills it and the tool waits for us.
    fd_ = open(utf8(fifo_).c_str(), O_RDWR);
    EXPECT_GE(fd_, 0);
    if (fd_ >= 0) {
      EXPECT_GT(fcntl(fd_, F_SETPIPE_SZ, 4096), 0);
    }
    // Opened for reading and writing, so the open does not wait for a reader.
    thread_ = std::thread([this, &home, session] {
      run_ = run_tool("/bin/sh", {"-c", "exec \"$0\" hook-check < \"$1\" 1<> \"$2\"", ZEL_TOOL_PATH,
                                  utf8(home.root() / "payload.json"), utf8(fifo_)},
                      "", home.environment(session));
    });
  }
  PausedHookCheck(const PausedHookCheck&) = delete;
  PausedHookCheck& operator=(const PausedHookCheck&) = delete;
  ~PausedHookCheck() {
    if (thread_.joinable()) read_all();
  }

  // Reads the output up to its line feed, then waits for the run to end.
  std::string read_all() {
    const int fd = fd_;
    fd_ = -1;
    std::string out;
    char buffer[65536];
    while (fd >= 0 && (out.empty() || out.back() != '\n')) {
      const ssize_t count = read(fd, buffer, sizeof buffer);
      if (count <= 0) break;
      out.append(buffer, static_cast<std::size_t>(count));
    }
    thread_.join();
    if (fd >= 0) close(fd);
    return out;
  }
  const ToolRun& run() const { return run_; }

 private:
  fs::path fifo_;
  int fd_ = -1;
  ToolRun run_;
  std::thread thread_;
};

TEST(ZelDrain, DeliverSucceedsWhileAHookCheckWaitsForItsHostToRead) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("slow-host", "session-slow");
  const std::string large(200 * 1024, 'x');  // far beyond a pipe buffer
  ASSERT_EQ(home.deliver("slow-host", "friend", large).exit_code, 0);

  PausedHookCheck paused(home, "session-slow");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // time to block in its write
  const auto start = std::chrono::steady_clock::now();
  const ToolRun late = home.deliver("slow-host", "friend", "sent while the host was busy");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(late.exit_code, 0) << late.err;
  std::cout << "deliver took " << waited << " s while the host did not read\n";

  const std::string out = paused.read_all();
  EXPECT_EQ(paused.run().exit_code, 0) << paused.run().err;
  test_support::MessageAssembly assembly;
  auto shown = printed_messages(out, assembly);
  EXPECT_TRUE(shown.empty()) << "the first run prints the large message's first part only";
  for (int runs = 0; runs < 100 && shown.size() < 2; ++runs) {
    for (auto& message : printed_messages(home.hook_check("session-slow").out, assembly)) shown.push_back(message);
  }
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].body, large);
  EXPECT_EQ(shown[1].body, "sent while the host was busy");
  EXPECT_EQ(delivery_states(perch / "spool.db"), (std::vector<std::int64_t>{1, 1}));
}
#endif

// UTF-16 code units of UTF-8 text, as the host counts the length of a string.
std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The host shows exactly 10,000 units of a decoded additionalContext inline, on every injecting
// event and for every kind of character: a message whose run comes to exactly that is printed
// whole in one run, and one unit more goes in parts, each run still within the limit and filling it.
TEST(ZelDrain, ARunFillsTheHostsInlineLimitExactlyOnEveryInjectingEventAndCharacterClass) {
  constexpr std::size_t host_limit = 10000;
  const char* const events[] = {"UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure", "SessionStart"};
  struct CharacterClass {
    const char* name;
    std::string character;  // as delivered
    std::size_t units;      // once escaped, as the host counts them
  };
  const CharacterClass classes[] = {
      {"ASCII", "x", 1}, {"two bytes", "\u00e9", 1}, {"three bytes", "\u20ac", 1},
      {"astral", "\U0001F600", 2}, {"escaped as an entity", "&", 5}};
  const std::string opening = "<zel_messages>\n<message from=\"sender\">";
  const std::string closing = "</message>\n</zel_messages>";
  const std::size_t room = host_limit - utf16_units(opening + closing);
  for (const char* event : events) {
    for (const auto& [name, character, units] : classes) {
      SCOPED_TRACE(std::string(event) + ", " + name);
      ToolHome home;
      home.register_agent("full", "session-full");
      const auto hook_check_on = [&](const std::string& on) {
        return home.run({"hook-check"}, R"({"session_id":"session-full","hook_event_name":")" + on + R"("})");
      };
      const auto hook_check = [&] { return hook_check_on(event); };
      std::string body(room % units, 'p');
      std::string escaped = body;
      for (std::size_t i = 0; i < room / units; ++i) {
        body += character;
        escaped += character == "&" ? "&amp;" : character;
      }

      ASSERT_EQ(home.deliver("full", "sender", body).exit_code, 0);
      const auto exact = test_support::additional_context(hook_check().out);
      ASSERT_TRUE(exact);
      EXPECT_EQ(utf16_units(*exact), host_limit);
      EXPECT_EQ(*exact, opening + escaped + closing);

      ASSERT_EQ(home.deliver("full", "sender", body + "p").exit_code, 0);
      test_support::MessageAssembly assembly;
      std::vector<std::size_t> run_units;
      int completed = 0;
      // Every SessionStart begins a message in parts again, so the later parts come on a tool call.
      for (ToolRun run = hook_check(); !run.out.empty() && run_units.size() < 10; run = hook_check_on("PostToolUse")) {
        const auto context = test_support::additional_context(run.out);
        ASSERT_TRUE(context) << run.err;
        run_units.push_back(utf16_units(*context));
        EXPECT_LE(run_units.back(), host_limit);
        for (const auto& message : printed_messages(run.out, assembly)) {
          EXPECT_EQ(message.body, body + "p");
          ++completed;
        }
      }
      EXPECT_EQ(completed, 1);
      ASSERT_EQ(run_units.size(), 2u) << "one unit over the limit takes two runs";
      EXPECT_GE(run_units.front(), host_limit - 20) << "the first part fills its run";
    }
  }
}

// Reads the budget back from the tool's own output: every run's additionalContext stays within it,
// the 1 MiB messages arrive in parts, and the rest stays pending until every message is printed once.
TEST(ZelDrain, OneRunsContextStaysWithinTheBudgetAndTheRestStaysPendingUntilEveryMessageIsPrintedOnce) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("flooded", "session-flooded");
  constexpr int large_count = 3;
  constexpr int small_count = 150;
  const auto body = [](int n) {
    const std::string tag = "message " + std::to_string(n) + " ";
    return n < large_count ? tag + std::string(1024 * 1024 - tag.size(), 'a' + n % 26) : tag + "small";
  };
  for (int n = 0; n < large_count + small_count; ++n) {
    ASSERT_EQ(home.deliver("flooded", "friend", body(n)).exit_code, 0);
  }
  write_bytes(perch / "inbox" / "1-1.msg", "__REPLY_TO__:file-sender\nfrom the inbox");

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Far below what printing everything at once needs (several hundred MB); the cap keeps a run small.
  // (Not under a sanitizer, whose shadow memory reserves terabytes of address space.)
  const auto capped_hook_check = [&] {
    return run_tool("/usr/bin/prlimit", {"--as=268435456", "--", ZEL_TOOL_PATH, "hook-check"},
                    hook_check_payload("session-flooded"), home.environment("session-flooded"));
  };
#else
  const auto capped_hook_check = [&] { return home.hook_check("session-flooded"); };
#endif
  std::map<std::string, int> times_printed;
  test_support::MessageAssembly assembly;
  int runs = 0;
  for (ToolRun run = capped_hook_check(); !run.out.empty() && runs < 1000; run = capped_hook_check()) {
    ++runs;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto context = test_support::additional_context(run.out);
    ASSERT_TRUE(context) << run.err << run.out.substr(0, 200);
    EXPECT_LE(utf16_units(*context), 10000u) << "run " << runs;
    for (const auto& message : printed_messages(run.out, assembly)) ++times_printed[message.body];
    const bool more = times_printed.size() < static_cast<std::size_t>(large_count + small_count + 1);
    EXPECT_EQ(fs::exists(perch / ".has-messages"), more) << "run " << runs;
  }
  EXPECT_GE(runs, large_count * 1024 * 1024 / 10000);
  for (int n = 0; n < large_count + small_count; ++n) EXPECT_EQ(times_printed[body(n)], 1) << "message " << n;
  EXPECT_EQ(times_printed["from the inbox"], 1);
  EXPECT_EQ(times_printed.size(), static_cast<std::size_t>(large_count + small_count + 1));
}

TEST(ZelDrain, ADamagedItemIsReportedAndEverythingElseIsDelivered) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* stderr_part;
    bool spool_readable;
  };
  const auto non_empty_directory = [](const fs::path& directory) {
    fs::create_directories(directory / "inside");
    write_bytes(directory / "inside" / "file", "x");
  };
  const std::vector<Case> cases = {
      {"an .idle-ready that is a non-empty directory",
       [&](const fs::path& perch) { non_empty_directory(perch / ".idle-ready"); }, ".idle-ready", true},
      {"a .has-messages that is a non-empty directory",
       [&](const fs::path& perch) {
         fs::remove(perch / ".has-messages");
         non_empty_directory(perch / ".has-messages");
       },
       ".has-messages", true},
      {"a spool.db that is not a database",
       [](const fs::path& perch) { write_bytes(perch / "spool.db", std::string(8192, 'n')); }, "spool", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHome home(Perches::Made);
    const auto perch = home.register_agent("damaged", "session-damaged");
    if (c.spool_readable) {
      ASSERT_EQ(home.deliver("damaged", "friend", "from the spool").exit_code, 0);
    }
    write_bytes(perch / "inbox" / "1-1.msg", "__REPLY_TO__:file-sender\nfrom the inbox");
    c.damage(perch);

    const ToolRun check = home.hook_check("session-damaged");
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_NE(check.err.find(c.stderr_part), std::string::npos) << check.err;
    std::set<std::string> bodies;
    for (const auto& message : printed_messages(check.out)) bodies.insert(message.body);
    std::set<std::string> expected = {"from the inbox"};
    if (c.spool_readable) expected.insert("from the spool");
    EXPECT_EQ(bodies, expected) << check.err;
    EXPECT_FALSE(fs::exists(perch / "inbox" / "1-1.msg"));
    EXPECT_EQ(home.hook_check("session-damaged").out, "") << "printed once";
  }
}

TEST(ZelDrain, AFailedFinalCommitSaysTheMessagesComeAgainAndTheyDo) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("full-disk", "session-full");
  ASSERT_EQ(home.deliver("full-disk", "friend", "shown twice").exit_code, 0);
  Environment faulty = home.environment("session-full");
  faulty.emplace_back("ZEL_FAULT", "check-final-commit-fails");

  const ToolRun failed = run_tool(ZEL_FAULTY_PATH, {"hook-check"}, hook_check_payload("session-full"), faulty);
  EXPECT_EQ(failed.exit_code, 0);
  ASSERT_EQ(printed_messages(failed.out).size(), 1u) << failed.err;
  EXPECT_NE(failed.err.find("will be shown again"), std::string::npos) << failed.err;
  EXPECT_EQ(delivery_states(perch / "spool.db"), std::vector<std::int64_t>{0});
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));

  const auto again = printed_messages(home.hook_check("session-full").out);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].body, "shown twice");
  EXPECT_EQ(delivery_states(perch / "spool.db"), std::vector<std::int64_t>{1});
  EXPECT_EQ(home.hook_check("session-full").out, "");
}

// A printed message reaches the model whatever the run does next, so rows from a spool that refuses
// writes (a read-only one) are not printed: they could never be marked, and every run would show
// them again. They wait, and are shown once when the spool takes writes again.
TEST(ZelDrain, ASpoolThatRefusesWritesPrintsNothingFromItUntilItTakesThem) {
  ToolHome home;
  const auto perch = home.register_agent("read-only", "session-ro");
  ASSERT_EQ(home.deliver("read-only", "friend", "shown once").exit_code, 0);
  Environment faulty = home.environment("session-ro");
  faulty.emplace_back("ZEL_FAULT", "check-spool-refuses-writes");

  for (int run = 0; run < 2; ++run) {
    const ToolRun refused = run_tool(ZEL_FAULTY_PATH, {"hook-check"}, hook_check_payload("session-ro"), faulty);
    EXPECT_EQ(refused.exit_code, 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("stay pending"), std::string::npos) << refused.err;
    EXPECT_EQ(delivery_states(perch / "spool.db"), std::vector<std::int64_t>{0});
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));
  }

  const auto shown = printed_messages(home.hook_check("session-ro").out);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, "shown once");
  EXPECT_EQ(home.hook_check("session-ro").out, "");
}

// The host ends a UserPromptSubmit hook after 30 s and drops its output. A writer that keeps the
// spool locked (a stopped process) holds a hook-check up at its every write, yet all its waits
// end within the one bound of a run, 10 s: it shows what needs no spool (the inbox file) and
// leaves the spool's row pending, shown once the lock is gone.
TEST(ZelDrain, AStuckSpoolWriterHoldsAHookCheckUpOnlyForTheRunsOneWaitBound) {
  constexpr std::chrono::seconds run_wait_bound{10};
  constexpr std::chrono::seconds room_for_the_work{2};
  ToolHome home;
  const auto perch = home.register_agent("stuck", "session-stuck");
  ASSERT_EQ(home.deliver("stuck", "friend", "from the spool").exit_code, 0);
  write_bytes(perch / "inbox" / "1-1.msg", "__REPLY_TO__:file-sender\nfrom the inbox");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(utf8(perch / "spool.db").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);

  const auto start = std::chrono::steady_clock::now();
  const ToolRun held = home.run({"hook-check"}, R"({"session_id":"session-stuck","hook_event_name":"UserPromptSubmit"})");
  const auto waited = std::chrono::steady_clock::now() - start;
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);

  EXPECT_LT(waited, run_wait_bound + room_for_the_work);
  EXPECT_EQ(held.exit_code, 0);
  const auto shown_held = printed_messages(held.out);
  ASSERT_EQ(shown_held.size(), 1u) << held.err;
  EXPECT_EQ(shown_held[0].body, "from the inbox");
  const auto shown_after = printed_messages(home.hook_check("session-stuck").out);
  ASSERT_EQ(shown_after.size(), 1u);
  EXPECT_EQ(shown_after[0].body, "from the spool");
  EXPECT_EQ(home.hook_check("session-stuck").out, "");
}

// The size of the agent's write-ahead log; 0 when there is none.
std::uintmax_t log_size(const fs::path& perch) {
  std::error_code missing;
  const auto size = fs::file_size(perch / "spool.db-wal", missing);
  return missing ? std::uintmax_t{0} : size;
}

TEST(ZelDrain, TheWriteAheadLogStaysBoundedAcrossDeliveriesAndDrains) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("busy", "session-busy");
  std::uintmax_t largest = 0;
  for (int n = 1; n <= 200; ++n) {
    ASSERT_EQ(home.deliver("busy", "friend", std::string(20 * 1024, 'a' + n % 26)).exit_code, 0);
    largest = std::max(largest, log_size(perch));
    if (n % 10 == 0) {
      // 20 KiB takes three runs' budget, so each drain runs until the spool is empty.
      test_support::MessageAssembly assembly;
      std::size_t shown = 0;
      for (ToolRun run = home.hook_check("session-busy"); !run.out.empty(); run = home.hook_check("session-busy")) {
        shown += printed_messages(run.out, assembly).size();
        largest = std::max(largest, log_size(perch));
      }
      ASSERT_EQ(shown, 10u);
    }
  }
  // A bound and one transaction on top of it; without a bound the log passes 4 MB here.
  EXPECT_LE(largest, 1024u * 1024);
}

// The host drops the output of a hook killed before it exits, so a run's last commit is the last
// thing it does: the log is folded back before a later write, never after a commit.
TEST(ZelDrain, TheLogIsFoldedBackBeforeTheNextWriteNotAfterACommit) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("busy", "session-busy");
  constexpr std::uintmax_t bound = 64 * (4096 + 24);
  ASSERT_EQ(home.deliver("busy", "friend", std::string(400 * 1024, 'a')).exit_code, 0);
  EXPECT_GT(log_size(perch), bound) << "deliver folded the log back after its commit";

  const ToolRun run = home.hook_check("session-busy");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  EXPECT_GT(log_size(perch), 0u) << "hook-check folded the log back after its commit";
  EXPECT_LE(log_size(perch), bound) << "hook-check did not fold back the log it found past its bound";
}

// ---------------------------------------------------------------------------------------------
// An empty run leaves a spool that nobody wrote to since a run found it empty unopened, and sees
// any later commit, whichever way the writer left the spool's files and even without the hint.

enum class SpoolWriter { ClosesAndFoldsTheLog, LeavesItsLog, UsesTheRollbackJournal };

// Queues one pending row the way `writer` works, and leaves `.has-messages` alone.
void write_row_without_the_hint(const fs::path& spool, SpoolWriter writer, const std::string& body) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(utf8(spool).c_str(), &db), SQLITE_OK);
  if (writer == SpoolWriter::LeavesItsLog) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (writer == SpoolWriter::UsesTheRollbackJournal) {
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const std::string insert =
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('friend', '" + body + "', 0, 0)";
  EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(ZelDrain, AnEmptyRunSkipsOnlyASpoolNobodyWroteToSinceARunFoundItEmpty) {
  const std::pair<const char*, SpoolWriter> writers[] = {
      {"a connection that folds its log back on close", SpoolWriter::ClosesAndFoldsTheLog},
      {"a connection that leaves its log", SpoolWriter::LeavesItsLog},
      {"a writer that puts the spool back in the rollback journal", SpoolWriter::UsesTheRollbackJournal},
  };
  for (const auto& [name, writer] : writers) {
    SCOPED_TRACE(name);
    ToolHome home(Perches::Made);
    const auto perch = home.register_agent("quiet", "s-quiet");
    ASSERT_EQ(home.deliver("quiet", "friend", "first").exit_code, 0);
    ASSERT_EQ(printed_messages(home.hook_check("s-quiet").out).size(), 1u);
    home.settle_spool("quiet");
    ASSERT_EQ(home.hook_check("s-quiet").out, "");  // finds the spool empty and keeps its stamp

    // Opening the spool rebuilds its shared index file; a run that skips it leaves the file as it is.
    fs::resize_file(perch / "spool.db-shm", 0);
    EXPECT_EQ(home.hook_check("s-quiet").out, "");
    EXPECT_EQ(fs::file_size(perch / "spool.db-shm"), 0u) << "the unchanged spool was opened";

    write_row_without_the_hint(perch / "spool.db", writer, "written behind the hint");
    ASSERT_FALSE(fs::exists(perch / ".has-messages"));
    const auto shown = printed_messages(home.hook_check("s-quiet").out);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, "written behind the hint");
    EXPECT_EQ(delivery_states(perch / "spool.db"), (std::vector<std::int64_t>{1, 1}));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parts across hooks and sessions.

std::string session_start_payload(const std::string& session_id, const std::string& source) {
  return Json{{"session_id", session_id}, {"hook_event_name", "SessionStart"}, {"source", source}}.dump();
}

// The part elements of every run until nothing is pending, in the order the runs printed them.
std::vector<test_support::HookElement> parts_until_empty(const ToolHome& home, const std::string& session_id) {
  std::vector<test_support::HookElement> parts;
  for (int runs = 0; runs < 100; ++runs) {
    const ToolRun run = home.hook_check(session_id);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (run.out.empty()) break;
    std::string problem;
    for (auto& element : test_support::hook_elements(test_support::additional_context(run.out).value_or(""), &problem)) {
      if (element.part > 0) parts.push_back(std::move(element));
    }
    EXPECT_EQ(problem, "");
  }
  return parts;
}

// Parallel hooks attach their output to their own tool calls, so the model may read parts in any
// order: each part names its message, and two messages of one sender go together by that alone.
TEST(ZelParts, PartsOfTwoMessagesFromOneSenderReadInAnyOrderGoTogetherByTheirId) {
  ToolHome home(Perches::Made);
  home.register_agent("alice", "s-alice");
  const std::string first = "first " + std::string(20000, 'x');
  const std::string second = "second " + std::string(20000, 'y');
  ASSERT_EQ(home.deliver("alice", "carol", first).exit_code, 0);
  ASSERT_EQ(home.deliver("alice", "carol", second).exit_code, 0);

  auto parts = parts_until_empty(home, "s-alice");
  std::reverse(parts.begin(), parts.end());
  std::map<std::string, std::map<std::int64_t, std::string>> by_id;
  for (const auto& part : parts) {
    EXPECT_EQ(part.from, "carol");
    ASSERT_NE(part.id, "") << "part " << part.part << "/" << part.part_count << " names no message";
    EXPECT_TRUE(by_id[part.id].emplace(part.part, part.body).second) << "part " << part.part << " twice";
  }
  std::set<std::string> bodies;
  for (const auto& [id, pieces] : by_id) {
    std::string body;
    for (const auto& [number, text] : pieces) body += text;
    bodies.insert(body);
  }
  EXPECT_EQ(bodies, (std::set<std::string>{first, second}));
}

// What the model of a starting session holds decides where an unfinished message goes on: a new,
// cleared or compacted context holds none of the parts shown before, so the message starts again
// from part 1; a resumed or forked session has the transcript, earlier parts included, replayed to
// it, so it goes on with the next part. A source the tool does not know (or none) restarts: a part
// twice is better than a message never whole.
TEST(ZelParts, ASessionStartRestartsAnUnfinishedMessageOnlyWhenItsContextLacksTheEarlierParts) {
  struct Row {
    const char* what;
    Json source;  // SessionStart's `source`; null: the member is left out
    const char* next_session;
    std::int64_t next_part;  // the first part the next session is shown
  };
  const Row rows[] = {{"startup", "startup", "s-new", 1},
                      {"a cleared session's successor", "clear", "s-new", 1},
                      {"the same session after a compaction", "compact", "s-old", 1},
                      {"the same session resumed", "resume", "s-old", 2},
                      {"a fork over the old transcript", "fork", "s-fork", 2},
                      {"a source the tool does not know", "later", "s-new", 1},
                      {"no source", nullptr, "s-new", 1},
                      {"a source that is not a string", 7, "s-new", 1}};
  for (const Row& row : rows) {
    for (const bool registers : {true, false}) {  // `register`, else a SessionStart hook-check
      SCOPED_TRACE(std::string(row.what) + (registers ? ", register" : ", SessionStart hook-check"));
      ToolHome home(Perches::Made);
      ASSERT_EQ(home.run({"register", "alice"}, session_start_payload("s-old", "startup")).exit_code, 0);
      const std::string body = "whole " + std::string(30000, 'z') + " end";
      ASSERT_EQ(home.deliver("alice", "carol", body).exit_code, 0);
      const auto old_elements =
          test_support::hook_elements(test_support::additional_context(home.hook_check("s-old").out).value_or(""));
      ASSERT_EQ(old_elements.size(), 1u);
      ASSERT_EQ(old_elements[0].part, 1);

      Json start = {{"session_id", row.next_session}, {"hook_event_name", "SessionStart"}};
      if (!row.source.is_null()) start["source"] = row.source;
      std::vector<test_support::HookElement> parts;
      if (registers) {
        const ToolRun registered = home.run({"register", "alice"}, start.dump(), row.next_session);
        ASSERT_EQ(registered.exit_code, 0) << registered.err;
      } else {
        // A fork is a new session id: its record is rewritten (no restart) before its hooks resolve.
        if (std::string(row.next_session) != "s-old") home.register_agent("alice", row.next_session);
        const ToolRun started = home.run({"hook-check"}, start.dump(), row.next_session);
        ASSERT_EQ(started.exit_code, 0) << started.err;
        for (auto& element : test_support::hook_elements(test_support::additional_context(started.out).value_or(""))) {
          parts.push_back(std::move(element));
        }
      }
      for (auto& part : parts_until_empty(home, row.next_session)) parts.push_back(std::move(part));
      ASSERT_FALSE(parts.empty());
      std::string seen = row.next_part == 1 ? "" : old_elements[0].body;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].part, row.next_part + static_cast<std::int64_t>(i));
        seen += parts[i].body;
      }
      EXPECT_EQ(seen, body);
    }
  }
}

// The host compacting in the middle of a turn (measured, release 2.1.358): the last round's
// contexts, which printed a message's last part and a message after it, reached only the
// summariser, and SessionStart (source "compact") runs before the transcript holds the boundary.
// Both messages are pending again, the one in parts from part 1, and the new context holds each
// whole once, whichever of the session start's hooks begins it, and when both do. A transcript
// that cannot be read leaves the restart of unfinished messages only, and says why.
TEST(ZelParts, AfterACompactionWhatOnlyTheSummariserWasShownIsShownAgainOnce) {
  struct Row {
    const char* what;
    bool registers;
    bool checks;
    bool transcript_readable;
  };
  const Row rows[] = {{"register", true, false, true},
                      {"a SessionStart hook-check", false, true, true},
                      {"register and a SessionStart hook-check of one start", true, true, true},
                      {"a transcript that is not there", true, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ToolHome home;
    ASSERT_EQ(home.run({"register", "alice"}, session_start_payload("s-1", "startup")).exit_code, 0);
    const std::string large = "whole " + std::string(30000, 'z') + " end";
    ASSERT_EQ(home.deliver("alice", "carol", large).exit_code, 0);
    ASSERT_EQ(home.deliver("alice", "carol", "sent after it").exit_code, 0);
    test_support::HostTranscript transcript;
    transcript.prompt("go");
    for (;;) {
      transcript.model_request();
      transcript.tool_round("hello");
      const std::string out = home.hook_check("s-1").out;
      ASSERT_FALSE(out.empty());
      const std::string context = test_support::additional_context(out).value_or("");
      transcript.hook_context("PostToolUse", context);
      if (context.find("sent after it") != std::string::npos) break;  // with the last part
    }
    const fs::path file = home.root() / "transcript.jsonl";
    transcript.write(file);
    Json start = Json::parse(session_start_payload("s-1", "compact"));
    start["transcript_path"] = test_support::utf8(row.transcript_readable ? file : home.root() / "missing.jsonl");

    test_support::MessageAssembly assembly;  // the new context
    std::vector<std::string> seen;
    const auto take = [&](const ToolRun& run) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      for (auto& message : assembly.take(run.out)) seen.push_back(message.body);
    };
    if (row.registers) {
      const ToolRun registered = home.run({"register", "alice"}, start.dump(), "s-1");
      take(registered);
      if (!row.transcript_readable) {
        EXPECT_NE(registered.err.find("missing.jsonl"), std::string::npos) << registered.err;
      }
    }
    if (row.checks) take(home.run({"hook-check"}, start.dump(), "s-1"));
    for (int runs = 0; runs < 20; ++runs) {
      const ToolRun run = home.hook_check("s-1");
      if (run.out.empty()) break;
      take(run);
    }
    EXPECT_EQ(assembly.repeated_parts, 0);
    EXPECT_EQ(assembly.problems, std::vector<std::string>{});
    if (row.transcript_readable) {
      EXPECT_EQ(seen, (std::vector<std::string>{large, "sent after it"}));
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{});  // delivered before: nothing says otherwise
    }
  }
}


// The host compacting by itself after a later request of a drain carries the last tool round, with
// its hook contexts, into the new context and names them in its boundary, written only after
// SessionStart's hooks: the message restarted from part 1 leaves out the carried parts.
TEST(ZelParts, PartsTheBoundaryNamesAsCarriedOverAreNotShownAgain) {
  struct Row {
    const char* what;
    int requests;  // of the drain before the compaction
    bool carried;  // the boundary names the last round's context
  };
  const Row rows[] = {{"after the 2nd request, the last round carried", 2, true},
                      {"after the 3rd request, the last round carried", 3, true},
                      {"after the 1st request, nothing carried", 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ToolHome home;
    ASSERT_EQ(home.run({"register", "alice"}, session_start_payload("s-1", "startup")).exit_code, 0);
    const std::string large = "parts " + std::string(60000, 'p') + " end";
    ASSERT_EQ(home.deliver("alice", "carol", large).exit_code, 0);
    test_support::HostTranscript transcript;
    transcript.prompt("go");
    std::string last_context;
    std::string last_uuid;
    for (int request = 0; request < row.requests; ++request) {
      transcript.model_request();
      transcript.tool_round("hello");
      last_context = test_support::additional_context(home.hook_check("s-1").out).value_or("");
      ASSERT_NE(last_context.find("part=\""), std::string::npos) << "the message should still be in parts";
      last_uuid = transcript.hook_context("PostToolUse", last_context);
    }
    const fs::path file = home.root() / "transcript.jsonl";
    transcript.write(file);
    Json start = Json::parse(session_start_payload("s-1", "compact"));
    start["transcript_path"] = test_support::utf8(file);
    test_support::MessageAssembly assembly;  // the new context
    std::vector<std::string> seen;
    if (row.carried) {
      for (auto& message : assembly.take_context(last_context)) seen.push_back(message.body);
    }
    const auto take = [&](const ToolRun& run) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      for (auto& message : assembly.take(run.out)) seen.push_back(message.body);
    };
    take(home.run({"register", "alice"}, start.dump(), "s-1"));
    take(home.run({"hook-check"}, start.dump(), "s-1"));
    transcript.compaction_boundary(row.carried ? std::vector<std::string>{last_uuid} : std::vector<std::string>{});
    transcript.write(file);
    Json check = Json::parse(hook_chain::hook_check_payload("s-1"));
    check["transcript_path"] = test_support::utf8(file);
    for (int runs = 0; runs < 40; ++runs) {
      const ToolRun run = home.run({"hook-check"}, check.dump(), "s-1");
      if (run.out.empty()) break;
      take(run);
    }
    EXPECT_EQ(assembly.repeated_parts, 0);
    EXPECT_EQ(assembly.problems, std::vector<std::string>{});
    EXPECT_EQ(seen, std::vector<std::string>{large});
  }
}
