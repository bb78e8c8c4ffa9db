// UTF-8 checks and quoting for text that crosses the tool's boundary.
// The tool keeps its own copy rather than the runner's: it is a separate program and links no test code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel {

// One character of UTF-8 text: its length in bytes, 1 for a byte that starts no well-formed
// sequence (not `valid`). `incomplete`: the text ends inside a sequence that was well-formed so
// far, so a longer text could still make it one character.
struct CharSpan {
  std::size_t bytes;
  bool valid;
  bool incomplete;
};

// The character that starts at byte `at` (< text.size()).
CharSpan char_at(std::string_view text, std::size_t at);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The UTF-16 units of UTF-8 text: two for a character above U+FFFF, one for any other character
// and for each byte that starts no well-formed sequence (it decodes to U+FFFD).
std::size_t utf16_units(std::string_view text);

// `text` as a JSON string literal, for diagnostics: control characters escaped, invalid UTF-8
// replaced, and text past 200 bytes cut at a character, followed by "... (<size> bytes)".
std::string json_quoted(std::string_view text);

}  // namespace zel
