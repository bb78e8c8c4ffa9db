// What the scripted model does in the real-host suite and the bench: tool calls a model makes (reads
// of note files, Bash), and the drain a model that reads its mail works through.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/real_host_account.h"
#include "tests/real_host_model.h"

namespace real_host {

// The wrappers in the messages after the model's last turn: what the last round's hooks showed.
std::size_t wrappers_in_last_round(const nlohmann::json& body);

// The tool calls of one turn: `count` reads of the agent's note files (they run without a prompt).
std::vector<ToolCall> reads(const std::filesystem::path& project, int count);
ToolCall bash(const std::string& command);
// A shell word holding `text`, for a script's Bash call.
std::string quoted(const std::string& text);
// `zel deliver RECEIVER SENDER` of `body`, as a model would write it in a Bash call.
std::string deliver_command(const std::string& receiver, const std::string& sender, const std::string& body);
// Writes note-0.txt .. note-(count-1).txt into the agent's project, for reads to read.
void write_notes(HostAccount& account, const std::string& agent, int count);

inline constexpr int turn_cap = 120;

struct DrainPlan {
  int reads_per_turn = 1;
  int max_turns = turn_cap;  // stop after this many turns of calls, drained or not
  int compact_at = -1;       // the agent request whose reply reports a nearly full context
  std::function<std::vector<ToolCall>(int turn)> extra;  // more calls for a turn (sends during the drain)
};

// The agent keeps reading while its last round showed messages and stops after a round that
// showed none: a drain until empty, as a model that reads its mail works. A compaction's summary
// request is answered with a summary, side requests with a line of text.
Script drain_script(std::filesystem::path project, DrainPlan plan);

}  // namespace real_host
