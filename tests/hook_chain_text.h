// Text helpers of the suite: UTF-8 decoding of tool output and Unicode white-space trimming.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode White_Space code points from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// A path as UTF-8 text.
std::string path_text(const std::filesystem::path& path);

// A UTF-8 text as a path.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace hook_chain
