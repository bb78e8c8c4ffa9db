// Reading the messages back out of hook-check's output: the <message> elements of its
// additionalContext, and whole messages put together again from parts printed over several runs.
// Header-only and free of any test framework, so that the suites can use it too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

struct HookElement {
  std::string from;
  std::string body;  // unescaped
  std::string id;         // the message a part belongs to; empty for a whole message
  std::int64_t part = 0;  // 0: a whole message
  std::int64_t part_count = 0;
};

inline std::string unescape_markup(std::string_view text) {
  static const std::pair<std::string_view, char> references[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [reference, character] : references) {
      if (text.substr(i, reference.size()) == reference) {
        result += character;
        i += reference.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) result += text[i++];
  }
  return result;
}

// The additionalContext of one hook output; nullopt when the output is not one JSON object with it.
inline std::optional<std::string> additional_context(std::string_view out) {
  const auto output = nlohmann::json::parse(out, nullptr, false);
  if (output.is_discarded() || !output.is_object() || !output.contains("hookSpecificOutput")) return std::nullopt;
  const auto& inner = output["hookSpecificOutput"];
  if (!inner.is_object() || !inner.contains("additionalContext") || !inner["additionalContext"].is_string()) {
    return std::nullopt;
  }
  return inner["additionalContext"].get<std::string>();
}

// The elements of an additionalContext, in order; `problem` names the first malformed one.
inline std::vector<HookElement> hook_elements(std::string_view context, std::string* problem = nullptr) {
  // Escaped text holds no '<' or '"', so an element's pieces end at the first one.
  constexpr std::string_view opening = "<message from=\"";
  constexpr std::string_view closing = "</message>\n";
  std::vector<HookElement> elements;
  for (auto at = context.find(opening); at != std::string_view::npos; at = context.find(opening, at)) {
    const auto from_end = context.find('"', at + opening.size());
    const auto tag_end = context.find('>', from_end);
    const auto body_end = context.find(closing, tag_end);
    if (from_end == std::string_view::npos || tag_end == std::string_view::npos || body_end == std::string_view::npos) {
      if (problem) *problem = "unterminated element: " + std::string(context.substr(at, 200));
      break;
    }
    HookElement element;
    element.from = unescape_markup(context.substr(at + opening.size(), from_end - at - opening.size()));
    const std::string_view attributes = context.substr(from_end + 1, tag_end - from_end - 1);
    if (!attributes.empty()) {
      constexpr std::string_view id_attribute = " id=\"";
      constexpr std::string_view part_attribute = "\" part=\"";
      const auto id_end = attributes.find(part_attribute);
      const auto slash = attributes.find('/');
      if (attributes.substr(0, id_attribute.size()) != id_attribute || id_end == std::string_view::npos ||
          slash == std::string_view::npos || attributes.back() != '"') {
        if (problem) *problem = "unexpected attributes: " + std::string(attributes);
        break;
      }
      element.id = std::string(attributes.substr(id_attribute.size(), id_end - id_attribute.size()));
      const auto part_start = id_end + part_attribute.size();
      element.part = std::stoll(std::string(attributes.substr(part_start, slash - part_start)));
      element.part_count = std::stoll(std::string(attributes.substr(slash + 1)));
    }
    element.body = unescape_markup(context.substr(tag_end + 1, body_end - tag_end - 1));
    elements.push_back(std::move(element));
    at = body_end;
  }
  return elements;
}

struct WholeMessage {
  std::string from;
  std::string body;
};

// Puts messages printed in parts together again, across runs of one agent. A part repeated (after
// a killed run) is counted and passed over; a part out of order or skipped is a problem.
class MessageAssembly {
 public:
  // The messages that one run's output completes: its whole elements and the last parts.
  std::vector<WholeMessage> take(std::string_view out) {
    std::vector<WholeMessage> done;
    const auto context = additional_context(out);
    if (!context) return done;
    std::string problem;
    for (auto& element : hook_elements(*context, &problem)) {
      if (element.part == 0) {
        done.push_back({std::move(element.from), std::move(element.body)});
        continue;
      }
      // Parts go together by their message's id (and sender), whatever else arrives between them.
      const std::string key = element.from + '\n' + element.id;
      Partial& partial = partials_[key];
      // A run killed after it printed a message's last part prints that part again: no new message.
      const auto completed = last_completed_.find(key);
      if (partial.parts == 0 && completed != last_completed_.end() && element.part == element.part_count &&
          element.part_count == completed->second) {
        ++repeated_parts;
        partials_.erase(key);
        continue;
      }
      if (element.part <= partial.parts) {
        ++repeated_parts;
        continue;
      }
      if (element.part == 1) last_completed_.erase(key);
      if (element.part != partial.parts + 1 || (partial.parts > 0 && element.part_count != partial.part_count)) {
        problems.push_back("from " + element.from + ": part " + std::to_string(element.part) + "/" +
                           std::to_string(element.part_count) + " after part " + std::to_string(partial.parts) + "/" +
                           std::to_string(partial.part_count));
        partials_.erase(key);
        continue;
      }
      partial.parts = element.part;
      partial.part_count = element.part_count;
      partial.body += element.body;
      if (partial.parts == partial.part_count) {
        last_completed_[key] = partial.part_count;
        done.push_back({element.from, std::move(partial.body)});
        partials_.erase(key);
      }
    }
    if (!problem.empty()) problems.push_back(problem);
    return done;
  }
  // Messages still missing parts.
  std::size_t unfinished() const { return partials_.size(); }

  std::int64_t repeated_parts = 0;
  std::vector<std::string> problems;

 private:
  struct Partial {
    std::int64_t parts = 0;
    std::int64_t part_count = 0;
    std::string body;
  };
  std::map<std::string, Partial> partials_;
  std::map<std::string, std::int64_t> last_completed_;  // per sender: the part count of its last message in parts
};

}  // namespace test_support
