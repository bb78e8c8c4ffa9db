#include "tests/real_host_scripts.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "tests/support/shown_messages.h"

namespace real_host {
namespace fs = std::filesystem;

// The wrappers in the messages after the model's last turn: what the last round's hooks showed.
std::size_t wrappers_in_last_round(const nlohmann::json& body) {
  const auto& messages = body.value("messages", nlohmann::json::array());
  nlohmann::json tail = nlohmann::json::array();
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->value("role", "") == "assistant") break;
    tail.insert(tail.begin(), *message);
  }
  return test_support::wrappers_shown({{"messages", tail}}).size();
}

// The tool calls of one turn: `count` reads of the agent's note files (they run without a prompt).
std::vector<ToolCall> reads(const fs::path& project, int count) {
  std::vector<ToolCall> calls;
  for (int n = 0; n < count; ++n) {
    calls.push_back({"Read", {{"file_path", (project / ("note-" + std::to_string(n) + ".txt")).string()}}});
  }
  return calls;
}

ToolCall bash(const std::string& command) { return {"Bash", {{"command", command}, {"description", "suite step"}}}; }

// A shell word holding `text`, for a script's Bash call.
std::string quoted(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// `zel deliver RECEIVER SENDER` of `body`, as a model would write it in a Bash call.
std::string deliver_command(const std::string& receiver, const std::string& sender, const std::string& body) {
  return "printf %s " + quoted(body) + " | zel deliver " + quoted(receiver) + " " + quoted(sender);
}

void write_notes(HostAccount& account, const std::string& agent, int count) {
  for (int n = 0; n < count; ++n) account.write_project_file(agent, "note-" + std::to_string(n) + ".txt", "note " + std::to_string(n) + "\n");
}


Script drain_script(fs::path project, DrainPlan plan) {
  auto turns = std::make_shared<std::atomic<int>>(0);
  return [project, plan, turns](const ModelRequest& request, const std::vector<ModelRequest>& earlier) -> ModelTurn {
    if (request.kind == RequestKind::Summary) return {summary_reply, {}, 100};
    if (request.kind != RequestKind::Agent) return {"Side answer.", {}, 100};
    const int turn = (*turns)++;
    const std::int64_t tokens = turn == plan.compact_at ? 990000 : 100;
    // Right after a compaction the model goes on with its task from the summary: no round of hooks
    // has run since, so a round that showed nothing says nothing yet.
    const auto before = std::find_if(earlier.rbegin(), earlier.rend(),
                                     [](const ModelRequest& one) { return one.kind != RequestKind::Side; });
    const bool after_summary = before != earlier.rend() && before->kind == RequestKind::Summary;
    const bool more = turn == 0 || after_summary || wrappers_in_last_round(request.body) > 0;
    if (!more || turn >= plan.max_turns) return {"All read.", {}, tokens};
    std::vector<ToolCall> calls = reads(project, plan.reads_per_turn);
    if (plan.extra) {
      for (auto& call : plan.extra(turn)) calls.push_back(std::move(call));
    }
    return {"", calls, tokens};
  };
}


}  // namespace real_host
