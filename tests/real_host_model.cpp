#include "tests/real_host_model.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

namespace real_host {
namespace {

// Written by subagent_prompt() and searched for by subagent_named(), so both must use this
// constant. The name runs up to the first `]` and so can't contain one.
constexpr std::string_view subagent_marker = "[zel-suite subagent ";

// The text of a message's content, its text blocks joined: what a request says in words.
std::string text_of(const nlohmann::json& message) {
  const auto& content = message.value("content", nlohmann::json());
  // Content comes either as a plain string or as an array of blocks; other blocks, such as tool
  // results, add nothing to the text.
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& block : content) {
    if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
  }
  return text;
}

// The name in a subagent's marker at the start of its first user message; empty when none.
std::string subagent_named(const nlohmann::json& messages) {
  for (const auto& message : messages) {
    // A parent's request also holds the marker, inside the tool call of an assistant message.
    // Skipping other roles keeps the parent from being taken for its own subagent.
    if (message.value("role", "") != "user") continue;
    const std::string text = text_of(message);
    const std::size_t at = text.find(subagent_marker);
    if (at == std::string::npos) continue;
    const std::size_t end = text.find(']', at);
    if (end == std::string::npos) continue;
    // The marker is 20 characters long, so in "[zel-suite subagent scout] look" the name starts at
    // 20, the bracket is at 25 and the result is "scout".
    const std::size_t start = at + subagent_marker.size();
    return text.substr(start, end - start);
  }
  return {};
}

// A compaction asks the model, in its last user turn, for a summary of the conversation so far,
// answered as a <summary> block.
bool asks_for_summary(const nlohmann::json& body) {
  const auto& messages = body.value("messages", nlohmann::json::array());
  if (!messages.is_array()) return false;
  // Walks backwards and decides on the last user message alone, so an earlier summary request
  // still in the history doesn't count again.
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->value("role", "") != "user") continue;
    const std::string text = text_of(*message);
    return text.find("create a detailed summary of the conversation so far") != std::string::npos &&
           text.find("<summary>") != std::string::npos;
  }
  return false;
}

// The order matters: a summary request is recognised first, whether or not it carries tools or a
// subagent's marker. Of the rest, a request without tools is a side request, and the marker
// separates the other two kinds.
RequestKind kind_of(const nlohmann::json& body, const std::string& subagent) {
  if (asks_for_summary(body)) return RequestKind::Summary;
  const auto& tools = body.value("tools", nlohmann::json());
  if (!tools.is_array() || tools.empty()) return RequestKind::Side;
  return subagent.empty() ? RequestKind::Agent : RequestKind::Subagent;
}

void append_event(std::string& stream, const char* name, const nlohmann::json& data) {
  stream += "event: ";
  stream += name;
  stream += "\ndata: ";
  // dump() without indentation escapes line breaks inside strings, so the data stays on one line
  // and the blank line after it ends the event.
  stream += data.dump();
  stream += "\n\n";
}

// The reply as the Messages API streams it: message_start, each block started, given and stopped,
// message_delta with the stop reason, message_stop.
std::string event_stream(const ModelTurn& turn, const std::string& model, std::size_t serial) {
  std::string stream;
  const std::string id = "msg_suite_" + std::to_string(serial);
  append_event(stream, "message_start",
               {{"type", "message_start"},
                {"message",
                 {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                  {"content", nlohmann::json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", turn.input_tokens}, {"output_tokens", 1}}}}}});
  int index = 0;
  // A turn with neither text nor calls still gets one text block, "Done.", so the reply is never
  // without content. With calls and no text, the first call takes index 0.
  if (!turn.text.empty() || turn.calls.empty()) {
    append_event(stream, "content_block_start",
                 {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    append_event(stream, "content_block_delta",
                 {{"type", "content_block_delta"}, {"index", index},
                  {"delta", {{"type", "text_delta"}, {"text", turn.text.empty() ? std::string("Done.") : turn.text}}}});
    append_event(stream, "content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  for (const ToolCall& call : turn.calls) {
    // Serial and block index together keep ids distinct within an endpoint: text and two calls in
    // reply 3 give toolu_suite_3_1 and toolu_suite_3_2.
    const std::string call_id = "toolu_suite_" + std::to_string(serial) + "_" + std::to_string(index);
    append_event(stream, "content_block_start",
                 {{"type", "content_block_start"}, {"index", index},
                  {"content_block", {{"type", "tool_use"}, {"id", call_id}, {"name", call.name},
                                     {"input", nlohmann::json::object()}}}});
    // The block starts with an empty input; the arguments follow as a string of JSON inside the
    // JSON event, here whole in one delta.
    append_event(stream, "content_block_delta",
                 {{"type", "content_block_delta"}, {"index", index},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", call.input.dump()}}}});
    append_event(stream, "content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  // "tool_use" tells the host to run the calls and come back with their results, "end_turn" that
  // the reply is final.
  append_event(stream, "message_delta",
               {{"type", "message_delta"},
                {"delta", {{"stop_reason", turn.calls.empty() ? "end_turn" : "tool_use"}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 5}}}});
  append_event(stream, "message_stop", {{"type", "message_stop"}});
  return stream;
}

}  // namespace

std::string subagent_prompt(const std::string& name, const std::string& task) {
  return std::string(subagent_marker) + name + "] " + task;
}

// The prompt carries the name in the marker, so the subagent's own requests can be told apart when
// they arrive.
ToolCall agent_call(const std::string& name, const std::string& task, bool background) {
  return {"Agent",
          {{"description", "suite subagent " + name},
           {"prompt", subagent_prompt(name, task)},
           {"subagent_type", "general-purpose"},
           {"run_in_background", background}}};
}

// Lives on the heap because the handler and the listener thread hold a raw pointer to it. `script`
// and `port` are set before the thread starts and just read afterwards; `log` and `problems` need
// the mutex.
struct ModelEndpoint::Server {
  Script script;
  httplib::Server http;
  int port = 0;
  std::thread listener;
  mutable std::mutex mutex;
  std::vector<ModelRequest> log;
  std::vector<std::string> problems;

  void answer(const httplib::Request& request, httplib::Response& response) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      note_problem("a request to " + request.path + " whose body is not a JSON object");
      response.status = 400;
      return;
    }
    ModelRequest logged;
    logged.subagent = subagent_named(body.value("messages", nlohmann::json::array()));
    logged.kind = kind_of(body, logged.subagent);
    logged.session_id = request.get_header_value("X-Claude-Code-Session-Id");
    logged.body = body;
    std::vector<ModelRequest> earlier;
    std::size_t serial = 0;
    {
      // Copying the log, taking the serial and appending form one locked step, so parallel
      // requests can't get the same serial. The first request sees an empty `earlier` and serial
      // 0.
      std::lock_guard lock(mutex);
      earlier = log;
      serial = log.size();
      log.push_back(logged);
    }
    // Must stay outside the block above: log_request() locks the same mutex, which is not
    // recursive.
    log_request(logged, serial);
    ModelTurn turn;
    try {
      // Called without the lock, so a slow script doesn't hold up other requests. Calls can
      // overlap, and a script that keeps state has to guard it itself.
      turn = script(logged, earlier);
    } catch (const std::exception& failure) {
      note_problem(std::string("the script failed on a request: ") + failure.what());
      // The host still gets a well-formed final reply and can finish its run, while the noted
      // problem tells the test what went wrong.
      turn = ModelTurn{"The script failed.", {}, 100};
    }
    response.set_content(event_stream(turn, body.value("model", "suite-model"), serial), "text/event-stream");
  }

  // With REAL_HOST_REQUEST_LOG naming a directory, every request is appended to a file there (one
  // JSON object a line, one file per endpoint), to see what the host really sends.
  void log_request(const ModelRequest& request, std::size_t serial) {
    const char* directory = std::getenv("REAL_HOST_REQUEST_LOG");
    if (directory == nullptr || *directory == '\0') return;
    const std::string path = std::string(directory) + "/endpoint-" + std::to_string(port) + ".jsonl";
    // Held while writing so that lines from parallel requests don't mix. A file that can't be
    // opened is skipped without a problem noted.
    std::lock_guard lock(mutex);
    if (std::FILE* file = std::fopen(path.c_str(), "a")) {
      const std::string line = nlohmann::json{{"serial", serial}, {"kind", static_cast<int>(request.kind)},
                                              {"subagent", request.subagent}, {"body", request.body}}.dump() + "\n";
      std::fwrite(line.data(), 1, line.size(), file);
      std::fclose(file);
    }
  }

  // Takes the mutex itself, so it must not be called with the lock held.
  void note_problem(std::string problem) {
    std::lock_guard lock(mutex);
    problems.push_back(std::move(problem));
  }
};

ModelEndpoint::ModelEndpoint(Script script) : server_(std::make_unique<Server>()) {
  server_->script = std::move(script);
  Server* server = server_.get();
  server->http.Post("/v1/messages", [server](const httplib::Request& request, httplib::Response& response) {
    server->answer(request, response);
  });
  // Anything else (token counts, metadata): not found, which the host takes as "not offered".
  server->http.set_error_handler([](const httplib::Request&, httplib::Response& response) { response.status = 404; });
  // Binding happens here and not on the listener thread, so the port is known, and base_url()
  // valid, once the constructor returns.
  server->port = server->http.bind_to_any_port("127.0.0.1");
  if (server->port <= 0) throw std::runtime_error("the fake model endpoint cannot listen on 127.0.0.1");
  // listen_after_bind() blocks until the server is stopped, hence the thread.
  server->listener = std::thread([server] { server->http.listen_after_bind(); });
}

ModelEndpoint::~ModelEndpoint() {
  // The stop has to come before the join, which would otherwise wait forever, and the join before
  // `server_` is freed, as the thread still uses it.
  server_->http.stop();
  if (server_->listener.joinable()) server_->listener.join();
}

std::string ModelEndpoint::base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port); }

// Returns a copy made under the lock, so a test can go through it while requests keep arriving.
std::vector<ModelRequest> ModelEndpoint::requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->log;
}

std::vector<std::string> ModelEndpoint::problems() const {
  std::lock_guard lock(server_->mutex);
  return server_->problems;
}

}  // namespace real_host
