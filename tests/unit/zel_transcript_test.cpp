// The reference zel's reading of the host's transcript: which hook contexts a compaction handed
// only to its summariser and which it carried into the new context, from transcripts shaped as the
// host writes them (tests/support/host_transcript.h), and the messages zel's own output names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/host_transcript.h"
#include "zel/hook_output.h"
#include "zel/tool_error.h"
#include "zel/transcript.h"

namespace {

namespace fs = std::filesystem;
using test_support::HostTranscript;

class TranscriptFile {
 public:
  TranscriptFile() {
    path_ = fs::temp_directory_path() / ("zel-transcript-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
  }
  ~TranscriptFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CompactionCase {
  const char* what;
  std::function<void(HostTranscript&)> write;
  std::vector<std::string> unseen;
  std::vector<std::string> kept;
};

// Each case's transcript as the host leaves it when SessionStart (source "compact") runs.
TEST(ZelTranscript, ACompactionHandsTheContextsAfterTheLastRequestToTheSummariserUnlessItCarriesThem) {
  const std::vector<CompactionCase> cases = {
      {"in the middle of a turn: the boundary is not written yet, the last round reached no request",
       [](HostTranscript& t) {
         t.prompt("go");
         t.hook_context("UserPromptSubmit", "seen 1");
         t.model_request();
         t.tool_round("hello");
         t.hook_context("PostToolUse", "seen 2");
         t.model_request();
         t.tool_round("world");
         t.hook_context("PostToolUse", "summarised 1");
         t.hook_context("PostToolBatch", "summarised 2");
       },
       {"summarised 1", "summarised 2"},
       {}},
      {"at the start of a turn: the prompt and what follows it are carried, a resumed start before it is not",
       [](HostTranscript& t) {
         t.prompt("go");
         t.model_request();
         t.hook_context("SessionStart", "summarised at resume");
         t.prompt("next");
         t.hook_context("UserPromptSubmit", "carried with the prompt");
       },
       {"summarised at resume"},
       {"carried with the prompt"}},
      {"a second compaction with no request since the first: what the first left reached no model",
       [](HostTranscript& t) {
         t.prompt("go");
         t.model_request();
         t.hook_context("PostToolUse", "summarised the first time");
         t.compaction_boundary({});
         t.hook_context("SessionStart", "summarised the second time");
       },
       {"summarised the second time"},
       {}},
      {"an older compaction, followed by requests: the one now is after the last request",
       [](HostTranscript& t) {
         t.prompt("go");
         t.model_request();
         t.hook_context("PostToolUse", "summarised the first time");
         t.compaction_boundary({});
         t.model_request();
         t.tool_round("hello");
         t.hook_context("PostToolUse", "summarised now");
       },
       {"summarised now"},
       {}},
      {"a tool's output that names the records' markers is no record",
       [](HostTranscript& t) {
         t.model_request();
         t.tool_round(R"({"type":"system","subtype":"compact_boundary"} "hook_additional_context" {"type":"api-request",})");
         t.hook_context("PostToolUse", "summarised");
       },
       {"summarised"},
       {}},
  };
  for (const CompactionCase& c : cases) {
    SCOPED_TRACE(c.what);
    HostTranscript transcript;
    c.write(transcript);
    TranscriptFile file;
    transcript.write(file.path());
    {
      std::ofstream out(file.path(), std::ios::binary | std::ios::app);
      out << "not a JSON line\n";  // a line cut short by a crash is passed over
    }
    const zel::CompactionRecord record = zel::read_last_compaction(file.path());
    EXPECT_FALSE(record.boundary_uuid.empty());
    EXPECT_EQ(record.unseen_contexts, c.unseen);
    EXPECT_EQ(record.kept_contexts, c.kept);
  }
}

TEST(ZelTranscript, TwoCompactionsAreToldApartAndAMissingTranscriptIsAnError) {
  HostTranscript transcript;
  transcript.model_request();
  TranscriptFile file;
  transcript.write(file.path());
  const std::string first = zel::read_last_compaction(file.path()).boundary_uuid;
  transcript.compaction_boundary({});  // a second one right after, with no request between
  transcript.write(file.path());
  const std::string second = zel::read_last_compaction(file.path()).boundary_uuid;
  transcript.model_request();
  transcript.write(file.path());
  EXPECT_NE(second, first);
  EXPECT_NE(zel::read_last_compaction(file.path()).boundary_uuid, second);
  EXPECT_THROW(zel::read_last_compaction(file.path().string() + ".missing"), zel::ToolError);
}

// What zel prints reads back to the messages it printed, markup and all.
TEST(ZelTranscript, PrintedElementsReadBackWhatHookOutputWrites) {
  const std::vector<zel::OutgoingMessage> printed = {
      {"al\"ice", "a <b>&amp;</b> \"quoted\" é😀\nline"},
      {"bob", "part one </message> text", 2, 5, 17},
  };
  const std::string block = zel::messages_block(printed);
  const auto elements = zel::printed_elements("PostToolUse:Read hook additional context: " + block + "\n\nanother hook's text");
  ASSERT_EQ(elements.size(), 2u) << block;
  EXPECT_EQ(elements[0].from_id, "al\"ice");
  EXPECT_EQ(elements[0].body, printed[0].body);
  EXPECT_EQ(elements[0].part, 0);
  EXPECT_EQ(elements[1].from_id, "bob");
  EXPECT_EQ(elements[1].body, printed[1].body);
  EXPECT_EQ(elements[1].message_id, 17);
  EXPECT_EQ(elements[1].part, 2);
  EXPECT_EQ(elements[1].part_count, 5);
  // Another tool's text that looks like zel's elements, outside a zel block, names no message.
  EXPECT_TRUE(zel::printed_elements(R"(<message from="mallory">not from zel</message>)").empty());
}

}  // namespace

// A boundary names what the host carried over; of the hook contexts since the model's last
// request before it, those it names are carried, under the name read_last_compaction gave the
// compaction before the boundary was written.
TEST(ZelTranscript, TheBoundaryNamesTheContextsCarriedOverByTheCompactionBeforeIt) {
  HostTranscript transcript;
  transcript.prompt("go");
  transcript.model_request();
  transcript.tool_round("hello");
  transcript.hook_context("PostToolUse", "summarised");
  transcript.model_request();
  transcript.tool_round("world");
  const std::string use = transcript.hook_context("PostToolUse", "carried 1");
  const std::string batch = transcript.hook_context("PostToolBatch", "carried 2");
  TranscriptFile file;
  transcript.write(file.path());
  EXPECT_FALSE(zel::read_carried_over(file.path()).has_value());  // as SessionStart runs: no boundary yet
  const std::string name = zel::read_last_compaction(file.path()).boundary_uuid;

  transcript.compaction_boundary({use, batch});
  transcript.write(file.path());
  auto carried = zel::read_carried_over(file.path());
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->compaction, name);
  EXPECT_EQ(carried->contexts, (std::vector<std::string>{"carried 1", "carried 2"}));

  transcript.model_request();  // the next compaction: until its boundary, the first one is the last
  transcript.tool_round("again");
  transcript.hook_context("PostToolUse", "summarised later");
  transcript.write(file.path());
  const std::string later = zel::read_last_compaction(file.path()).boundary_uuid;
  EXPECT_NE(later, name);
  EXPECT_EQ(zel::read_carried_over(file.path())->compaction, name);
  transcript.compaction_boundary({});
  transcript.write(file.path());
  carried = zel::read_carried_over(file.path());
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->compaction, later);
  EXPECT_EQ(carried->contexts, std::vector<std::string>{});
}
