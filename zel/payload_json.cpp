/*
 * Checks one JSON text against the grammar while streaming it, and keeps only the wanted members
 * of its top-level object. Cursor hands out bytes from a fixed buffer, counts them against the
 * size limit and knows the offset for messages. Reader walks the values over it and writes kept
 * ones straight into the result. Either class stops the walk by throwing Refusal, which
 * read_top_level_members turns into the result's problem text before it drains the source.
 */
#include "zel/payload_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "zel/fault_points.h"
#include "zel/utf8.h"

namespace zel {

// Gives 0 once the text is used up, which Cursor takes as the end of input.
std::size_t TextSource::read(char* buffer, std::size_t size) {
  const std::size_t count = std::min(size, rest_.size());
  std::memcpy(buffer, rest_.data(), count);
  rest_.remove_prefix(count);
  return count;
}

namespace {

// Outside 0 to 255, the range peek() gives for real bytes, so no byte can pass for the end.
constexpr int end_of_input = -1;
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Why the text is refused: thrown inside the reader, handed back as TopLevelMembers::problem.
struct Refusal {
  std::string why;
};

bool is_white_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Expects no surrogate: read_string pairs or replaces those first. U+20AC takes the third branch
// and gives E2 82 AC.
std::string utf8_of(std::uint32_t code_point) {
  std::string text;
  if (code_point < 0x80) {
    text += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    text += static_cast<char>(0xC0 | (code_point >> 6));
    text += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    text += static_cast<char>(0xE0 | (code_point >> 12));
    text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (code_point >> 18));
    text += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return text;
}

// The result can be longer than the text, since a single invalid byte becomes the three bytes of
// U+FFFD.
std::string with_invalid_utf8_replaced(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const CharSpan span = char_at(text, at);
    result += span.valid ? text.substr(at, span.bytes) : replacement_character;
    at += span.bytes;
  }
  return result;
}

// The text a chunk at a time: one buffer, whatever the text's size.
class Cursor {
 public:
  Cursor(ByteSource& source, std::size_t max_bytes) : source_(source), max_bytes_(max_bytes) {}

  // May read from the source, and so may throw the size refusal. At the end it gives end_of_input
  // however often it is called.
  int peek() { return at_ < end_ || refill() ? static_cast<unsigned char>(buffer_[at_]) : end_of_input; }

  int next() {
    // Taken before the byte is consumed, so a refusal points at the offending byte itself, counted
    // from 0: in {"a" 1} the missing colon is reported at byte 5.
    last_ = offset();
    const int c = peek();
    if (c != end_of_input) ++at_;
    return c;
  }

  void skip_white_space() {
    while (is_white_space(peek())) ++at_;
  }

  // The refusal of the character next() gave last.
  Refusal refusal(std::string_view why) const {
    return {"not valid JSON: " + std::string(why) + " at byte " + std::to_string(last_)};
  }

  // Reads whatever is left, past any limit, and keeps none of it.
  void drain() {
    while (!ended_) ended_ = source_.read(buffer_.data(), buffer_.size()) == 0;
    // Leaves no unread bytes in the buffer, so a later peek() gives end_of_input.
    at_ = end_ = 0;
  }

 private:
  // Bytes taken from the source less those still unread in the buffer: with 8192 read, end_ 4096
  // and at_ 10 it is 4106. A refill does not change it.
  std::size_t offset() const { return read_ - (end_ - at_); }

  bool refill() {
    // A source that has given 0 is not asked again.
    if (ended_) return false;
    at_ = 0;
    end_ = source_.read(buffer_.data(), buffer_.size());
    read_ += end_;
    ended_ = end_ == 0;
    // Checked after the read, so a text of exactly max_bytes_ passes and up to one buffer beyond
    // the limit may already have been taken.
    if (read_ > max_bytes_) throw Refusal{"larger than " + std::to_string(max_bytes_) + " bytes"};
    return !ended_;
  }

  ByteSource& source_;
  std::size_t max_bytes_;
  std::array<char, 4096> buffer_{};  // a page: the stack frame stays small
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  std::size_t read_ = 0;  // bytes taken from the source so far
  std::size_t last_ = 0;
  bool ended_ = false;
};

// One JSON text over the cursor, kept members filled in as their values go by.
class Reader {
 public:
  Reader(Cursor& cursor, std::span<const std::string_view> names, TopLevelMembers& result)
      : cursor_(cursor), names_(names), result_(result) {}

  // An empty or blank text returns here without a problem and with the shape left at its default.
  // Otherwise the shape is set from the first byte, before the value is checked, so a refused text
  // can have one too.
  void read_document() {
    cursor_.skip_white_space();
    if (cursor_.peek() == end_of_input) return;
    result_.shape = cursor_.peek() == '{' ? TopLevelMembers::Shape::object : TopLevelMembers::Shape::other;
    read_value();
    cursor_.skip_white_space();
    if (cursor_.next() != end_of_input) throw cursor_.refusal("text after the value");
  }

 private:
  // Iterative, so that the depth costs a bit per level and never the stack.
  void read_value() {
    std::vector<bool> open;  // per level: an object (else an array)
    KeptMember* member = nullptr;
    for (;;) {
      // False means a container was just opened, and the next turn reads its first element. For
      // {"a":[1]} two turns open the object and the array, the third reads 1, then the inner loop
      // closes both.
      if (!start_value(open, member)) continue;
      for (;;) {  // after a value: the next element, or the end of its container
        if (open.empty()) return;
        cursor_.skip_white_space();
        const int c = cursor_.next();
        if (c == ',') {
          // Only an object's comma is followed by a key. A trailing comma is refused either way:
          // read_key finds no quote, or start_value finds no value.
          member = open.back() ? read_key(open.size()) : nullptr;
          break;
        }
        if (c != (open.back() ? '}' : ']')) throw cursor_.refusal(open.back() ? "expected ',' or '}'" : "expected ',' or ']'");
        // The closed container is itself a finished value, so the loop goes on with what follows
        // it in its parent.
        open.pop_back();
      }
    }
  }

  // Reads a scalar or an empty container and gives true, or opens a container and gives false.
  bool start_value(std::vector<bool>& open, KeptMember*& member) {
    cursor_.skip_white_space();
    const int c = cursor_.next();
    if (c != '{' && c != '[') {
      read_scalar(c, member);
      return true;
    }
    // Must come before member is replaced by the container's first key below. The contents of a
    // kept object or array are checked but not stored.
    if (member) member->kind = KeptMember::Kind::other;
    // Comes before the test for an empty container, so [] inside max_json_depth open levels is
    // refused as well.
    if (open.size() == max_json_depth) throw cursor_.refusal("nested deeper than " + std::to_string(max_json_depth) + " levels");
    const bool object = c == '{';
    cursor_.skip_white_space();
    if (cursor_.peek() == (object ? '}' : ']')) {
      cursor_.next();
      return true;
    }
    open.push_back(object);
    member = object ? read_key(open.size()) : nullptr;
    return false;
  }

  // Reads `"key":` and gives the kept member it names: only those of the top-level object count.
  KeptMember* read_key(std::size_t depth) {
    cursor_.skip_white_space();
    if (cursor_.next() != '"') throw cursor_.refusal("expected a member name");
    std::string key;
    // Nested names are checked like any string but not stored, as they cannot match.
    read_string(depth == 1 ? &key : nullptr, {});
    cursor_.skip_white_space();
    if (cursor_.next() != ':') throw cursor_.refusal("expected ':'");
    if (depth != 1) return nullptr;
    const auto found = std::find(names_.begin(), names_.end(), key);
    if (found == names_.end()) return nullptr;
    // Used by read_string to name a value that is too long. It stays set after that value, but
    // counts only while text is being kept.
    kept_name_ = *found;
    // The pointer stays valid because members gets its full size before reading starts. A repeated
    // name finds the same slot, so the later value overwrites the kind.
    return &result_.members[static_cast<std::size_t>(found - names_.begin())];
  }

  // c is already consumed. A number is checked but leaves only Kind::other, without its digits.
  void read_scalar(int c, KeptMember* member) {
    KeptMember::Kind kind = KeptMember::Kind::other;
    if (c == '"') {
      kind = KeptMember::Kind::string;
      read_string(member ? &member->text : nullptr, kept_name_);
    } else if (c == 't' || c == 'f') {
      // Only the letters are checked here; in "truex" the x is refused by the caller, which
      // expects a comma, a closing bracket or the end.
      read_literal(c == 't' ? "rue" : "alse");
      kind = KeptMember::Kind::boolean;
      if (member) member->flag = c == 't';
    } else if (c == 'n') {
      read_literal("ull");
      kind = KeptMember::Kind::null;
    } else if (c == '-' || is_digit(c)) {
      read_number(c);
    } else {
      throw cursor_.refusal(c == end_of_input ? "unexpected end" : "expected a value");
    }
    if (member) member->kind = kind;
  }

  void read_literal(std::string_view rest) {
    for (const char expected : rest) {
      if (cursor_.next() != expected) throw cursor_.refusal("expected true, false or null");
    }
  }

  void read_digits() {
    if (!is_digit(cursor_.next())) throw cursor_.refusal("expected a digit");
    while (is_digit(cursor_.peek())) cursor_.next();
  }

  void read_number(int first) {
    if (first == '-') first = cursor_.next();
    if (!is_digit(first)) throw cursor_.refusal("expected a digit");
    // Nothing may follow a leading zero but a fraction or exponent: in 01 the 1 is left for the
    // caller, which refuses it.
    if (first != '0') {
      while (is_digit(cursor_.peek())) cursor_.next();
    }
    if (cursor_.peek() == '.') {
      cursor_.next();
      read_digits();
    }
    if (cursor_.peek() == 'e' || cursor_.peek() == 'E') {
      cursor_.next();
      if (cursor_.peek() == '+' || cursor_.peek() == '-') cursor_.next();
      read_digits();
    }
  }

  // Reads a string after its opening quote into `kept` (when given), decoded and made valid UTF-8;
  // `name` is the member it is the value of, empty for a member name.
  void read_string(std::string* kept, std::string_view name) {
    // A repeated member starts afresh instead of being appended to the earlier text.
    if (kept) kept->clear();
    std::uint32_t pending_high = 0;  // a high surrogate waiting for its low half
    const auto keep = [&](std::string_view bytes) {
      if (!kept) return;
      if (kept->size() + bytes.size() <= max_kept_member_bytes) {
        kept->append(bytes);
      } else if (name.empty()) {  // a member name this long is none of those kept
        kept->clear();
        // The rest of the name is still checked up to its closing quote, but no longer stored.
        kept = nullptr;
      } else {
        throw Refusal{"\"" + std::string(name) + "\" is longer than " + std::to_string(max_kept_member_bytes) + " bytes"};
      }
    };
    const auto keep_lone_surrogate = [&] {
      if (!fault_answer(FaultPoint::lone_surrogate_decodes, true, {})) throw cursor_.refusal("lone surrogate");
      keep(replacement_character);
    };
    for (;;) {
      const int c = cursor_.next();
      if (c == end_of_input) throw cursor_.refusal("unterminated string");
      if (c < 0x20) throw cursor_.refusal("control character in a string");
      const bool unit_escape = c == '\\' && cursor_.peek() == 'u';
      if (pending_high && !unit_escape) {
        keep_lone_surrogate();
        pending_high = 0;
      }
      if (c == '"') break;
      if (c != '\\') {
        const char byte = static_cast<char>(c);
        keep(std::string_view(&byte, 1));
        continue;
      }
      if (!unit_escape) {
        keep(escaped_character(cursor_.next()));
        continue;
      }
      cursor_.next();
      const std::uint32_t unit = read_hex_unit();
      if (pending_high && is_low_surrogate(unit)) {
        keep(utf8_of(0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00)));
        pending_high = 0;
        continue;
      }
      if (pending_high) keep_lone_surrogate();  // another high, or no surrogate at all, follows it
      pending_high = 0;
      if (is_high_surrogate(unit)) {
        pending_high = unit;
      } else if (is_low_surrogate(unit)) {
        keep_lone_surrogate();
      } else {
        keep(utf8_of(unit));
      }
    }
    // Done on the whole string, since raw bytes arrive one at a time and a single byte of a longer
    // character is not valid alone.
    if (kept) *kept = with_invalid_utf8_replaced(*kept);
  }

  std::string_view escaped_character(int c) const {
    switch (c) {
      case '"': return "\"";
      case '\\': return "\\";
      case '/': return "/";
      case 'b': return "\b";
      case 'f': return "\f";
      case 'n': return "\n";
      case 'r': return "\r";
      case 't': return "\t";
      // Also reached when the text ends right after the backslash.
      default: throw cursor_.refusal("unknown escape");
    }
  }

  std::uint32_t read_hex_unit() {
    std::uint32_t unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = cursor_.next();
      int digit = -1;
      if (is_digit(c)) digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      // The end of input matches none of the ranges, so a cut-off escape is refused here too.
      if (digit < 0) throw cursor_.refusal("expected four hex digits after \\u");
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return unit;
  }

  Cursor& cursor_;
  std::span<const std::string_view> names_;
  TopLevelMembers& result_;
  std::string_view kept_name_;
};

}  // namespace

TopLevelMembers read_top_level_members(ByteSource& source, std::span<const std::string_view> names,
                                       std::size_t max_bytes) {
  TopLevelMembers result;
  // One slot per name, in the order of names; a name the text lacks keeps its default slot.
  result.members.resize(names.size());
  Cursor cursor(source, max_bytes);
  try {
    Reader(cursor, names, result).read_document();
  } catch (const Refusal& refusal) {
    // Members read before the refusal stay filled in, so problem has to be looked at first.
    result.problem = refusal.why;
  }
  // Has bytes to read only after a refusal, as an accepted text was already read to its end.
  cursor.drain();
  return result;
}

}  // namespace zel
