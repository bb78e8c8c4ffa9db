// What a model was shown, read from the requests its host sent it: every `<zel_messages>` wrapper
// a hook's context put into the conversation, per context (a conversation that a compaction or a
// clear replaced starts a new one), and the messages they make once parts are put together.
// Header-only and free of any test framework, for every suite that reads a model's requests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/hook_messages.h"

namespace test_support {

inline constexpr std::string_view wrapper_open = "<zel_messages>";
inline constexpr std::string_view wrapper_close = "</zel_messages>";
inline constexpr std::string_view persisted_marker = "<persisted-output>";

namespace shown_detail {

// Every text the model reads in a request's messages, in order: text blocks and string contents of
// every turn but its own, and tool results. What the model itself wrote (its turns, its tool
// calls' inputs) is passed over: a message it sends is not one it was shown.
inline void texts_of_content(const nlohmann::json& content, std::vector<std::string>& texts) {
  if (content.is_string()) {
    texts.push_back(content.get<std::string>());
    return;
  }
  if (!content.is_array()) return;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    const std::string type = block.value("type", "");
    if (type == "text" && block.contains("text") && block["text"].is_string()) {
      texts.push_back(block["text"].get<std::string>());
    } else if (type == "tool_result" && block.contains("content")) {
      texts_of_content(block["content"], texts);
    }
  }
}

inline std::vector<std::string> texts_shown(const nlohmann::json& request) {
  std::vector<std::string> texts;
  const auto& messages = request.value("messages", nlohmann::json::array());
  if (!messages.is_array()) return texts;
  for (const auto& message : messages) {
    if (!message.is_object() || message.value("role", "") == "assistant" || !message.contains("content")) continue;
    texts_of_content(message["content"], texts);
  }
  return texts;
}

}  // namespace shown_detail

// The wrappers in one request, in the order the model reads them.
inline std::vector<std::string> wrappers_shown(const nlohmann::json& request) {
  std::vector<std::string> wrappers;
  for (const std::string& text : shown_detail::texts_shown(request)) {
    for (std::size_t at = text.find(wrapper_open); at != std::string::npos; at = text.find(wrapper_open, at + 1)) {
      const std::size_t end = text.find(wrapper_close, at);
      if (end == std::string::npos) {
        wrappers.push_back(text.substr(at));  // cut: the reader reports the element left open
        break;
      }
      wrappers.push_back(text.substr(at, end + wrapper_close.size() - at));
    }
  }
  return wrappers;
}

// True when the host put a hook's output into a file and showed the model only its preview.
inline bool persisted_output_shown(const nlohmann::json& request) {
  const auto texts = shown_detail::texts_shown(request);
  return std::any_of(texts.begin(), texts.end(),
                     [](const std::string& text) { return text.find(persisted_marker) != std::string::npos; });
}

// One context: the wrappers its last request held, and which requests it spans.
struct ShownContext {
  std::vector<std::string> wrappers;
  std::size_t first_request = 0;
  std::size_t last_request = 0;
};

// The contexts of one conversation (its requests in order): each request's model input goes on from
// the previous one's while it holds the previous wrappers first; one that does not (a compaction's
// summary, a clear, a new session) starts a new context.
inline std::vector<ShownContext> contexts_shown(const std::vector<nlohmann::json>& requests) {
  std::vector<ShownContext> contexts;
  for (std::size_t index = 0; index < requests.size(); ++index) {
    std::vector<std::string> wrappers = wrappers_shown(requests[index]);
    const bool goes_on = !contexts.empty() && contexts.back().wrappers.size() <= wrappers.size() &&
                         std::equal(contexts.back().wrappers.begin(), contexts.back().wrappers.end(), wrappers.begin());
    if (!goes_on) contexts.push_back(ShownContext{{}, index, index});
    contexts.back().wrappers = std::move(wrappers);
    contexts.back().last_request = index;
  }
  return contexts;
}

// The messages one context shows, put together from their parts, and what is wrong with them.
struct ContextReading {
  std::vector<WholeMessage> messages;
  std::vector<std::string> problems;  // parts out of place, parts twice, messages missing parts
};

inline ContextReading read_context(const std::vector<std::string>& wrappers) {
  ContextReading reading;
  MessageAssembly assembly;
  for (const std::string& wrapper : wrappers) {
    for (auto& message : assembly.take_context(wrapper)) reading.messages.push_back(std::move(message));
  }
  reading.problems = assembly.problems;
  if (assembly.repeated_parts > 0) {
    reading.problems.push_back(std::to_string(assembly.repeated_parts) + " part(s) shown twice");
  }
  for (const std::string& line : assembly.unfinished_messages()) reading.problems.push_back("never whole: " + line);
  return reading;
}

// Holds what a context shows against what was sent to the agent: every message exactly once and
// whole, and nothing else (no message from a sender who sent nothing). Gives the first fault, or
// empty.
inline std::string delivery_fault(const ContextReading& reading, const std::vector<WholeMessage>& sent) {
  if (!reading.problems.empty()) return reading.problems.front();
  std::map<std::pair<std::string, std::string>, int> expected;
  for (const auto& message : sent) ++expected[{message.from, message.body}];
  std::map<std::pair<std::string, std::string>, int> shown;
  for (const auto& message : reading.messages) ++shown[{message.from, message.body}];
  const auto describe = [](const std::pair<std::string, std::string>& message) {
    return "the message from " + message.first + " of " + std::to_string(message.second.size()) + " bytes (\"" +
           message.second.substr(0, 60) + "\")";
  };
  for (const auto& [message, count] : expected) {
    const int seen = shown.count(message) ? shown[message] : 0;
    if (seen != count) {
      return describe(message) + " was shown " + std::to_string(seen) + " time(s), sent " + std::to_string(count);
    }
  }
  for (const auto& [message, count] : shown) {
    if (!expected.count(message)) return describe(message) + " was shown, and nobody sent it";
  }
  return {};
}

// Holds a conversation's contexts, in order, against what was sent: every message whole exactly once
// in one context the model went on in (a message it was shown whole before a compaction or a clear
// is not shown again after it), no part twice or out of place in any context, no message left
// unfinished in the context that goes on (the last), and nothing that nobody sent. Gives the first
// fault, or empty.
inline std::string conversation_fault(const std::vector<ContextReading>& contexts, const std::vector<WholeMessage>& sent) {
  for (std::size_t index = 0; index < contexts.size(); ++index) {
    const bool last = index + 1 == contexts.size();
    for (const std::string& problem : contexts[index].problems) {
      // A message begun in a context that a compaction or a clear replaced may be whole only later.
      if (!last && problem.rfind("never whole: ", 0) == 0) continue;
      return last ? problem : "in context " + std::to_string(index + 1) + " of " + std::to_string(contexts.size()) + ": " + problem;
    }
  }
  ContextReading all;
  for (const auto& context : contexts) all.messages.insert(all.messages.end(), context.messages.begin(), context.messages.end());
  return delivery_fault(all, sent);
}

}  // namespace test_support
