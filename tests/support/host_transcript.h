// A session transcript (`transcript_path`) with the lines the host writes, in the shape it writes
// them (measured on the host, release 2.1.358, trimmed to the members a reader could use): the
// user's prompts, the hook contexts that entered the model's input, each request of the model,
// tool calls and results, and a compaction's boundary. Hook contexts the host dropped (a cancelled
// call's PreToolUse) are not written; SessionStart's hooks after a compaction run before the
// boundary is written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

class HostTranscript {
 public:
  using Json = nlohmann::ordered_json;

  // A prompt the user typed; gives its uuid.
  std::string prompt(const std::string& text) {
    const std::string uuid = next_uuid();
    lines_.push_back(Json{{"parentUuid", last_uuid_},
                          {"isSidechain", false},
                          {"promptId", "prompt-" + std::to_string(count_)},
                          {"type", "user"},
                          {"message", {{"role", "user"}, {"content", text}}},
                          {"uuid", uuid},
                          {"timestamp", timestamp()}});
    last_uuid_ = uuid;
    return uuid;
  }
  // A hook context as it entered the model's input; gives its uuid.
  std::string hook_context(const std::string& event, const std::string& context) {
    const std::string uuid = next_uuid();
    lines_.push_back(Json{{"parentUuid", last_uuid_},
                          {"isSidechain", false},
                          {"attachment",
                           {{"type", "hook_additional_context"},
                            {"content", Json::array({context})},
                            {"hookName", event},
                            {"toolUseID", "toolu_" + std::to_string(count_)},
                            {"hookEvent", event}}},
                          {"type", "attachment"},
                          {"uuid", uuid},
                          {"timestamp", timestamp()}});
    last_uuid_ = uuid;
    return uuid;
  }
  // A request of the session's own model, holding everything written before it.
  void model_request() {
    lines_.push_back(Json{{"type", "api-request"},
                          {"sessionId", "transcript-session"},
                          {"id", "request-" + std::to_string(++count_)},
                          {"timestamp", timestamp()},
                          {"version", "2.1.358"},
                          {"querySource", "sdk"}});
  }
  // The model's call of a tool and its result (a Read of `text`).
  void tool_round(const std::string& text) {
    const std::string call = "toolu_" + std::to_string(++count_);
    const std::string asked = next_uuid();
    lines_.push_back(Json{{"parentUuid", last_uuid_},
                          {"isSidechain", false},
                          {"message",
                           {{"role", "assistant"},
                            {"content", Json::array({Json{{"type", "tool_use"}, {"id", call}, {"name", "Read"},
                                                          {"input", {{"file_path", "/tmp/a.txt"}}}}})}}},
                          {"type", "assistant"},
                          {"uuid", asked},
                          {"timestamp", timestamp()}});
    const std::string answered = next_uuid();
    lines_.push_back(Json{{"parentUuid", asked},
                          {"isSidechain", false},
                          {"type", "user"},
                          {"message",
                           {{"role", "user"},
                            {"content", Json::array({Json{{"tool_use_id", call}, {"type", "tool_result"}, {"content", text}}})}}},
                          {"uuid", answered},
                          {"timestamp", timestamp()}});
    last_uuid_ = answered;
  }
  // A compaction's boundary, carrying the lines named by `carried` into the new context.
  void compaction_boundary(const std::vector<std::string>& carried) {
    Json metadata = {{"trigger", "auto"}, {"preTokens", 990000}, {"postTokens", 2700}};
    if (!carried.empty()) metadata["preservedMessages"] = {{"uuids", carried}, {"allUuids", carried}};
    lines_.push_back(Json{{"parentUuid", nullptr},
                          {"logicalParentUuid", last_uuid_},
                          {"isSidechain", false},
                          {"type", "system"},
                          {"subtype", "compact_boundary"},
                          {"content", "Conversation compacted"},
                          {"compactMetadata", metadata},
                          {"uuid", next_uuid()},
                          {"timestamp", timestamp()}});
  }

  void write(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines_) out << line.dump() << '\n';
  }

 private:
  std::string next_uuid() { return "0000000" + std::to_string(++count_) + "-uuid"; }
  std::string timestamp() const { return "2027-01-04T14:36:45." + std::to_string(100 + count_ % 900) + "Z"; }

  std::vector<Json> lines_;
  std::string last_uuid_;
  std::size_t count_ = 0;
};

}  // namespace test_support
