// The reference zel tool on shared and hostile machines: a reader holding the spool open, closed
// standard descriptors, other users on the machine, damaged lock files and odd input. The tool runs
// as a child process against throw-away homes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/support/hook_messages.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_umask.h"
#include "tests/support/tool_sandbox.h"
#include "tests/unit/zel_tool_home.h"

namespace {

using namespace zel_tests;

// The bodies one hook-check printed, in order.
std::vector<std::string> printed_bodies(const ToolRun& run) {
  std::vector<std::string> bodies;
  const std::string context = printed_context(run);
  for (auto at = context.find("\">"); at != std::string::npos; at = context.find("\">", at)) {
    const auto end = context.find("</message>", at);
    bodies.push_back(context.substr(at + 2, end - at - 2));
    at = end;
  }
  return bodies;
}

std::vector<std::int64_t> delivery_states(const fs::path& spool) {
  std::vector<std::int64_t> states;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(utf8(spool).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT delivered FROM messages ORDER BY id", -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) states.push_back(sqlite3_column_int64(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return states;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// A reader in an open read transaction keeps the log from being folded back; the commands that
// would fold it go on without waiting for the reader (the busy timeout is 10 s).

TEST(ZelSharedSpool, AReaderHoldingASnapshotHoldsUpNoCommand) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("held", "s-held");
  ASSERT_EQ(home.deliver("held", "friend", "before the reader").exit_code, 0);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(utf8(perch / "spool.db").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM messages;", nullptr, nullptr, nullptr), SQLITE_OK);

  // 20 KiB bodies: the log passes its 64-frame bound within a few deliveries, so every later
  // commit tries to fold it back while the reader holds it.
  double slowest = 0;
  for (int n = 0; n < 12; ++n) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(home.deliver("held", "friend", std::string(20 * 1024, 'a' + n)).exit_code, 0);
    slowest = std::max(slowest, seconds_since(start));
  }
  // One run prints within its inline budget, so the 20 KiB bodies arrive in parts over many runs.
  test_support::MessageAssembly assembly;
  std::size_t whole_messages = 0;
  for (int run = 0; run < 100; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const ToolRun check = home.hook_check("s-held");
    slowest = std::max(slowest, seconds_since(start));
    if (check.out.empty()) break;
    whole_messages += assembly.take(check.out).size();
  }
  EXPECT_EQ(whole_messages, 13u);
  EXPECT_EQ(assembly.problems, std::vector<std::string>{});
  // Waiting for the reader would take the whole busy timeout, 10 s, per command.
  EXPECT_LT(slowest, 5.0) << "a command waited for the reader";

  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(delivery_states(perch / "spool.db"), std::vector<std::int64_t>(13, 1));
  // Once the reader is gone, the next commit folds the log back.
  ASSERT_EQ(home.deliver("held", "friend", "after the reader").exit_code, 0);
  EXPECT_LT(fs::file_size(perch / "spool.db-wal"), 64u * 4096);
}

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// Standard descriptors closed by the caller: no file of the tool takes their numbers, and a
// hook-check with nowhere to print leaves every message pending.

ToolRun run_with_closed(const ToolHome& home, const std::string& redirection, std::vector<std::string> args,
                        const std::string& input, const std::string& session) {
  std::vector<std::string> shell_args = {"-c", "exec \"$0\" \"$@\" " + redirection, ZEL_TOOL_PATH};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return test_support::run_tool("/bin/sh", shell_args, input, home.environment(session),
                                test_support::InputUse::MayBeRefused);
}

TEST(ZelStandardDescriptors, AClosedStandardOutputLosesNoMessageAndNoFileTakesItsNumber) {
  struct Case {
    const char* closed;
    bool drains;  // whether the messages can be printed at all
  };
  const Case cases[] = {{">&-", false}, {"2>&-", true}, {">&- 2>&-", false}};
  for (const auto& [closed, drains] : cases) {
    SCOPED_TRACE(closed);
    ToolHome home(Perches::Made);
    const auto perch = home.register_agent("closed", "s-closed");
    ASSERT_EQ(home.deliver("closed", "friend", "keep me").exit_code, 0);
    const auto run = run_with_closed(home, closed, {"hook-check"}, "{\"session_id\":\"s-closed\"}", "s-closed");
    EXPECT_EQ(run.exit_code, 0);
    if (fs::exists(perch / ".drain-lock")) {
      EXPECT_EQ(read_bytes(perch / ".drain-lock"), "") << "the tool wrote into its lock file";
    }
    if (fs::exists(home.session_cache())) {
      EXPECT_FALSE(Json::parse(read_bytes(home.session_cache()), nullptr, false).is_discarded());
    }
    EXPECT_EQ(delivery_states(perch / "spool.db"), std::vector<std::int64_t>{drains ? 1 : 0});
    EXPECT_EQ(fs::exists(perch / ".has-messages"), !drains);
    if (!drains) {
      EXPECT_EQ(printed_bodies(home.hook_check("s-closed")), std::vector<std::string>{"keep me"});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Other users of the machine read nothing: every file the tool creates is its owner's alone,
// whatever the umask, and a state directory the user opened is reported once and left as it is.

// Permission bits in octal, as a user would read them.
int access_of(const fs::path& entry) { return static_cast<int>(fs::symlink_status(entry).permissions() & fs::perms::all); }

TEST(ZelFileModes, EveryFileTheToolCreatesIsReadableByItsOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const test_support::ScopedUmask umask(mask);
    ToolHome home(Perches::Made);
    fs::permissions(home.state(), fs::perms::owner_all);
    const auto perch = home.register_agent("private", "s-private");
    ASSERT_EQ(home.deliver("private", "friend", "for my eyes only").exit_code, 0);
    ASSERT_EQ(printed_bodies(home.hook_check("s-private")).size(), 1u);
    home.settle_spool("private");
    ASSERT_EQ(home.hook_check("s-private").out, "");  // keeps the spool's stamp
    ASSERT_EQ(home.hook_idle("s-private").exit_code, 0);
    for (const fs::path& file : {perch / "spool.db", perch / "spool.db-wal", perch / "spool.db-shm",
                                perch / ".spool-seen", perch / ".idle-ready", home.session_cache()}) {
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(access_of(file), 0600) << file;
    }
  }
}

TEST(ZelFileModes, AStateDirectoryOpenToOthersIsReportedOnceAndLeftAsItIs) {
  ToolHome home(Perches::Made);
  home.register_agent("open", "s-open");
  fs::permissions(home.state(), fs::perms(0755));
  const auto first = home.hook_check("s-open");
  EXPECT_NE(first.err.find("has permissions 0755"), std::string::npos) << first.err;
  const auto second = home.hook_check("s-open");
  EXPECT_EQ(second.err.find("permissions"), std::string::npos) << second.err;
  EXPECT_EQ(access_of(home.state()), 0755);
  // Opened further, it is reported again.
  fs::permissions(home.state(), fs::perms(0757));
  EXPECT_NE(home.deliver("open", "friend", "hi").err.find("has permissions 0757"), std::string::npos);
}

// A fresh account has no state directory: the first SessionStart's register makes it as it makes
// the perch, owner-only whatever the umask, both where QIM_HOME names it and at the default under
// HOME; the agent then gets its messages.
TEST(ZelFileModes, RegisterOnAFreshAccountCreatesTheStateDirectoryOwnerOnly) {
  for (const bool named_by_qim_home : {true, false}) {
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
      SCOPED_TRACE(std::string(named_by_qim_home ? "QIM_HOME" : "HOME/.qim") + ", umask " + std::to_string(mask));
      const test_support::ScopedUmask umask(mask);
      ToolHome home;
      fs::remove_all(home.state());
      auto environment = home.environment();
      if (!named_by_qim_home) {
        std::erase_if(environment, [](const auto& entry) { return entry.first == "QIM_HOME"; });
      }
      const auto registered = test_support::run_tool(
          ZEL_TOOL_PATH, {"register", "fresh"}, R"({"session_id":"s-fresh","hook_event_name":"SessionStart"})",
          environment);
      EXPECT_EQ(registered.exit_code, 0) << registered.err;
      EXPECT_EQ(registered.err, "");
      for (const fs::path& directory : {home.state(), home.perches(), home.perch("fresh")}) {
        ASSERT_TRUE(fs::is_directory(directory)) << directory;
        EXPECT_EQ(access_of(directory), 0700) << directory;
      }
      ASSERT_EQ(home.deliver("fresh", "friend", "welcome").exit_code, 0);
      EXPECT_EQ(printed_bodies(home.hook_check("s-fresh")), std::vector<std::string>{"welcome"});
    }
  }
}

// Only the state directory itself is made: a QIM_HOME under a directory that does not exist is a
// mistake to show, not a tree to build.
TEST(ZelFileModes, RegisterDoesNotBuildTheDirectoriesAboveAMissingStateDirectory) {
  ToolHome home;
  const fs::path state = home.root() / "no-such-parent" / "state";
  auto environment = home.environment();
  for (auto& [variable, value] : environment) {
    if (variable == "QIM_HOME") value = utf8(state);
  }
  const auto run = test_support::run_tool(ZEL_TOOL_PATH, {"register", "fresh"},
                                          R"({"session_id":"s-fresh","hook_event_name":"SessionStart"})", environment);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("cannot create the state directory " + utf8(state)), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(state.parent_path()));
}

// Runs a shell command line, for the few steps only a system tool can take.
test_support::ToolRun shell(const std::string& command) {
  return test_support::run_tool("/bin/sh", {"-c", command}, "", {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
}

// ---------------------------------------------------------------------------------------------
// Whatever sits at `.drain-lock` (left by an older version, another user or an accident), the
// agent's messages are still drained.

TEST(ZelDrainLock, NoEntryInThePerchCanKeepTheMessagesFromBeingDrained) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> damage;  // false: this machine cannot make it
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& lock) { return fs::create_directory(lock); }},
      {"a link to nowhere",
       [](const fs::path& lock) {
         fs::create_symlink(lock.parent_path() / "nowhere", lock);
         return true;
       }},
      {"a link to a directory",
       [](const fs::path& lock) {
         fs::create_symlink(lock.parent_path() / "inbox", lock);
         return true;
       }},
      // Stands for another user's 0600 file, which root could still open: nobody may write it.
      {"a file nobody may open for writing",
       [](const fs::path& lock) {
         write_bytes(lock, "");
         return shell("chattr +i '" + utf8(lock) + "'").exit_code == 0;
       }},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    ToolHome home(Perches::Made);
    const auto perch = home.register_agent("locked", "s-locked");
    if (!damage(perch / ".drain-lock")) {
      std::cout << "not tried here: .drain-lock as " << name << "\n";
      continue;
    }
    ASSERT_EQ(home.deliver("locked", "friend", "still arrives").exit_code, 0);
    const auto run = home.hook_check("s-locked");
    shell("chattr -i '" + utf8(perch / ".drain-lock") + "' 2>/dev/null");
    EXPECT_EQ(printed_bodies(run), std::vector<std::string>{"still arrives"}) << run.err;
    EXPECT_EQ(delivery_states(perch / "spool.db"), std::vector<std::int64_t>{1});
  }
}
// ---------------------------------------------------------------------------------------------
// Modification times that cannot tell two changes apart: a perch half registered when the session
// was looked up, and file systems that keep whole seconds.

// An ext4 image with 128-byte inodes, which keep modification times in whole seconds, mounted on a
// loop device for the life of the object; needs root and loop devices.
class CoarseClockVolume {
 public:
  CoarseClockVolume() {
    std::random_device random;
    directory_ = fs::temp_directory_path() / ("zel-coarse-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(directory_ / "mount");
    const std::string image = "'" + utf8(directory_ / "image") + "'";
    const auto made = shell("truncate -s 16M " + image + " && mkfs.ext4 -q -F -I 128 " + image + " && mount -o loop " +
                            image + " '" + utf8(mount_point()) + "'");
    if (made.exit_code != 0) {
      unavailable_ = "cannot mount a file system with 1-second times (needs root and a loop device): " + made.err;
    }
  }
  CoarseClockVolume(const CoarseClockVolume&) = delete;
  CoarseClockVolume& operator=(const CoarseClockVolume&) = delete;
  ~CoarseClockVolume() {
    if (unavailable_.empty()) shell("umount '" + utf8(mount_point()) + "'");
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }
  // Why the volume could not be made; empty when it is mounted.
  const std::string& unavailable() const { return unavailable_; }
  fs::path mount_point() const { return directory_ / "mount"; }

 private:
  fs::path directory_;
  std::string unavailable_;
};

// Points the temporary directory, and so the next sandbox, at `directory` for one scope.
class ScopedTemporaryDirectory {
 public:
  explicit ScopedTemporaryDirectory(const fs::path& directory) {
    if (const char* value = std::getenv("TMPDIR")) previous_ = value;
    setenv("TMPDIR", directory.c_str(), 1);
  }
  ScopedTemporaryDirectory(const ScopedTemporaryDirectory&) = delete;
  ScopedTemporaryDirectory& operator=(const ScopedTemporaryDirectory&) = delete;
  ~ScopedTemporaryDirectory() {
    if (previous_) {
      setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> previous_;
};

// Waits for a fresh second, so that the next few steps share one tick of a 1-second clock.
void wait_for_the_next_second() {
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(5));
}

void age(const fs::path& entry, std::chrono::seconds by) {
  fs::last_write_time(entry, fs::file_time_type::clock::now() - by);
}

// Agent `old` holds session S in the cache; agent `new` registers S (mkdir, info.json, ready) and
// must be shown its messages from the first hook after its `ready`, never `old`'s.
void expect_the_new_registration_to_take_over(bool hook_between_record_and_ready, bool coarse) {
  ToolHome home(Perches::Made);
  const auto stale = home.register_agent("old", "S");
  age(stale / "ready", std::chrono::hours(1));
  if (coarse) {
    wait_for_the_next_second();
    home.register_agent("old-neighbour", "S-other");  // moves the perches' time into this second
  } else {
    age(home.perches(), std::chrono::minutes(1));
  }
  ASSERT_EQ(home.hook_check("S").exit_code, 0);  // caches S for old

  const auto live = home.perch("new");
  fs::create_directories(live / "inbox");
  write_bytes(live / "info.json", hook_chain::info_record_text("new", "S"));
  if (hook_between_record_and_ready) {
    age(home.perches(), std::chrono::minutes(1));  // the hook comes long after the mkdir's tick
    ASSERT_EQ(home.hook_check("S").exit_code, 0);
  }
  write_bytes(live / "ready", "");
  ASSERT_EQ(home.deliver("old", "boss", "for the stale agent").exit_code, 0);
  ASSERT_EQ(home.deliver("new", "boss", "URGENT for the live agent").exit_code, 0);

  EXPECT_EQ(printed_bodies(home.hook_check("S")), std::vector<std::string>{"URGENT for the live agent"});
  EXPECT_EQ(delivery_states(stale / "spool.db"), std::vector<std::int64_t>{0});
}

TEST(ZelCoarseClocks, ANewRegistrationOfACachedSessionIsFoundAtOnce) {
  SCOPED_TRACE("a hook ran between the new perch's info.json and its ready");
  expect_the_new_registration_to_take_over(true, false);
}

TEST(ZelCoarseClocks, ANewRegistrationWithinTheSecondOfACacheWriteIsFoundAtOnce) {
  const CoarseClockVolume volume;
  if (!volume.unavailable().empty()) GTEST_SKIP() << volume.unavailable();
  const ScopedTemporaryDirectory on_volume(volume.mount_point());
  expect_the_new_registration_to_take_over(false, true);
  expect_the_new_registration_to_take_over(true, true);
}

// A writer's commit that leaves the spool's size, time and header as a run found them (the case
// seen: a writer in the rollback journal's mode that does not rewrite page 1, within the same
// second) is not hidden from the next run by the stamp that run kept.
void expect_a_same_tick_commit_to_be_seen() {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("quiet", "s-quiet");
  const auto spool = perch / "spool.db";
  ASSERT_EQ(home.deliver("quiet", "friend", "first").exit_code, 0);
  ASSERT_EQ(printed_bodies(home.hook_check("s-quiet")).size(), 1u);
  // A stock client that folds the log back and removes it.
  const auto write_as_client = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(utf8(spool).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  write_as_client("SELECT 1");

  const std::string header = read_bytes(spool).substr(0, 100);
  const auto size = fs::file_size(spool);
  const auto modified = fs::last_write_time(spool);
  ASSERT_EQ(home.hook_check("s-quiet").out, "");  // finds the spool empty
  write_as_client("INSERT INTO messages (from_id, body, created_at) VALUES ('friend', 'hidden?', 0)");
  std::string bytes = read_bytes(spool);
  ASSERT_EQ(bytes.size(), size);
  write_bytes(spool, bytes.replace(0, header.size(), header));
  fs::last_write_time(spool, modified);

  EXPECT_EQ(printed_bodies(home.hook_check("s-quiet")), std::vector<std::string>{"hidden?"});
}

TEST(ZelCoarseClocks, ACommitInTheSameTickAsAStampIsNotHiddenByIt) {
  expect_a_same_tick_commit_to_be_seen();
  const CoarseClockVolume volume;
  if (!volume.unavailable().empty()) GTEST_SKIP() << volume.unavailable();
  const ScopedTemporaryDirectory on_volume(volume.mount_point());
  SCOPED_TRACE("on a file system with 1-second times");
  expect_a_same_tick_commit_to_be_seen();
}
#endif

// ---------------------------------------------------------------------------------------------
// An acknowledged message is on the disk, at the cost of one sync when the log already exists.

#ifndef _WIN32
// The files `deliver` synced, in order, as strace shows them; nullopt when strace cannot run here.
std::optional<std::vector<std::string>> files_synced_by_deliver(const ToolHome& home, const std::string& agent) {
  if (shell("command -v strace").exit_code != 0) return std::nullopt;
  const auto trace = home.root() / "syncs.trace";
  auto environment = home.environment();
  environment.emplace_back("PATH", "/usr/bin:/bin");
  const auto run = test_support::run_tool(
      "/bin/sh", {"-c", "exec strace -f -y -qq -e trace=fsync,fdatasync -o \"$0\" \"$@\"", utf8(trace), ZEL_TOOL_PATH,
                  "deliver", agent, "friend"},
      "durable", environment);
  if (run.exit_code != 0) return std::nullopt;  // strace cannot trace here (no ptrace)
  std::vector<std::string> files;
  const std::string text = read_bytes(trace);
  for (auto at = text.find('<'); at != std::string::npos; at = text.find('<', at)) {
    const auto end = text.find('>', at);
    files.push_back(text.substr(at + 1, end - at - 1));
    at = end;
  }
  return files;
}

TEST(ZelDurability, ADeliverSyncsANewLogsDirectoryAndAnExistingLogOnce) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("durable", "s-durable");
  const auto first = files_synced_by_deliver(home, "durable");
  if (!first) GTEST_SKIP() << "strace is not available or cannot trace here";
  // The run that creates the log puts its directory entry on the disk before it answers.
  EXPECT_NE(std::find(first->begin(), first->end(), utf8(perch)), first->end()) << ::testing::PrintToString(*first);
  EXPECT_EQ(first->back(), utf8(perch / "spool.db-wal")) << ::testing::PrintToString(*first);

  for (int n = 0; n < 2; ++n) {
    const auto later = files_synced_by_deliver(home, "durable");
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, std::vector<std::string>{utf8(perch / "spool.db-wal")});
  }
  EXPECT_EQ(printed_bodies(home.hook_check("s-durable")).size(), 3u);
}
#endif

// ---------------------------------------------------------------------------------------------
// Small things a user meets on a real machine.

TEST(ZelDiagnostics, AHugeSessionIdIsCutInEveryDiagnostic) {
  ToolHome home(Perches::Made);
  const std::string session(900000, 's');
  // In the payload only: an environment variable of that size cannot be passed to a program.
  const auto run = home.run({"hook-check"}, "{\"session_id\":\"" + session + "\"}");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.err.size(), 1000u) << run.err.substr(0, 300);
  EXPECT_NE(run.err.find("(900000 bytes)"), std::string::npos) << run.err.substr(0, 300);
}

TEST(ZelDiagnostics, AStateDirectoryThatIsMissingOrNotADirectoryIsNamedAsSuch) {
  struct Case {
    const char* name;
    bool make_file;
    const char* said;
  };
  const Case cases[] = {{"missing", false, "does not exist"}, {"a file", true, "is not a directory"}};
  for (const auto& [name, make_file, said] : cases) {
    SCOPED_TRACE(name);
    ToolHome home(Perches::Made);
    const fs::path state = home.root() / "elsewhere";
    if (make_file) write_bytes(state, "");
    auto environment = home.environment("s-1");
    for (auto& [variable, value] : environment) {
      if (variable == "QIM_HOME") value = utf8(state);
    }
    const auto deliver = test_support::run_tool(ZEL_TOOL_PATH, {"deliver", "someone", "friend"}, "hi", environment);
    EXPECT_EQ(deliver.exit_code, 2);
    const auto check = test_support::run_tool(ZEL_TOOL_PATH, {"hook-check"}, "{\"session_id\":\"s-1\"}", environment);
    EXPECT_EQ(check.exit_code, 0);
    for (const auto& run : {deliver, check}) {
      EXPECT_NE(run.err.find("the state directory " + utf8(state) + " " + said), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("unknown receiver"), std::string::npos) << run.err;
    }
  }
}

#ifndef _WIN32
TEST(ZelDiagnostics, AReadOnlyStateDirectoryReportsNoSentinelThatIsNotThere) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("frozen", "s-frozen");
  ASSERT_EQ(home.hook_check("s-frozen").exit_code, 0);  // caches the session
  const std::string state = "'" + utf8(home.state()) + "'";
  const auto mounted = shell("mount --bind " + state + " " + state + " && mount -o remount,bind,ro " + state);
  if (mounted.exit_code != 0) GTEST_SKIP() << "cannot mount the state directory read-only (needs root): " << mounted.err;
  const auto run = home.hook_check("s-frozen");
  shell("umount " + state);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err.find(".idle-ready"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(".has-messages"), std::string::npos) << run.err;
}
#endif

TEST(ZelLeftovers, CopiesOfTheSessionCacheAbandonedByKilledRunsAreRemovedByTheNextScan) {
  ToolHome home(Perches::Made);
  home.register_agent("tidy", "s-tidy");
  const auto abandoned = home.perches() / "..session-cache.00000000deadbeef.tmp";
  const auto in_progress = home.perches() / "..session-cache.00000000feedface.tmp";
  write_bytes(abandoned, "{\"s-old\":");
  write_bytes(in_progress, "{\"s-new\":");
  fs::last_write_time(abandoned, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  EXPECT_EQ(home.hook_check("s-unknown").exit_code, 0);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(in_progress)) << "a copy a live run may still be writing was removed";
}

TEST(ZelInboxLimits, AnOversizedInboxFileIsSetAsideOnceAndNeverReadAgain) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("big", "s-big");
  for (int n = 1; n <= 3; ++n) {
    write_bytes(perch / "inbox" / (std::to_string(n) + "-huge.msg"), std::string(1024 * 1024 + 8192, 'x'));
  }
  write_bytes(perch / "inbox" / "4-small.msg", "__REPLY_TO__:friend\nsmall one");

  const auto first = home.hook_check("s-big");
  EXPECT_EQ(printed_bodies(first), std::vector<std::string>{"small one"});
  EXPECT_NE(first.err.find("setting aside"), std::string::npos) << first.err;
  const auto second = home.hook_check("s-big");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "") << "the oversized files were looked at again";
  for (int n = 1; n <= 3; ++n) {
    const auto aside = perch / "inbox" / (std::to_string(n) + "-huge.msg.too-large");
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(fs::file_size(aside), 1024u * 1024 + 8192) << "the user's bytes are kept";
  }
}

}  // namespace

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// A process that can write the perch swaps the inbox for a link to a directory outside the state
// directory and back, as fast as it can, while hooks run. (On Windows the tool holds the inbox
// and the directories above it so that they cannot be renamed while a hook uses them; the
// platform's held-directory test shows that.)

TEST(ZelLinks, AnInboxSwappedForALinkWhileHooksRunReadsAndRemovesNothingOutside) {
  ToolHome home(Perches::Made);
  const auto perch = home.register_agent("swapped", "s-swapped");
  const fs::path inbox = perch / "inbox";
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  constexpr int outside_count = 50;
  constexpr int inside_count = 40;
  for (int i = 0; i < outside_count; ++i) {
    write_bytes(outside / ("1-outside-" + std::to_string(i) + ".msg"), "OUTSIDE " + std::to_string(i));
  }
  std::vector<std::string> inside;
  for (int i = 0; i < inside_count; ++i) {
    inside.push_back("inside " + std::to_string(i));
    write_bytes(inbox / ("2-inside-" + std::to_string(i) + ".msg"), inside.back());
  }

  const fs::path real = perch / "inbox.real";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::rename(inbox.c_str(), real.c_str()) != 0) continue;
      if (::symlink(outside.c_str(), inbox.c_str()) == 0) {
        ++swaps;
        ::unlink(inbox.c_str());
      }
      ::rename(real.c_str(), inbox.c_str());
    }
  });
  std::vector<std::string> printed;
  for (int run = 0; run < 300; ++run) {
    for (auto& body : printed_bodies(home.hook_check("s-swapped"))) printed.push_back(std::move(body));
  }
  stop = true;
  swapper.join();
  ASSERT_TRUE(fs::is_directory(inbox) && !fs::is_symlink(inbox));
  for (int run = 0; run < 20; ++run) {
    const auto bodies = printed_bodies(home.hook_check("s-swapped"));
    if (bodies.empty()) break;
    printed.insert(printed.end(), bodies.begin(), bodies.end());
  }

  EXPECT_GT(swaps.load(), 0);
  std::sort(printed.begin(), printed.end());
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(printed, inside) << "every inside message once, and nothing from outside";
  int left_outside = 0;
  for (const auto& entry : fs::directory_iterator(outside)) left_outside += entry.path().extension() == ".msg";
  EXPECT_EQ(left_outside, outside_count) << "files outside the state directory were removed";
}
#endif

// The tool links the same SQLite as these tests; a loader in a static program only drags in dlopen,
// and the tool never loads an extension.
TEST(ZelSqliteBuild, TheLinkedSqliteCannotLoadExtensions) {
  EXPECT_EQ(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"), 1) << "SQLite " << sqlite3_libversion();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_NE(sqlite3_exec(db, "SELECT load_extension('anything')", nullptr, nullptr, &error), SQLITE_OK);
  EXPECT_STREQ(error ? error : "", "no such function: load_extension");
  sqlite3_free(error);
  sqlite3_close(db);
}
