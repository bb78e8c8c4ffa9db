/*
 * Checks, trims and converts UTF-8 text, and shortens tool output for failure messages. Trimming
 * decodes one character at a time from either end and relies on valid input, while the excerpt
 * works on raw bytes and repairs them last.
 */
#include "tests/hook_chain_text.h"

#include <algorithm>
#include <cstdint>

#include "runner/suite.h"

namespace hook_chain {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Length of the character that starts with `lead`, for valid UTF-8.
std::size_t character_length(char lead) {
  auto byte = static_cast<unsigned char>(lead);
  if (byte < 0x80) return 1;
  if (byte < 0xE0) return 2;
  if (byte < 0xF0) return 3;
  return 4;
}

// Decodes one non-empty character. For é (C3 A9) the mask is 0x7F >> 2 = 0x1F, which leaves 3 from
// the first byte; (3 << 6) | 0x29 then gives 0xE9.
std::uint32_t code_point(std::string_view character) {
  auto first = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return first;
  std::uint32_t value = first & (0x7F >> character.size());
  for (std::size_t i = 1; i < character.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(character[i]) & 0x3F);
  }
  return value;
}

// The Unicode White_Space property; U+200B, U+FEFF and U+180E are deliberately not in it.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Decoding replaces only ill-formed sequences, so text that comes back unchanged was valid.
bool is_valid_utf8(std::string_view bytes) { return runner::to_valid_utf8(bytes) == bytes; }

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    // The minimum keeps a character cut off at the end of the text from reaching past it.
    std::size_t length = std::min(character_length(text.front()), text.size());
    if (!is_white_space(code_point(text.substr(0, length)))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes to the lead byte, so a character is removed whole or not
    // at all.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    if (!is_white_space(code_point(text.substr(start)))) break;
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

std::string output_excerpt(std::string_view kept, const platform::StreamExcess& excess) {
  const std::uint64_t total = kept.size() + excess.dropped + excess.tail.size();
  if (total <= 2 * excerpt_side_bytes) return runner::to_valid_utf8(std::string(kept) + excess.tail);
  const std::string_view head = kept.substr(0, excerpt_side_bytes);
  std::string tail;
  if (excess.tail.size() >= excerpt_side_bytes) {
    tail = excess.tail.substr(excess.tail.size() - excerpt_side_bytes);
  } else {
    // The stream's tail is too short, so the end of `kept` fills it up. With 5000 bytes kept, a
    // tail of 48 and none dropped, 2000 bytes come from `kept` and 5048 - 4096 = 952 are left out.
    const std::size_t from_kept = std::min(kept.size(), excerpt_side_bytes - excess.tail.size());
    tail = std::string(kept.substr(kept.size() - from_kept)) + excess.tail;
  }
  // Counted before decoding, because replacing invalid bytes changes the lengths.
  const std::uint64_t left_out = total - head.size() - tail.size();
  return runner::to_valid_utf8(head) + "[... " + std::to_string(left_out) + " bytes left out ...]" +
         runner::to_valid_utf8(tail);
}

}  // namespace hook_chain
