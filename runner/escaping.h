// Text rules for the machine-readable reports: UTF-8 repair, JSON string escaping, XML text.
#pragma once

#include <string>
#include <string_view>

namespace runner {

// UTF-8 repair: each maximal invalid subpart of `bytes` becomes one U+FFFD; valid text is unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Which controls get a short escape: the JSON reports use all of JSON's (\b \t \n \f \r), quoted
// texts in failure notes only \t \n \r.
enum class EscapeStyle { Json, Quoted };

// String escaping, byte by byte: quote, backslash, the style's short escapes, \u00xx for other
// controls and DEL; everything else, invalid UTF-8 included, passes unchanged.
std::string escape_string(std::string_view text, EscapeStyle style);

// escape_string in the JSON style.
std::string json_escape(std::string_view text);

// XML 1.0 character rule: valid UTF-8 whose forbidden characters (controls but tab/LF/CR, U+FFFE, U+FFFF) are U+FFFD.
std::string xml_safe_text(std::string_view bytes);

// XML attribute rule: xml_safe_text, then & < > " and tab/LF/CR as references, so a value stays on one line.
std::string xml_attribute_escape(std::string_view bytes);

// CDATA rule: split "]]>" and "<?", line feeds as &#xA; between sections, empty sections dropped, enclosed.
// Expects text that already passed xml_safe_text.
std::string cdata_wrap(std::string_view text);

}  // namespace runner
