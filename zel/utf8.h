// UTF-8 checks and quoting for text that crosses the tool's boundary.
// The tool keeps its own copy rather than the runner's: it is a separate program and links no test code.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` as a JSON string literal, for diagnostics: control characters escaped, invalid UTF-8 replaced.
std::string json_quoted(std::string_view text);

}  // namespace zel
