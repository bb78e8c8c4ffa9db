// UTF-8 <-> UTF-16 conversions for the Windows platform files (Windows speaks UTF-16, we UTF-8).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16; nullopt when the bytes are not valid UTF-8.
std::optional<std::wstring> widen_utf8(std::string_view text);

// UTF-16 to UTF-8; nullopt when the text holds an unpaired surrogate.
std::optional<std::string> narrow_utf16(std::wstring_view text);

// UTF-16 to UTF-8, each unpaired surrogate becoming U+FFFD.
std::string narrow_utf16_lossy(std::wstring_view text);

}  // namespace platform
