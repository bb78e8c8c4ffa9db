// Paths longer than Windows' 260-character limit of plain paths: the tool delivers every message
// exactly once from a deep state directory or a long agent id (or refuses the id, writing nothing),
// and the suite passes under a long temp directory and removes its homes. Everything here is
// created and inspected through the platform layer, which std::filesystem cannot replace on
// Windows at these lengths. On POSIX the same runs check the same behaviour at these lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/state_entries.h"
#include "tests/hook_chain_fixtures.h"
#include "tests/hook_chain_tool.h"
#include "tests/support/file_bytes.h"
#include "tests/support/tool_sandbox.h"

#ifndef ZEL_TOOL_PATH
#error "ZEL_TOOL_PATH must give the path of the built zel"
#endif
#ifndef HOOK_CHAIN_SUITE
#error "HOOK_CHAIN_SUITE must give the path of the built hook_chain"
#endif

namespace {

namespace fs = std::filesystem;
using test_support::ToolRun;
using test_support::utf8;

// Directory names stay well below the 255 a component may hold.
constexpr std::size_t longest_component = 200;

std::size_t length_of(const fs::path& path) { return path.native().size(); }

void make_directory(const fs::path& directory) {
  ASSERT_FALSE(platform::create_private_directory(directory)) << "cannot create " << utf8(directory);
}

void put_file(const fs::path& file, const std::string& bytes) {
  ASSERT_FALSE(platform::write_private_file(file, bytes)) << "cannot write " << utf8(file);
}

std::vector<std::string> names_in(const fs::path& directory) {
  auto [entries, error] = platform::list_directory(directory);
  EXPECT_FALSE(error) << "cannot list " << utf8(directory) << ": " << platform::describe(error);
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(utf8(entry.filename()));
  return names;
}

// Every entry below `root` (relative names), for proving that a refused run wrote nothing.
std::vector<std::string> tree_of(const fs::path& root, const std::string& prefix = "") {
  std::vector<std::string> tree;
  for (const auto& name : names_in(root)) {
    tree.push_back(prefix + name);
    if (platform::entry_status(root / name).kind == platform::EntryKind::directory) {
      for (auto& inner : tree_of(root / name, prefix + name + "/")) tree.push_back(std::move(inner));
    }
  }
  return tree;
}

// A fresh directory in the system's temp directory, removed (and checked removed) at the end.
class ScratchRoot {
 public:
  ScratchRoot() {
    auto [root, error] = platform::create_private_temp_directory(fs::temp_directory_path(), "long-paths-");
    EXPECT_FALSE(error) << platform::describe(error);
    root_ = root;
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  ~ScratchRoot() {
    const platform::TreeRemoval removal = platform::remove_tree(root_);
    EXPECT_FALSE(removal.error) << "cannot remove " << utf8(removal.failed) << ": "
                                << platform::describe(removal.error);
  }

  // A new directory below the root whose path is exactly `length` characters long.
  fs::path directory_of_length(std::size_t length) const {
    fs::path directory = root_;
    while (length_of(directory) + 1 + longest_component < length) {
      directory /= std::string(longest_component, 'd');
      make_directory(directory);
    }
    EXPECT_GT(length, length_of(directory) + 1) << "the temp directory alone is too long";
    directory /= std::string(length - length_of(directory) - 1, 'e');
    make_directory(directory);
    EXPECT_EQ(length_of(directory), length);
    return directory;
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

struct DepthRow {
  std::string name;
  std::size_t state_length;  // 0: as short as the temp directory allows
  std::size_t id_length;
  bool id_fits = true;  // false: deliver must refuse the id
};

void PrintTo(const DepthRow& row, std::ostream* out) { *out << row.name; }

class DeepState : public ::testing::TestWithParam<DepthRow> {};

// One spool row (through deliver) and one inbox file: hook-check prints each once, removes the
// file and clears the hint; the next hook-check prints nothing.
TEST_P(DeepState, EveryMessageIsPrintedExactlyOnceOrTheIdIsRefusedWithNothingWritten) {
  const DepthRow& row = GetParam();
  const ScratchRoot scratch;
  const fs::path state = row.state_length == 0 ? scratch.path() / "s" : scratch.directory_of_length(row.state_length);
  if (row.state_length == 0) make_directory(state);
  const std::string agent_id(row.id_length, 'a');
  const std::string session_id = "session-deep";
  const test_support::Environment env = {{"QIM_HOME", utf8(state)}, {"ZEL_SESSION_ID", session_id}};
  const fs::path tool = ZEL_TOOL_PATH;

  if (!row.id_fits) {
    const auto before = tree_of(scratch.path());
    const ToolRun refused = test_support::run_tool(tool, {"deliver", agent_id, "sender"}, "body", env);
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_NE(refused.err.find("a file name holds at most 255"), std::string::npos) << refused.err;
    EXPECT_EQ(tree_of(scratch.path()), before);
    return;
  }
  make_directory(state / "zelery");
  const fs::path perch = state / "zelery" / agent_id;
  make_directory(perch);
  make_directory(perch / "inbox");
  put_file(perch / "info.json", hook_chain::info_record_text(agent_id, session_id));
  put_file(perch / "ready", "");
  put_file(perch / "inbox" / "1-from-inbox.msg", "__REPLY_TO__:filer\nfrom the inbox");

  const ToolRun delivered = test_support::run_tool(tool, {"deliver", agent_id, "sender"}, "from the spool", env);
  ASSERT_EQ(delivered.exit_code, 0) << delivered.err;
  const std::string payload = hook_chain::hook_check_payload(session_id);
  const ToolRun first = test_support::run_tool(tool, {"hook-check"}, payload, env);
  const ToolRun second = test_support::run_tool(tool, {"hook-check"}, payload, env);

  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.err, "");
  for (const std::string body : {"from the spool", "from the inbox"}) {
    const auto at = first.out.find(body);
    EXPECT_NE(at, std::string::npos) << body << " missing from: " << first.out;
    EXPECT_EQ(first.out.find(body, at + 1), std::string::npos) << body << " printed twice: " << first.out;
  }
  EXPECT_EQ(second.out, "") << second.err;
  EXPECT_EQ(names_in(perch / "inbox"), std::vector<std::string>{});
  EXPECT_EQ(platform::entry_status(perch / ".has-messages").kind, platform::EntryKind::missing);
}

INSTANTIATE_TEST_SUITE_P(
    LongPaths, DeepState,
    ::testing::Values(DepthRow{"state_250", 250, 5}, DepthRow{"state_259", 259, 5}, DepthRow{"state_262", 262, 5},
                      DepthRow{"state_300", 300, 5}, DepthRow{"id_230", 0, 230}, DepthRow{"id_231", 0, 231},
                      DepthRow{"id_232_refused", 0, 232, false}, DepthRow{"id_256_refused", 0, 256, false},
                      DepthRow{"state_262_id_200", 262, 200}),
    [](const ::testing::TestParamInfo<DepthRow>& info) { return info.param.name; });

// The whole suite in a temp directory of 216 characters, whose homes' deepest files pass 260.
TEST(LongPaths, TheSuitePassesUnderALongTempDirectoryAndLeavesNothingBehind) {
  const ScratchRoot scratch;
  const fs::path temp = scratch.directory_of_length(216);
  platform::Command command;
  command.program = HOOK_CHAIN_SUITE;
  command.args = {"--color", "never"};
  const std::string temp_text = utf8(temp);
  command.env = {{"TMPDIR", temp_text}, {"TMP", temp_text}, {"TEMP", temp_text}};
  command.stdin_mode = platform::StreamMode::Null;

  const platform::ChildOutput output = test_support::run_child(command);

  EXPECT_EQ(output.exit_code, 0) << output.stdout_bytes << output.stderr_bytes;
  EXPECT_NE(output.stdout_bytes.find("7 passed; 0 failed"), std::string::npos) << output.stdout_bytes;
  EXPECT_EQ(output.stderr_bytes, "");
  EXPECT_EQ(names_in(temp), std::vector<std::string>{});
}

}  // namespace
