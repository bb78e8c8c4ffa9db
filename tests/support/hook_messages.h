// Reading the messages back out of hook-check's output as the model reads them: the <message>
// elements of its additionalContext, read as XML (every standard character reference decoded,
// CDATA sections taken as text, white space between elements ignored), and whole messages put
// together again from parts printed over several runs. Header-only and free of any test
// framework, so that the suites can use it too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

struct HookElement {
  std::string from;
  std::string body;       // the text the model reads: references decoded
  std::string id;         // the message the part belongs to; empty when the element names none
  std::int64_t part = 0;  // 0: a whole message
  std::int64_t part_count = 0;
};

namespace markup_detail {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool is_name_start(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || byte >= 0x80;
}

inline bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

inline void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Decodes the character reference that starts at text[at] (an '&') onto `out`: one of the five
// named entities, `&#NN;` or `&#xHH;`. Gives the bytes it took; 0 when none starts there.
inline std::size_t decode_reference(std::string_view text, std::size_t at, std::string& out) {
  static const std::pair<std::string_view, char> named[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [reference, character] : named) {
    if (text.substr(at, reference.size()) == reference) {
      out += character;
      return reference.size();
    }
  }
  if (text.substr(at, 2) != "&#") return 0;
  const bool hex = text.substr(at + 2, 1) == "x";
  std::size_t i = at + (hex ? 3 : 2);
  std::uint32_t code_point = 0;
  const std::size_t digits_start = i;
  for (; i < text.size() && i - digits_start < 8; ++i) {
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    code_point = code_point * (hex ? 16 : 10) + digit;
  }
  if (i == digits_start || i >= text.size() || text[i] != ';') return 0;
  if (code_point == 0 || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  append_utf8(out, code_point);
  return i + 1 - at;
}

}  // namespace markup_detail

// Text with every standard character reference decoded; an '&' that starts none stays as it is.
inline std::string unescape_markup(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      if (const std::size_t taken = markup_detail::decode_reference(text, i, result)) {
        i += taken;
        continue;
      }
    }
    result += text[i++];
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

namespace markup_detail {

// Reads an additionalContext as XML: elements named `message` are the messages (text only inside,
// a `from` attribute, optionally `id` and `part="K/M"`, in any order, others passed over); any other
// element (the <zel_messages> wrapper) only holds them. White space between elements means
// nothing; other text outside a message, markup inside one, an end tag that closes nothing or an
// element left open is a problem, and reading stops there.
class ContextReader {
 public:
  explicit ContextReader(std::string_view context) : text_(context) {}

  std::vector<HookElement> read(std::string* problem) {
    std::vector<std::string> open;  // the elements around the messages, innermost last
    while (problem_.empty()) {
      while (at_ < text_.size() && is_space(text_[at_])) ++at_;
      if (at_ >= text_.size()) break;
      if (text_[at_] != '<') {
        fail("text outside any message element: " + excerpt(at_));
      } else if (starts("<!--")) {
        skip_past("-->", "an unterminated comment: ");
      } else if (starts("<?")) {
        skip_past("?>", "an unterminated processing instruction: ");
      } else if (starts("<![CDATA[")) {
        fail("text outside any message element: " + excerpt(at_));
      } else if (starts("</")) {
        const std::size_t tag = at_;
        const std::string name = end_tag();
        if (!problem_.empty()) break;
        if (open.empty() || open.back() != name) {
          fail("an end tag that closes no open element: " + excerpt(tag));
        } else {
          open.pop_back();
        }
      } else {
        const std::size_t tag = at_;
        std::map<std::string, std::string> attributes;
        bool empty_element = false;
        const std::string name = start_tag(attributes, empty_element);
        if (!problem_.empty()) break;
        if (name == "message") {
          message(tag, attributes, empty_element);
        } else if (!empty_element) {
          open.push_back(name);
        }
      }
    }
    if (problem_.empty() && !open.empty()) fail("unterminated element <" + open.back() + ">");
    if (problem && !problem_.empty()) *problem = problem_;
    return std::move(elements_);
  }

  // The sender of every <message> start tag in the context, wherever it stands: inside another
  // message's text too, and past a problem that stops read().
  std::vector<std::string> senders_of_start_tags() {
    std::vector<std::string> senders;
    constexpr std::string_view opening = "<message";
    for (std::size_t tag = text_.find(opening); tag != std::string_view::npos; tag = text_.find(opening, tag + 1)) {
      const std::size_t after = tag + opening.size();
      if (after < text_.size() && is_name_char(text_[after])) continue;
      at_ = tag;
      problem_.clear();
      std::map<std::string, std::string> attributes;
      bool empty_element = false;
      start_tag(attributes, empty_element);
      if (const auto from = attributes.find("from"); problem_.empty() && from != attributes.end()) {
        senders.push_back(from->second);
      }
    }
    problem_.clear();
    return senders;
  }

 private:
  bool starts(std::string_view prefix) const { return text_.substr(at_, prefix.size()) == prefix; }
  std::string excerpt(std::size_t from) const { return std::string(text_.substr(from, 200)); }
  void fail(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
  }
  void skip_past(std::string_view end, std::string_view problem) {
    const std::size_t found = text_.find(end, at_);
    if (found == std::string_view::npos) {
      fail(std::string(problem) + excerpt(at_));
      return;
    }
    at_ = found + end.size();
  }
  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }
  std::string name() {
    const std::size_t start = at_;
    if (at_ >= text_.size() || !is_name_start(text_[at_])) return {};
    while (at_ < text_.size() && is_name_char(text_[at_])) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }
  // At "</": the name of the element it closes.
  std::string end_tag() {
    const std::size_t tag = at_;
    at_ += 2;
    std::string closed = name();
    skip_space();
    if (closed.empty() || at_ >= text_.size() || text_[at_] != '>') {
      fail("a malformed end tag: " + excerpt(tag));
      return {};
    }
    ++at_;
    return closed;
  }
  // At '<': the element's name and its attributes, values decoded.
  std::string start_tag(std::map<std::string, std::string>& attributes, bool& empty_element) {
    const std::size_t tag = at_;
    ++at_;
    std::string element = name();
    if (element.empty()) {
      fail("a '<' that starts no markup: " + excerpt(tag));
      return {};
    }
    while (true) {
      const std::size_t before_space = at_;
      skip_space();
      if (starts("/>")) {
        at_ += 2;
        empty_element = true;
        return element;
      }
      if (starts(">")) {
        ++at_;
        return element;
      }
      std::string attribute = at_ > before_space ? name() : std::string();
      skip_space();
      if (attribute.empty() || !starts("=")) break;
      ++at_;
      skip_space();
      if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) break;
      const char quote = text_[at_++];
      const std::size_t value_end = text_.find(quote, at_);
      if (value_end == std::string_view::npos) break;
      const std::string value = unescape_markup(text_.substr(at_, value_end - at_));
      at_ = value_end + 1;
      if (!attributes.emplace(std::move(attribute), value).second) {
        fail("an attribute given twice: " + excerpt(tag));
        return {};
      }
    }
    fail("unterminated element: " + excerpt(tag));
    return {};
  }
  // After a <message> start tag: its text up to its end tag.
  void message(std::size_t tag, const std::map<std::string, std::string>& attributes, bool empty_element) {
    HookElement element;
    const auto from = attributes.find("from");
    if (from == attributes.end()) {
      fail("a message that names no sender: " + excerpt(tag));
      return;
    }
    element.from = from->second;
    if (const auto id = attributes.find("id"); id != attributes.end()) element.id = id->second;
    if (const auto part = attributes.find("part"); part != attributes.end()) {
      const std::string& label = part->second;
      const std::size_t slash = label.find('/');
      const auto number = [](std::string_view digits) -> std::int64_t {
        if (digits.empty() || digits.size() > 9) return 0;
        std::int64_t value = 0;
        for (const char c : digits) {
          if (c < '0' || c > '9') return 0;
          value = value * 10 + (c - '0');
        }
        return value;
      };
      if (slash != std::string::npos) {
        element.part = number(std::string_view(label).substr(0, slash));
        element.part_count = number(std::string_view(label).substr(slash + 1));
      }
      if (element.part < 1 || element.part > element.part_count) {
        fail("unexpected attributes: part=\"" + label + "\": " + excerpt(tag));
        return;
      }
    }
    while (!empty_element) {
      if (at_ >= text_.size()) {
        fail("unterminated element: " + excerpt(tag));
        return;
      }
      const char c = text_[at_];
      if (c == '&') {
        if (const std::size_t taken = decode_reference(text_, at_, element.body)) {
          at_ += taken;
          continue;
        }
        element.body += c;
        ++at_;
      } else if (c != '<') {
        const std::size_t next = text_.find_first_of("&<", at_);
        const std::size_t end = next == std::string_view::npos ? text_.size() : next;
        element.body.append(text_.substr(at_, end - at_));
        at_ = end;
      } else if (starts("<![CDATA[")) {
        const std::size_t start = at_ + 9;
        const std::size_t end = text_.find("]]>", start);
        if (end == std::string_view::npos) {
          fail("an unterminated CDATA section: " + excerpt(at_));
          return;
        }
        element.body.append(text_.substr(start, end - start));
        at_ = end + 3;
      } else if (starts("</")) {
        const std::size_t end_at = at_;
        const std::string closed = end_tag();
        if (!problem_.empty()) return;
        if (closed != "message") {
          fail("markup inside a message from " + element.from + ": " + excerpt(end_at));
          return;
        }
        break;
      } else {
        fail("markup inside a message from " + element.from + ": " + excerpt(at_));
        return;
      }
    }
    elements_.push_back(std::move(element));
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string problem_;
  std::vector<HookElement> elements_;
};

}  // namespace markup_detail

// The message elements of an additionalContext, in order; `problem` names the first malformed
// piece, where reading stopped.
inline std::vector<HookElement> hook_elements(std::string_view context, std::string* problem = nullptr) {
  return markup_detail::ContextReader(context).read(problem);
}

// The senders a reader could take messages in the context to come from: the `from` of every
// <message> start tag, wherever it stands (text that was not escaped can open an element inside
// another message's text).
inline std::vector<std::string> senders_named(std::string_view context) {
  return markup_detail::ContextReader(context).senders_of_start_tags();
}

struct WholeMessage {
  std::string from;
  std::string body;
};

// Puts messages printed in parts together again, across runs of one agent. A part that names its
// message (`id`) is gathered with that message's other parts, in whatever order they come, and
// the message is whole once parts 1..M have come. A part that names none can only be read in
// order: it continues its sender's last message in parts. A part that comes again with the same
// text (a killed run prints it again) is counted and passed over; one that cannot be placed is a
// problem.
class MessageAssembly {
 public:
  // The messages that one run's output completes: its whole elements and the messages whose last
  // missing part it brings.
  std::vector<WholeMessage> take(std::string_view out) {
    const auto context = additional_context(out);
    if (!context) return {};
    return take_context(*context);
  }
  // The same for one additionalContext as the model reads it (a `<zel_messages>` wrapper).
  std::vector<WholeMessage> take_context(std::string_view context) {
    std::vector<WholeMessage> done;
    std::string problem;
    for (auto& element : hook_elements(context, &problem)) {
      if (element.part == 0) {
        done.push_back({std::move(element.from), std::move(element.body)});
      } else if (!element.id.empty()) {
        take_named_part(std::move(element), done);
      } else {
        take_part_in_order(std::move(element), done);
      }
    }
    if (!problem.empty()) problems.push_back(problem);
    return done;
  }
  // Messages still missing parts.
  std::size_t unfinished() const { return in_order_.size() + named_.size(); }
  // What is missing, one line per message still missing parts.
  std::vector<std::string> unfinished_messages() const {
    std::vector<std::string> lines;
    for (const auto& [from, partial] : in_order_) {
      lines.push_back("from " + from + ": parts 1-" + std::to_string(partial.pieces.size()) + " of " +
                      std::to_string(partial.part_count) + " came");
    }
    for (const auto& [key, gathered] : named_) {
      std::string came;
      for (const auto& [part, piece] : gathered.pieces) came += (came.empty() ? "" : ", ") + std::to_string(part);
      lines.push_back("from " + key.first + ", message " + key.second + ": parts " + came + " of " +
                      std::to_string(gathered.part_count) + " came");
    }
    return lines;
  }

  std::int64_t repeated_parts = 0;
  std::vector<std::string> problems;

 private:
  static std::string label(std::int64_t part, std::int64_t count) {
    return std::to_string(part) + "/" + std::to_string(count);
  }

  void take_named_part(HookElement&& element, std::vector<WholeMessage>& done) {
    const std::pair<std::string, std::string> key{element.from, element.id};
    const std::string where = "from " + element.from + ", message " + element.id + ": part " +
                              label(element.part, element.part_count);
    if (const auto whole = completed_named_.find(key); whole != completed_named_.end()) {
      const auto& pieces = whole->second;
      const auto piece = pieces.find(element.part);
      if (piece != pieces.end() && piece->second == element.body) {
        ++repeated_parts;
      } else {
        problems.push_back(where + " after the message was whole");
      }
      return;
    }
    Gathered& gathered = named_[key];
    if (gathered.pieces.empty()) gathered.part_count = element.part_count;
    if (element.part_count != gathered.part_count) {
      problems.push_back(where + " of a message in " + std::to_string(gathered.part_count) + " parts");
      return;
    }
    if (const auto piece = gathered.pieces.find(element.part); piece != gathered.pieces.end()) {
      if (piece->second == element.body) {
        ++repeated_parts;
      } else {
        problems.push_back(where + " again, with other text");
      }
      return;
    }
    gathered.pieces.emplace(element.part, std::move(element.body));
    if (static_cast<std::int64_t>(gathered.pieces.size()) < gathered.part_count) return;
    std::string body;
    for (const auto& [part, piece] : gathered.pieces) body += piece;
    done.push_back({element.from, std::move(body)});
    completed_named_[key] = std::move(gathered.pieces);
    named_.erase(key);
  }

  void take_part_in_order(HookElement&& element, std::vector<WholeMessage>& done) {
    const auto partial_at = in_order_.find(element.from);
    const std::int64_t parts = partial_at == in_order_.end() ? 0 : static_cast<std::int64_t>(partial_at->second.pieces.size());
    if (parts == 0) {
      // A run killed after it printed a message's last part prints that part again: no new message.
      const auto completed = last_completed_.find(element.from);
      if (completed != last_completed_.end() && element.part == element.part_count &&
          element.part_count == completed->second.first && element.body == completed->second.second) {
        ++repeated_parts;
        return;
      }
    } else {
      const Partial& partial = partial_at->second;
      if (element.part <= parts && element.part_count == partial.part_count &&
          partial.pieces[static_cast<std::size_t>(element.part - 1)] == element.body) {
        ++repeated_parts;
        return;
      }
    }
    if (element.part != parts + 1 || (parts > 0 && element.part_count != partial_at->second.part_count)) {
      problems.push_back("from " + element.from + ": part " + label(element.part, element.part_count) + " after part " +
                         (parts == 0 ? label(0, 0) : label(parts, partial_at->second.part_count)));
      in_order_.erase(element.from);
      return;
    }
    Partial& partial = in_order_[element.from];
    partial.part_count = element.part_count;
    partial.pieces.push_back(element.body);
    if (static_cast<std::int64_t>(partial.pieces.size()) < partial.part_count) return;
    std::string body;
    for (const auto& piece : partial.pieces) body += piece;
    last_completed_[element.from] = {partial.part_count, partial.pieces.back()};
    done.push_back({element.from, std::move(body)});
    in_order_.erase(element.from);
  }

  struct Partial {
    std::int64_t part_count = 0;
    std::vector<std::string> pieces;  // parts 1..n, in order
  };
  struct Gathered {
    std::int64_t part_count = 0;
    std::map<std::int64_t, std::string> pieces;
  };
  std::map<std::string, Partial> in_order_;  // per sender: its message in parts without an id
  std::map<std::string, std::pair<std::int64_t, std::string>> last_completed_;  // per sender: part count and last part
  std::map<std::pair<std::string, std::string>, Gathered> named_;  // per sender and id
  std::map<std::pair<std::string, std::string>, std::map<std::int64_t, std::string>> completed_named_;
};

}  // namespace test_support
