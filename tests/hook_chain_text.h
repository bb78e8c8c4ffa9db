// Text helpers of the suite: strict UTF-8 checking, Unicode white-space trimming, path texts.
// (Lossy decoding of tool output is the runner's to_valid_utf8, shared with the reports.)
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace hook_chain {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode White_Space code points from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// A path as UTF-8 text.
std::string path_text(const std::filesystem::path& path);

// A UTF-8 text as a path.
std::filesystem::path path_from_text(std::string_view text);

// Bytes a failure text shows from each end of a tool's output.
inline constexpr std::size_t excerpt_side_bytes = 2048;

// A tool's output as a failure text shows it, as valid UTF-8: whole when it is short, else its
// first and last `excerpt_side_bytes` around "[... N bytes left out ...]". `excess` is what the
// stream wrote past the bytes `kept` of it.
std::string output_excerpt(std::string_view kept, const platform::StreamExcess& excess = {});

}  // namespace hook_chain
