/*
 * Reads a transcript line by line, gathering hook contexts in a list that each model request or
 * compaction boundary empties. One reader returns what is still gathered at the end of the file,
 * split by whether a typed prompt came before it. The other picks, at each boundary, the gathered
 * contexts whose uuid the boundary names, and the last boundary wins. Both build the compaction's
 * name from the same kind of `after` value, so their results can be matched. A separate parser
 * turns printed message blocks back into their elements.
 */
#include "zel/transcript.h"

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "zel/file_ops.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace zel {
namespace {

using Json = nlohmann::json;

// A line is parsed only when it can be one of the three records read; the others (tool output of
// megabytes, request bodies) are passed over on a substring test.
bool may_be(std::string_view line, std::string_view marker) { return line.find(marker) != std::string_view::npos; }

// The last argument turns exceptions off: a malformed line, such as one only half written, gives a
// discarded value. That is not an object, so the callers' is_object() checks pass over it.
Json parse_line(const std::string& line) { return Json::parse(line, nullptr, false); }

// A missing member and one that is not a string both give the empty string, so callers cannot tell
// them from an empty value.
std::string text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

struct WrittenContext {
  std::string uuid;
  std::vector<std::string> texts;
  bool after_prompt = false;  // written after a prompt the user typed since the model's last request
};

// The contexts of a hook_additional_context line; none for any other line.
std::vector<std::string> context_texts(const Json& line) {
  std::vector<std::string> texts;
  if (!line.is_object() || text_member(line, "type") != "attachment") return texts;
  const auto attachment = line.find("attachment");
  if (attachment == line.end() || !attachment->is_object()) return texts;
  if (text_member(*attachment, "type") != "hook_additional_context") return texts;
  const auto content = attachment->find("content");
  // Items that are not strings are skipped, and a line left with no text is dropped by both
  // readers.
  if (content == attachment->end() || !content->is_array()) return texts;
  for (const auto& item : *content) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

// Works in one pass and never looks again at what it produced: `&amp;lt;` becomes `&lt;`, not `<`.
// An ampersand that starts none of the four entities is kept as it is.
std::string unescaped(std::string_view text) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '&') {
      for (const auto& [entity, character] : entities) {
        if (text.substr(at, entity.size()) == entity) {
          plain += character;
          at += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) plain += text[at++];
  }
  return plain;
}

// Reads a decimal number at `at`, moving past it; false when none is there.
bool read_number(std::string_view text, std::size_t& at, std::int64_t& number) {
  const std::size_t start = at;
  number = 0;
  // Eighteen digits always fit in 64 bits. A nineteenth is left unread, so the literal the caller
  // expects next does not match and the attributes are refused.
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 18) {
    number = number * 10 + (text[at++] - '0');
  }
  return at > start;
}

// `at` may equal the text's size, which gives false, but must not exceed it, since substr then
// throws. On a mismatch it stays where it was.
bool skip(std::string_view text, std::size_t& at, std::string_view expected) {
  if (text.substr(at, expected.size()) != expected) return false;
  at += expected.size();
  return true;
}

// The part attributes ` id="I" part="K/N"` at `at`, when they are there.
bool read_part(std::string_view text, std::size_t& at, PrintedElement& element) {
  // Moves a copy of the position, so a partial match leaves `at` untouched, and clears the numbers
  // already filled in. ` id="12" part="2/3"` gives row 12, part 2 of 3.
  std::size_t cursor = at;
  if (!skip(text, cursor, " id=\"") || !read_number(text, cursor, element.message_id) ||
      !skip(text, cursor, "\" part=\"") || !read_number(text, cursor, element.part) || !skip(text, cursor, "/") ||
      !read_number(text, cursor, element.part_count) || !skip(text, cursor, "\"")) {
    element.message_id = element.part = element.part_count = 0;
    return false;
  }
  at = cursor;
  return true;
}

void read_block(std::string_view block, std::vector<PrintedElement>& elements) {
  constexpr std::string_view opening = "<message from=\"";
  constexpr std::string_view closing = "</message>";
  for (std::size_t at = block.find(opening); at != std::string_view::npos; at = block.find(opening, at)) {
    at += opening.size();
    const std::size_t quote = block.find('"', at);
    if (quote == std::string_view::npos) return;
    PrintedElement element;
    element.from_id = unescaped(block.substr(at, quote - at));
    at = quote + 1;
    // The result is not needed: without the attributes the three numbers stay 0, which marks a
    // whole message.
    read_part(block, at, element);
    if (!skip(block, at, ">")) continue;
    // The end is looked for in the still escaped text, so a body holding `&lt;/message&gt;` does
    // not close its element early. Decoding comes after the cut.
    const std::size_t end = block.find(closing, at);
    if (end == std::string_view::npos) return;
    element.body = unescaped(block.substr(at, end - at));
    elements.push_back(std::move(element));
    at = end + closing.size();
  }
}

}  // namespace

CompactionRecord read_last_compaction(const std::filesystem::path& transcript) {
  std::ifstream in(transcript, std::ios::binary);
  if (!in) fail("cannot open the transcript " + utf8_from_path(transcript));
  // What was written since the model's last request or the last boundary, whichever came later.
  std::vector<WrittenContext> since_request;
  std::string after = "none";
  bool prompt_since_request = false;
  std::string line;
  while (std::getline(in, line)) {
    if (may_be(line, "\"hook_additional_context\"")) {
      const Json parsed = parse_line(line);
      auto texts = context_texts(parsed);
      if (!texts.empty()) since_request.push_back(WrittenContext{text_member(parsed, "uuid"), std::move(texts), prompt_since_request});
    } else if (line.rfind("{\"type\":\"api-request\",", 0) == 0) {
      const Json parsed = parse_line(line);
      after = "request " + (parsed.is_object() ? text_member(parsed, "id") : std::string());
      since_request.clear();
      prompt_since_request = false;
    } else if (may_be(line, "\"role\":\"user\",\"content\":\"")) {
      prompt_since_request = true;  // a prompt the user typed (a tool's result holds an array)
    } else if (may_be(line, "\"compact_boundary\"")) {
      // An earlier compaction with no request since: what it left reached no model either.
      const Json parsed = parse_line(line);
      // A line that merely contains the marker must not empty the list or change the name.
      if (!parsed.is_object() || text_member(parsed, "subtype") != "compact_boundary") continue;
      after = "boundary " + text_member(parsed, "uuid");
      since_request.clear();
      prompt_since_request = false;
    }
  }
  // getline stops the loop both at the end of the file and on a read error; only the second sets
  // bad(), and it must not pass for a complete transcript.
  if (in.bad()) fail("cannot read the transcript " + utf8_from_path(transcript));
  CompactionRecord record{"after " + after, {}, {}};
  for (auto& context : since_request) {
    // The flag was copied when each context was read. With context A, then a typed prompt, then
    // context B and no later request, A goes to the unseen ones and B to the kept ones.
    auto& into = context.after_prompt ? record.kept_contexts : record.unseen_contexts;
    into.insert(into.end(), context.texts.begin(), context.texts.end());
  }
  return record;
}

namespace {

// The uuids a boundary names as carried over into the context that goes on.
std::set<std::string> preserved_uuids(const Json& boundary) {
  // A level that is missing or of another type gives an empty set, so nothing then counts as
  // carried over.
  std::set<std::string> uuids;
  const auto metadata = boundary.find("compactMetadata");
  if (metadata == boundary.end() || !metadata->is_object()) return uuids;
  const auto preserved = metadata->find("preservedMessages");
  if (preserved == metadata->end() || !preserved->is_object()) return uuids;
  const auto listed = preserved->find("uuids");
  if (listed == preserved->end() || !listed->is_array()) return uuids;
  for (const auto& uuid : *listed) {
    if (uuid.is_string()) uuids.insert(uuid.get<std::string>());
  }
  return uuids;
}

}  // namespace

std::optional<CarriedOver> read_carried_over(const std::filesystem::path& transcript) {
  std::ifstream in(transcript, std::ios::binary);
  if (!in) fail("cannot open the transcript " + utf8_from_path(transcript));
  std::vector<WrittenContext> since_request;
  std::string after = "none";
  std::optional<CarriedOver> last;
  std::string line;
  while (std::getline(in, line)) {
    if (may_be(line, "\"hook_additional_context\"")) {
      const Json parsed = parse_line(line);
      auto texts = context_texts(parsed);
      if (!texts.empty()) since_request.push_back(WrittenContext{text_member(parsed, "uuid"), std::move(texts), false});
    } else if (line.rfind("{\"type\":\"api-request\",", 0) == 0) {
      const Json parsed = parse_line(line);
      after = "request " + (parsed.is_object() ? text_member(parsed, "id") : std::string());
      since_request.clear();
    } else if (may_be(line, "\"compact_boundary\"")) {
      const Json parsed = parse_line(line);
      if (!parsed.is_object() || text_member(parsed, "subtype") != "compact_boundary") continue;
      const std::set<std::string> preserved = preserved_uuids(parsed);
      // Named before `after` moves on to this boundary, so the name tells what came before it.
      // After request r1, boundary b1 gives "after request r1"; a boundary following b1 with no
      // request between gives "after boundary b1". Replacing `last` drops the earlier boundary's
      // contexts, and one that carried nothing still gives a value, with an empty list.
      last = CarriedOver{"after " + after, {}};
      for (auto& context : since_request) {
        if (!preserved.count(context.uuid)) continue;
        last->contexts.insert(last->contexts.end(), context.texts.begin(), context.texts.end());
      }
      after = "boundary " + text_member(parsed, "uuid");
      since_request.clear();
    }
  }
  if (in.bad()) fail("cannot read the transcript " + utf8_from_path(transcript));
  return last;
}

std::vector<PrintedElement> printed_elements(std::string_view context) {
  std::vector<PrintedElement> elements;
  constexpr std::string_view wrapper_open = "<zel_messages>";
  constexpr std::string_view wrapper_close = "</zel_messages>";
  for (std::size_t at = context.find(wrapper_open); at != std::string_view::npos; at = context.find(wrapper_open, at)) {
    at += wrapper_open.size();
    const std::size_t end = context.find(wrapper_close, at);
    // A block without its closing tag is read to the end of the text, and its complete elements
    // still count.
    read_block(context.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at), elements);
    if (end == std::string_view::npos) break;
    at = end + wrapper_close.size();
  }
  return elements;
}

}  // namespace zel
