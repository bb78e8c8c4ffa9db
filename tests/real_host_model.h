// The scripted model the real host talks to: a Messages endpoint served on 127.0.0.1 that logs
// every request, tells the agent's own requests from the host's side requests, a subagent's loop
// and a compaction's summary request, and answers each from the case's script with a streamed reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace real_host {

enum class RequestKind {
  Agent,     // the session's main agent
  Subagent,  // the loop of a subagent the agent started (the Agent tool)
  Summary,   // the host asking for a summary of the conversation when it compacts
  Side,      // titles, quota checks and the like: no tools offered
};

struct ModelRequest {
  RequestKind kind = RequestKind::Side;
  std::string subagent;     // for a subagent: the name its Agent call gave it (see subagent_prompt)
  std::string session_id;   // the session the host names in the request's headers
  nlohmann::json body;      // the request as the host sent it
};

struct ToolCall {
  std::string name;
  nlohmann::json input;
};

// The summary a scripted model gives when the host compacts, as the host asks for it.
inline constexpr const char* summary_reply =
    "<summary>\n1. Primary Request and Intent: the suite's agent reads its notes and its messages.\n</summary>";

// One reply of the model: its text, then its tool calls (several make a parallel batch).
struct ModelTurn {
  std::string text;
  std::vector<ToolCall> calls;
  // What the reply reports as the request's input tokens: near the window (990,000 of the default
  // model's 1,000,000) and the host compacts by itself before its next request.
  std::int64_t input_tokens = 100;
};

// The script: the next reply, given the request and every request before it (the log so far).
using Script = std::function<ModelTurn(const ModelRequest& request, const std::vector<ModelRequest>& earlier)>;

// The prompt of an Agent call that the endpoint recognises as subagent `name`'s loop.
std::string subagent_prompt(const std::string& name, const std::string& task);
// The tool call that starts subagent `name`, in the background or in the foreground.
ToolCall agent_call(const std::string& name, const std::string& task, bool background);

class ModelEndpoint {
 public:
  explicit ModelEndpoint(Script script);
  ModelEndpoint(const ModelEndpoint&) = delete;
  ModelEndpoint& operator=(const ModelEndpoint&) = delete;
  ~ModelEndpoint();

  // What the host's ANTHROPIC_BASE_URL must be.
  std::string base_url() const;
  // Every request so far, in the order they came.
  std::vector<ModelRequest> requests() const;
  // Requests it could not answer (not JSON, a script that threw): a case fails on any.
  std::vector<std::string> problems() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace real_host
