// Text helpers of the suite: strict UTF-8 checking, Unicode white-space trimming, path texts.
// (Lossy decoding of tool output is the runner's to_valid_utf8, shared with the reports.)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode White_Space code points from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// A path as UTF-8 text.
std::string path_text(const std::filesystem::path& path);

// A UTF-8 text as a path.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace hook_chain
