// Helpers shared by the fuzz targets: splitting the input bytes and failing loudly on a broken property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Ends the run with a crash the fuzzer records, naming the property that failed.
[[noreturn]] inline void property_failed(const char* property, std::string_view input) {
  std::fprintf(stderr, "property failed: %s (input %zu bytes)\n", property, input.size());
  std::abort();
}

inline void require(bool holds, const char* property, std::string_view input) {
  if (!holds) property_failed(property, input);
}

// The input split at NUL bytes into at most `limit` pieces (the last one keeps any further NULs).
inline std::vector<std::string> split_at_nul(std::string_view bytes, std::size_t limit) {
  std::vector<std::string> pieces;
  while (pieces.size() + 1 < limit) {
    const std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) break;
    pieces.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  pieces.emplace_back(bytes);
  return pieces;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
