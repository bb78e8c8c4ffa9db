// The suite's fixtures byte for byte, and its tool runners against a small stand-in tool script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>


#include "platform/process.h"
#include "runner/check.h"
#include "tests/hook_chain_fixtures.h"
#include "tests/hook_chain_spool.h"
#include "tests/hook_chain_text.h"
#include "tests/hook_chain_tool.h"
#include "tests/support/failure_of.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_umask.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

using test_support::read_bytes;

// Every entry below `root`, as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
  // The iterator does not descend into linked directories, so a link appears as one entry.
  // Collecting into a set makes the result independent of the order in which the file system lists
  // names.
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // generic_string writes forward slashes on every platform, so one expected list serves Windows
    // and POSIX.
    entries.insert(fs::relative(entry.path(), root).generic_string());
  }
  return entries;
}

using test_support::failure_of;

// An empty optional, meaning that the step did not fail, gives false. A step that wrongly succeeds
// therefore fails the expectation instead of slipping through.
bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

TEST(SetupHome, SeedsExactlyTheHostAndToolFiles) {
  const std::string tool = "/opt/zel/bin/zel";
  SandboxHome home = setup_home(tool);
  // Comparing the whole tree also catches an extra file or directory, which checks on single paths
  // would miss.
  EXPECT_EQ(tree(home.path()), (std::set<std::string>{".claude", ".claude/LIVE_AGENT_IDS.json",
                                                       ".claude/settings.json", ".qim",
                                                       ".qim/last-seen-version.json"}));
  EXPECT_EQ(read_bytes(home.path() / ".claude" / "LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
  EXPECT_EQ(read_bytes(home.path() / ".qim" / "last-seen-version.json"), R"({"version":"1.10.16"})");
  const std::string settings = read_bytes(home.path() / ".claude" / "settings.json");
  EXPECT_EQ(settings, R"({"env":{"ZEL":"/opt/zel/bin/zel","LIVE":"/opt/zel/bin/zel live"},"hooks":{}})");
  // The fixed JSON text takes 44 bytes and the tool's path occurs twice. Here the path has 16
  // characters, so the file has 44 + 32 = 76 bytes, with no room for a trailing newline.
  EXPECT_EQ(settings.size(), 44 + 2 * tool.size());
  EXPECT_EQ(fs::file_size(home.path() / ".claude" / "LIVE_AGENT_IDS.json"), 25u);
  EXPECT_EQ(fs::file_size(home.path() / ".qim" / "last-seen-version.json"), 21u);
}

TEST(SetupHome, SettingsNameAWindowsToolWithForwardSlashes) {
  const std::string tool = R"(Z:\work\build\zel\zel.exe)";
  const std::string settings = settings_text(tool);
  EXPECT_EQ(settings, R"({"env":{"ZEL":"Z:/work/build/zel/zel.exe","LIVE":"Z:/work/build/zel/zel.exe live"},"hooks":{}})");
  // Each backslash becomes one slash, so the length formula still holds: 44 + 2 * 25 = 94.
  // Escaping the backslashes for JSON would add one byte for each of the eight, giving 102.
  EXPECT_EQ(settings.size(), 44 + 2 * tool.size());
  EXPECT_EQ(settings.find('\\'), std::string::npos);
  EXPECT_EQ(settings.find('\n'), std::string::npos);
}

TEST(SandboxHomeLifetime, HomesAreUniqueAbsoluteAndRemovedOnRelease) {
  fs::path first_path;
  fs::path second_path;
  {
    // Both homes are alive together, so their paths must differ because of how they are named, not
    // because one was removed before the other was made.
    SandboxHome first = setup_home("/zel");
    SandboxHome second = setup_home("/zel");
    // The paths are copied out because the homes are gone by the time the checks after the block
    // need them.
    first_path = first.path();
    second_path = second.path();
    EXPECT_NE(first_path, second_path);
    EXPECT_TRUE(first_path.is_absolute());
    // Without the temporary directory's trailing separator, on which the Windows C runtime's stat fails.
    EXPECT_TRUE(fs::equivalent(first_path.parent_path(), (fs::temp_directory_path() / "").parent_path()));
    // Content the tool would leave behind goes too.
    fs::create_directories(first_path / ".qim" / "zelery" / "agent" / "inbox");
    // The unnamed stream is closed at the end of this statement, before the home is released.
    // Windows would refuse to delete a file that is still open.
    std::ofstream(first_path / ".qim" / "zelery" / "agent" / "inbox" / "1-99999.msg") << "x";
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_FALSE(fs::exists(second_path));
}

TEST(SandboxHomeLifetime, HomeIsRemovedWhenTheCaseFails) {
  fs::path home_path;
  std::optional<std::string> failure = failure_of([&] {
    SandboxHome home = setup_home("/zel");
    // Stored in a variable outside the lambda, so the location is still known once the failed
    // check has destroyed the home.
    home_path = home.path();
    register_agent(home.path(), "failing-agent", "test-session-failing");
    runner::check(false, "the check that ends the case");
  });
  EXPECT_EQ(failure, "the check that ends the case");
  // An empty path does not exist either, so without this check the next line would pass even if
  // the lambda had stopped before it made a home.
  ASSERT_FALSE(home_path.empty());
  EXPECT_FALSE(fs::exists(home_path));
}

TEST(SandboxHomeLifetime, OnlyTheLastOwnerRemoves) {
  SandboxHome outer = setup_home("/zel");
  // Taken before the move, which leaves the old owner with an empty path.
  const fs::path path = outer.path();
  {
    SandboxHome moved = std::move(outer);
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(outer.path().empty());
  }
  // The old owner is still in scope here, so it was the end of the new owner that removed the
  // directory. The old owner's own destructor runs later, with an empty path.
  EXPECT_FALSE(fs::exists(path));
}

TEST(SandboxHomeNames, AreFreshRandomLettersAndDigitsEvenWhenCreatedAtOnce) {
  constexpr int threads = 4;
  constexpr int homes_per_thread = 25;
  // Each thread appends to a vector of its own, so no lock is needed. The outer vector has its
  // full size before the first thread starts, which keeps the captured references valid.
  std::vector<std::vector<SandboxHome>> homes(threads);
  std::vector<std::thread> workers;
  for (auto& own : homes) {
    workers.emplace_back([&own] {
      for (int i = 0; i < homes_per_thread; ++i) own.push_back(setup_home("/zel"));
    });
  }
  // Joining first makes everything the workers wrote visible to this thread. All the homes also
  // stay alive until the test ends, so no name becomes free for reuse meanwhile.
  for (auto& worker : workers) worker.join();
  std::set<std::string> names;
  const std::regex form("hook-chain-[A-Za-z0-9]{10}");
  for (const auto& own : homes) {
    for (const SandboxHome& home : own) {
      const std::string name = home.path().filename().string();
      // regex_match must match the entire name, so a longer or shorter random part fails as well
      // as a foreign character.
      EXPECT_TRUE(std::regex_match(name, form)) << name;
      names.insert(name);
    }
  }
  // The set drops repeated names, so a single collision among the 4 * 25 = 100 homes would leave
  // 99.
  EXPECT_EQ(names.size(), std::size_t{threads * homes_per_thread});
}

#ifndef _WIN32
// The modes of `root` and of everything below it, as paths relative to it (root itself as ".").
std::map<std::string, fs::perms> modes(const fs::path& root) {
  // The recursive iterator does not visit its own starting directory, so the root is added by
  // hand. symlink_status reports on a link itself, not on what it points to.
  std::map<std::string, fs::perms> found{{".", fs::symlink_status(root).permissions()}};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found[fs::relative(entry.path(), root).generic_string()] = entry.symlink_status().permissions();
  }
  return found;
}


TEST(SandboxHomePrivacy, EveryDirectoryAndFileTheFixturesCreateIsOwnerOnlyUnderAnOpenUmask) {
  // With a mask of zero the system strips no permission bits, so a file created with a loose mode
  // such as 0666 shows up as exactly that.
  const test_support::ScopedUmask open_umask(0);
  SandboxHome home = setup_home("/zel");
  const fs::path perch = register_agent(home.path(), "msg-agent", "test-session-msg-002");
  {
    // The inner block ends the connection's lifetime before the modes are collected.
    SpoolConnection spool = open_spool(perch / "spool.db");
    seed_spool_message(spool);
  }
  write_file(perch / ".has-messages", "");
  write_file(perch / "inbox" / "1-99999.msg", "body");
  const std::map<std::string, fs::perms> found = modes(home.path());
  // The loop below checks only what it finds, so a file that was never written would go unnoticed.
  // These three stand for setup_home, write_file and open_spool.
  for (const char* written : {".claude/settings.json", ".qim/zelery/msg-agent/inbox/1-99999.msg",
                              ".qim/zelery/msg-agent/spool.db"}) {
    EXPECT_TRUE(found.contains(written)) << written;
  }
  for (const auto& [entry, mode] : found) {
    const bool directory = fs::is_directory(home.path() / entry);
    const unsigned expected = directory ? 0700 : 0600;
    // The mode is printed again in octal because the comparison itself reports plain numbers: 0644
    // would appear as 420.
    EXPECT_EQ(static_cast<unsigned>(mode), expected) << entry << " has mode " << std::oct << static_cast<unsigned>(mode);
  }
}

// Where a fixture step would write, a link planted by someone else: the step fails with the
// unexpected-error text naming the entry it failed on, and neither writes through the link nor
// replaces it.
TEST(SandboxHomePrivacy, AFixtureStepRefusesALinkWhereItWrites) {
  struct Row {
    std::string planted;                                          // relative to the home
    std::function<void(const fs::path& home)> step;
  };
  // The first four rows plant the link at different depths of the layout register_agent builds,
  // one of them in place of a directory above the agent's own. The last two go through write_file
  // and open_spool directly.
  const std::vector<Row> rows = {
      {".qim/zelery/agent/info.json", [](const fs::path& home) { register_agent(home, "agent", "s"); }},
      {".qim/zelery/agent/ready", [](const fs::path& home) { register_agent(home, "agent", "s"); }},
      {".qim/zelery/agent/inbox", [](const fs::path& home) { register_agent(home, "agent", "s"); }},
      {".qim/zelery", [](const fs::path& home) { register_agent(home, "agent", "s"); }},
      {".qim/zelery/agent/.has-messages",
       [](const fs::path& home) { write_file(home / ".qim/zelery/agent/.has-messages", ""); }},
      {".qim/zelery/agent/spool.db",
       [](const fs::path& home) { open_spool(home / ".qim/zelery/agent/spool.db"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.planted);
    SandboxHome home = setup_home("/zel");
    // A second home gives the link's target a private place outside the first one, and it is
    // cleaned up with the row.
    SandboxHome elsewhere = setup_home("/zel");
    const fs::path target = elsewhere.path() / "target";
    const fs::path link = home.path() / row.planted;
    // Only the directories above the link are made, so the planted entry is the first obstacle the
    // step meets.
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    // The first pass leaves the link dangling, which a plain existence check would take for a free
    // name. The second gives it a real file to point to. Both use the same link, so the first pass
    // must leave it in place.
    for (const bool target_exists : {false, true}) {
      if (target_exists) write_file(target, "untouched");
      const std::optional<std::string> failure = failure_of([&] { row.step(home.path()); });
      EXPECT_TRUE(starts_with(failure, std::string(runner::unexpected_error_text) + ": cannot "))
          << failure.value_or("passed");
      EXPECT_NE(failure.value_or("").find(path_text(link)), std::string::npos) << failure.value_or("passed");
      // is_symlink looks at the entry itself, so a step that had replaced the link with a file or
      // directory would fail here.
      EXPECT_TRUE(fs::is_symlink(link));
      // In the dangling pass this shows that nothing was created through the link.
      EXPECT_EQ(fs::exists(target), target_exists);
      if (target_exists) {
        EXPECT_EQ(read_bytes(target), "untouched");
      }
    }
  }
}

// A directory the fixture finds missing and then cannot make fails the step, naming it: carrying
// on would build the agent's layout somewhere the case never looks. "made/." is missing until its
// parent is made, and then already there, so making it fails (as root too, unlike a denied parent).
TEST(SandboxHomeSteps, ADirectoryTheFixtureCannotMakeFailsTheStepNamingIt) {
  SandboxHome home = setup_home("/zel");
  const std::optional<std::string> failure = failure_of([&] { register_agent(home.path(), "made/.", "s"); });
  // The text must go on after the path with a colon, so the message carries a reason as well as
  // the directory.
  EXPECT_TRUE(starts_with(failure, std::string(runner::unexpected_error_text) + ": cannot create the directory " +
                                       path_text(perch_path(home.path(), "made/.")) + ": "))
      << failure.value_or("passed");
  // The attempt may have made the parent directory itself, so the check looks for the ready marker
  // that a registration carried on regardless would leave in it.
  EXPECT_FALSE(fs::exists(perch_path(home.path(), "made") / "ready"));
}
#endif  // _WIN32

TEST(RegisterAgent, CreatesPerchInfoRecordAndReadyMarker) {
  SandboxHome home = setup_home("/zel");
  const fs::path perch = register_agent(home.path(), "msg-agent", "test-session-msg-002");
  EXPECT_EQ(perch, home.path() / ".qim" / "zelery" / "msg-agent");
  EXPECT_EQ(tree(home.path() / ".qim" / "zelery"),
            (std::set<std::string>{"msg-agent", "msg-agent/inbox", "msg-agent/info.json", "msg-agent/ready"}));
  EXPECT_TRUE(fs::is_directory(perch / "inbox"));
  EXPECT_EQ(fs::file_size(perch / "ready"), 0u);
  EXPECT_FALSE(fs::exists(home.path() / ".qim" / "zelery" / ".session-cache"));
  // The record holds the pid of the process running the test, as a bare number, so the expected
  // text is put together at run time.
  const std::string expected = R"({"zel_id":"msg-agent","started":"12:00:00 PDT","mode":"listen","pid":)" +
                               std::to_string(platform::current_process_id()) +
                               R"(,"session_id":"test-session-msg-002","state":"listener"})";
  EXPECT_EQ(read_bytes(perch / "info.json"), expected);

  // Registering again leaves the same layout.
  register_agent(home.path(), "msg-agent", "test-session-msg-002");
  // The start time is a fixed text and the pid is unchanged, so a second registration must give
  // identical bytes.
  EXPECT_EQ(read_bytes(perch / "info.json"), expected);
  EXPECT_EQ(tree(home.path() / ".qim" / "zelery").size(), 4u);
}

TEST(HookPayload, IsCompactInsertionOrderedJson) {
  EXPECT_EQ(hook_check_payload("test-session-msg-002"), R"({"session_id":"test-session-msg-002"})");
  // The 20-character id is wrapped in 17 bytes of JSON. A total of 37 leaves no room for spaces or
  // a final newline.
  EXPECT_EQ(hook_check_payload("test-session-msg-002").size(), 37u);
  EXPECT_EQ(hook_idle_payload("test-session-idle-004"),
            R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})");
  EXPECT_EQ(hook_idle_payload("test-session-idle-004").size(), 63u);
}

TEST(ToolFailures, AToolThatCannotStartEndsTheCaseWithItsRunnersText) {
  SandboxHome home = setup_home("/zel");
  // A name inside a freshly made home is certain not to exist, whatever is installed on the
  // machine.
  const std::string missing = (home.path() / "no-such-zel").string();
  EXPECT_TRUE(starts_with(failure_of([&] { run_hook_check(missing, home.path(), "s"); }),
                          "failed to spawn hook-check: "));
  EXPECT_TRUE(starts_with(failure_of([&] { run_hook_idle(missing, home.path(), "s"); }),
                          "failed to spawn hook-idle: "));
  // Unlike the hook runners, run_deliver takes a command that is already built, and its failures
  // carry a prefix of a different form.
  EXPECT_TRUE(starts_with(failure_of([&] { run_deliver(zel_command(missing, home.path()), "body"); }),
                          "deliver failed: "));
}

#ifndef _WIN32
// A stand-in tool (a shell script) that records what it was given into the sandbox home, then answers as told.
class StandInTool : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = home_.path() / "stand-in-zel";
    // The script saves its input, arguments and environment before it branches, so the recordings
    // are complete even when it then kills itself. The form ${ZEL_SESSION_ID+set=} yields "set="
    // whenever the variable exists, even if empty, which tells an empty session from none. The
    // octal escapes print one byte that UTF-8 never uses, then a four-byte character cut off after
    // three bytes.
    write_file(tool_,
               "#!/bin/sh\n"
               "cat > \"$HOME/stdin.bin\"\n"
               "printf '%s\\n' \"$@\" > \"$HOME/args.txt\"\n"
               "printf 'HOME=%s\\nUSERPROFILE=%s\\nQIM_HOME=%s\\nsession:%s%s\\n' \"$HOME\" \"$USERPROFILE\" "
               "\"$QIM_HOME\" \"${ZEL_SESSION_ID+set=}\" \"$ZEL_SESSION_ID\" > \"$HOME/env.txt\"\n"
               "case \"$1\" in\n"
               "  hook-check) printf 'checked \\377 \\360\\237\\230A'; printf 'diagnostic' >&2; exit 3 ;;\n"
               "  hook-idle) kill -KILL $$ ;;\n"
               "  deliver) printf 'delivered' >&2 ;;\n"
               "esac\n");
    // The script needs the execute bit to be started as a program, and write_file creates files
    // with mode 0600.
    fs::permissions(tool_, fs::perms::owner_all);
  }

  std::string tool() const { return tool_.string(); }
  // The script writes to $HOME, so a recording is found here only if the runner pointed HOME at
  // the sandbox.
  std::string recorded(const char* name) const { return read_bytes(home_.path() / name); }
  // The caller passes the session with its "set=" prefix, or an empty text when the variable must
  // be absent.
  std::string expected_environment(std::string_view session) const {
    const std::string home = home_.path().string();
    return "HOME=" + home + "\nUSERPROFILE=" + home + "\nQIM_HOME=" + home + "/.qim\nsession:" +
           std::string(session) + "\n";
  }

  SandboxHome home_ = setup_home("/zel");
  fs::path tool_;
};

TEST_F(StandInTool, HookCheckGetsItsPayloadEnvironmentAndArgument) {
  HookOutput output = run_hook_check(tool(), home_.path(), "test-session-msg-002");
  EXPECT_EQ(recorded("stdin.bin"), R"({"session_id":"test-session-msg-002"})");
  EXPECT_EQ(recorded("args.txt"), "hook-check\n");
  EXPECT_EQ(recorded("env.txt"), expected_environment("set=test-session-msg-002"));
  // Invalid bytes come back as U+FFFD, one per maximal invalid subpart; the run does not fail.
  EXPECT_EQ(output.stdout_text, "checked \xEF\xBF\xBD \xEF\xBF\xBD" "A");
  EXPECT_EQ(output.stderr_text, "diagnostic");
  EXPECT_EQ(output.exit_code, 3);
}

TEST_F(StandInTool, HookIdleGetsTheStopPayloadAndASignalDeathGivesMinusOne) {
  HookOutput output = run_hook_idle(tool(), home_.path(), "test-session-idle-004");
  EXPECT_EQ(recorded("stdin.bin"), R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})");
  EXPECT_EQ(recorded("args.txt"), "hook-idle\n");
  EXPECT_EQ(recorded("env.txt"), expected_environment("set=test-session-idle-004"));
  EXPECT_EQ(output.stdout_text, "");
  // A process ended by SIGKILL has no exit status of its own, so the runner reports -1 in its
  // place.
  EXPECT_EQ(output.exit_code, -1);
}

TEST_F(StandInTool, DeliverGetsItsBodyAndNoSessionFromTheSuite) {
  platform::Command command = zel_command(tool(), home_.path());
  command.args.insert(command.args.end(), {"deliver", "chain-agent", "test-sender"});
  platform::ChildOutput output = run_deliver(command, "Chain test message\n");
  EXPECT_EQ(recorded("stdin.bin"), "Chain test message\n");
  EXPECT_EQ(recorded("args.txt"), "deliver\nchain-agent\ntest-sender\n");
  // Only a session inherited from this process's own environment may reach the child.
  const char* inherited = std::getenv("ZEL_SESSION_ID");
  // With the variable unset the line ends at "session:", with it set to abc it reads
  // "session:set=abc", and set but empty it still shows "set=".
  EXPECT_EQ(recorded("env.txt"), expected_environment(inherited ? std::string("set=") + inherited : ""));
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.stderr_bytes, "delivered");
}

TEST(ToolFailures, AToolThatExitsWithoutReadingItsInputFailsTheWriteAsAValue) {
  SandboxHome home = setup_home("/zel");
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exit 0"};
  // The body is far larger than a pipe holds by default, so the write cannot finish before the
  // shell has gone. A short body could fit in the pipe's buffer and appear to succeed.
  std::optional<std::string> failure = failure_of([&] { run_deliver(command, std::string(4'000'000, 'b')); });
  // The program did start, so the text is the general one and not "deliver failed: ". Reaching
  // this line also shows that the broken pipe did not end the test process by SIGPIPE.
  EXPECT_TRUE(starts_with(failure, std::string(runner::unexpected_error_text) + ": ")) << failure.value_or("passed");
}

#endif  // _WIN32

TEST(InboxCount, CountsEntriesWithTheMsgExtensionOnly) {
  SandboxHome home = setup_home("/zel");
  const fs::path inbox = home.path() / "inbox";
  // This makes the inbox too, and a directory whose name ends in .msg, which is counted like a
  // file.
  fs::create_directories(inbox / "directory.msg");
  for (const char* name : {"1-99999.msg", ".x.msg", ".msg", "upper.MSG", "msg", "a.msg.txt", "none"}) {
    write_file(inbox / name, "");
  }
  // The three are directory.msg, 1-99999.msg and .x.msg. A name that is only ".msg" has no
  // extension by the rules of std::filesystem, "upper.MSG" differs in case, and the extension of
  // "a.msg.txt" is .txt.
  EXPECT_EQ(count_inbox_messages(inbox), 3u);
  // A missing inbox is a failure, not a count of zero, so a wrong path cannot pass for an empty
  // inbox.
  EXPECT_TRUE(starts_with(failure_of([&] { count_inbox_messages(home.path() / "missing"); }),
                          std::string(runner::unexpected_error_text) + ": "));
}

TEST(ReadTextFile, RejectsBytesThatAreNotUtf8) {
  SandboxHome home = setup_home("/zel");
  write_file(home.path() / "good", "session \xE2\x86\x92 agent");
  write_file(home.path() / "bad", "session \xFF");
  // A valid multi-byte character comes through unchanged, so the reader is not limited to ASCII.
  EXPECT_EQ(read_text_file(home.path() / "good"), "session \xE2\x86\x92 agent");
  // Output from a tool has its invalid bytes replaced, but a file that holds any fails the read.
  EXPECT_TRUE(starts_with(failure_of([&] { read_text_file(home.path() / "bad"); }),
                          std::string(runner::unexpected_error_text) + ": "));
  EXPECT_TRUE(starts_with(failure_of([&] { read_text_file(home.path() / "missing"); }),
                          std::string(runner::unexpected_error_text) + ": "));
}

}  // namespace
}  // namespace hook_chain
