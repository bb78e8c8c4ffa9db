// What each platform's files file gives the shared code in files_common.cpp.
#pragma once

#include <span>
#include <system_error>

namespace platform {

// Fills `bytes` from the system's random source (never a seeded generator).
std::error_code fill_with_random_bytes(std::span<unsigned char> bytes);

// True when creating an entry failed because the name is already taken.
bool is_name_taken(const std::error_code& error);

}  // namespace platform
