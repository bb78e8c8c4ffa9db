// Hand-written rather than taken from a JSON or XML library: the reports fix these bytes exactly
// (\u007f for DEL, "/" unescaped, CDATA split in a fixed order), which no library writes.
#include "runner/escaping.h"

#include <array>

namespace runner {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The allowed range of the second byte of a sequence, and how many continuation bytes it needs.
struct LeadByte {
  std::size_t continuation_count = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
};

// Well-formed lead bytes per Unicode's table of UTF-8 byte sequences; count 0 for a byte that starts none.
LeadByte classify_lead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};  // excludes surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  return {};
}

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Length of the valid sequence at `pos`, or 0 with `bad_length` set to the maximal invalid subpart.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t pos, std::size_t& bad_length) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return 1;
  const LeadByte rule = classify_lead(lead);
  bad_length = 1;
  if (rule.continuation_count == 0) return 0;
  for (std::size_t i = 1; i <= rule.continuation_count; ++i) {
    if (pos + i >= bytes.size()) return 0;
    const auto byte = static_cast<unsigned char>(bytes[pos + i]);
    const bool fits = i == 1 ? (byte >= rule.second_min && byte <= rule.second_max) : is_continuation(byte);
    if (!fits) return 0;
    bad_length = i + 1;
  }
  return rule.continuation_count + 1;
}

bool is_xml_forbidden_control(unsigned char byte) {
  return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
    result.append(text, start, found - start);
    result.append(to);
    start = found + from.size();
  }
  result.append(text, start);
  text = std::move(result);
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string result;
  result.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad_length = 0;
    const std::size_t length = valid_sequence_length(bytes, pos, bad_length);
    if (length > 0) {
      result.append(bytes.substr(pos, length));
      pos += length;
    } else {
      result.append(replacement_character);
      pos += bad_length;
    }
  }
  return result;
}

std::string escape_string(std::string_view text, EscapeStyle style) {
  static constexpr std::array<char, 16> hex_digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const bool json = style == EscapeStyle::Json;
  std::string result;
  result.reserve(text.size() + 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': result += "\\\""; continue;
      case '\\': result += "\\\\"; continue;
      case '\t': result += "\\t"; continue;
      case '\n': result += "\\n"; continue;
      case '\r': result += "\\r"; continue;
      case '\b':
        if (json) { result += "\\b"; continue; }
        break;
      case '\f':
        if (json) { result += "\\f"; continue; }
        break;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      result += "\\u00";
      result += hex_digits[byte >> 4];
      result += hex_digits[byte & 0x0F];
    } else {
      result += c;
    }
  }
  return result;
}

std::string json_escape(std::string_view text) { return escape_string(text, EscapeStyle::Json); }

std::string xml_safe_text(std::string_view bytes) {
  std::string text = to_valid_utf8(bytes);
  std::string result;
  result.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // U+FFFE and U+FFFF are EF BF BE / EF BF BF; both are valid UTF-8 but not XML characters.
    const bool is_nonchar = byte == 0xEF && pos + 2 < text.size() && text[pos + 1] == '\xBF' &&
                            (text[pos + 2] == '\xBE' || text[pos + 2] == '\xBF');
    if (is_nonchar) {
      result.append(replacement_character);
      pos += 2;
    } else if (is_xml_forbidden_control(byte)) {
      result.append(replacement_character);
    } else {
      result += text[pos];
    }
  }
  return result;
}

std::string xml_attribute_escape(std::string_view bytes) {
  const std::string text = xml_safe_text(bytes);
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': result += "&amp;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      case '"': result += "&quot;"; break;
      // References, because a parser turns a raw tab, LF or CR inside an attribute into a space.
      case '\n': result += "&#xA;"; break;
      case '\r': result += "&#xD;"; break;
      case '\t': result += "&#x9;"; break;
      default: result += c;
    }
  }
  return result;
}

std::string cdata_wrap(std::string_view text) {
  // Steps 3 and 4 line by line, so that only the empty sections left between two line feeds go: a
  // search for "<![CDATA[]]>" over the whole text would also eat output that itself ends a line with
  // "<![CDATA[". Neither "]]>" nor "<?" spans a line feed, so splitting first changes nothing else.
  std::string result;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string line(text.substr(start, last ? std::string_view::npos : end - start));
    replace_all(line, "]]>", "]]]]><![CDATA[>");
    replace_all(line, "<?", "<]]><![CDATA[?");
    if (!first) result += "&#xA;";
    // A leading or trailing empty section stays.
    if (first || last || !line.empty()) result += "<![CDATA[" + line + "]]>";
    if (last) return result;
    start = end + 1;
  }
}

}  // namespace runner
