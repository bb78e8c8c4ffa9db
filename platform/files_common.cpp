#include <array>
#include <string>

#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/state_entries.h"

namespace platform {
namespace {

constexpr std::string_view name_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t random_name_length = 10;

// Letters and digits from the system's random source: the name of a home in a shared temp dir
// must not be guessable by another user.
std::pair<std::string, std::error_code> random_name_part() {
  std::array<unsigned char, random_name_length> bytes{};
  if (const std::error_code error = fill_with_random_bytes(bytes)) return {{}, error};
  std::string part;
  // 256 is not a multiple of 62: the small bias left is harmless for unpredictability.
  for (unsigned char byte : bytes) part += name_alphabet[byte % name_alphabet.size()];
  return {part, {}};
}

}  // namespace

std::pair<std::filesystem::path, std::error_code> absolute_path(const std::filesystem::path& path) {
  if (is_absolute_path(path)) return {path, {}};
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return {std::move(absolute), error};
}

std::pair<std::filesystem::path, std::error_code> create_private_temp_directory(const std::filesystem::path& parent,
                                                                                std::string_view prefix) {
  while (true) {
    auto [part, error] = random_name_part();
    if (error) return {{}, error};
    std::filesystem::path candidate = parent / (std::string(prefix) + part);
    error = create_private_directory(candidate);
    if (!error) return {candidate, {}};
    if (!is_name_taken(error)) return {{}, error};
  }
}

}  // namespace platform
