/*
 * Walks UTF-8 text one span at a time, with char_at as the single decoder behind both validation
 * and UTF-16 counting. Each span is at least one byte long, so those loops advance even over
 * malformed input. Quoting does its own cut and leaves bad bytes to the JSON library.
 */
#include "zel/utf8.h"

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace zel {

CharSpan char_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  if (lead < 0x80) return CharSpan{1, true, false};
  std::size_t length = 0;
  std::uint8_t low = 0x80;  // allowed range of the first continuation byte
  std::uint8_t high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the invalid case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return CharSpan{1, false, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size()) return CharSpan{1, false, true};
    const auto byte = static_cast<std::uint8_t>(text[at + k]);
    const std::uint8_t min = k == 1 ? low : 0x80;
    const std::uint8_t max = k == 1 ? high : 0xBF;
    // Only the lead byte is given up, so in C3 41 the 41 is still read as a character.
    if (byte < min || byte > max) return CharSpan{1, false, false};
  }
  return CharSpan{length, true, false};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CharSpan span = char_at(text, i);
    if (!span.valid) return false;
    i += span.bytes;
  }
  return true;
}

std::string json_quoted(std::string_view text) {
  using Json = nlohmann::ordered_json;
  // A diagnostic names the text; an id of a megabyte repeated on every hook would bury the log.
  constexpr std::size_t shown_bytes = 200;
  std::string_view shown = text;
  if (text.size() > shown_bytes) {
    std::size_t cut = shown_bytes;
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    shown = text.substr(0, cut);
  }
  // The default error handler would throw on invalid UTF-8; replace keeps a diagnostic from
  // failing on the text it reports.
  std::string quoted = Json(std::string(shown)).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (shown.size() < text.size()) quoted += "... (" + std::to_string(text.size()) + " bytes)";
  return quoted;
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const CharSpan span = char_at(text, at);
    // F0 9F 98 80 counts 2; cut to F0 9F 98 it counts 3, one per stray byte.
    units += span.valid && span.bytes == 4 ? 2 : 1;
    at += span.bytes;
  }
  return units;
}

}  // namespace zel
