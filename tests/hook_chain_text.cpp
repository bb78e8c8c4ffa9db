#include "tests/hook_chain_text.h"

#include <cstdint>
#include <optional>

namespace hook_chain {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t length;  // bytes consumed: the whole character, or the maximal invalid subpart
  bool valid;
};

// The range the first continuation byte must fall in, which rules out overlong forms,
// surrogates and code points beyond U+10FFFF; later continuation bytes are always 80..BF.
struct LeadByte {
  int continuation_count;
  unsigned char first_low;
  unsigned char first_high;
};

std::optional<LeadByte> lead_byte(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return LeadByte{1, 0x80, 0xBF};
  if (byte == 0xE0) return LeadByte{2, 0xA0, 0xBF};
  if (byte == 0xED) return LeadByte{2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return LeadByte{2, 0x80, 0xBF};
  if (byte == 0xF0) return LeadByte{3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return LeadByte{3, 0x80, 0xBF};
  if (byte == 0xF4) return LeadByte{3, 0x80, 0x8F};
  return std::nullopt;
}

Sequence next_sequence(std::string_view bytes) {
  auto first = static_cast<unsigned char>(bytes[0]);
  if (first < 0x80) return {1, true};
  auto lead = lead_byte(first);
  if (!lead) return {1, false};
  std::size_t length = 1;
  for (int i = 0; i < lead->continuation_count; ++i, ++length) {
    if (length >= bytes.size()) return {length, false};
    auto byte = static_cast<unsigned char>(bytes[length]);
    unsigned char low = i == 0 ? lead->first_low : 0x80;
    unsigned char high = i == 0 ? lead->first_high : 0xBF;
    if (byte < low || byte > high) return {length, false};
  }
  return {length, true};
}

std::uint32_t code_point(std::string_view character) {
  auto first = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return first;
  std::uint32_t value = first & (0x7F >> character.size());
  for (std::size_t i = 1; i < character.size(); ++i) value = (value << 6) | (static_cast<unsigned char>(character[i]) & 0x3F);
  return value;
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t last_character_start(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    Sequence sequence = next_sequence(bytes);
    if (sequence.valid) {
      text.append(bytes.substr(0, sequence.length));
    } else {
      text.append(replacement_character);
    }
    bytes.remove_prefix(sequence.length);
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    Sequence sequence = next_sequence(bytes);
    if (!sequence.valid) return false;
    bytes.remove_prefix(sequence.length);
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    Sequence first = next_sequence(text);
    if (!first.valid || !is_white_space(code_point(text.substr(0, first.length)))) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t start = last_character_start(text);
    Sequence last = next_sequence(text.substr(start));
    if (!last.valid || start + last.length != text.size() || !is_white_space(code_point(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace hook_chain
