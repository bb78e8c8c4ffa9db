// The fault switch of zel_faulty: ZEL_FAULT names one fault or several, separated by commas. Only
// zel/faults/ reads it; it decides there what each fault point of the tool does.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace zel {

// The size of each stream's flood ("<subcommand>-floods-output"): far beyond any pipe buffer.
inline constexpr std::size_t fault_flood_bytes = 4 * 1024 * 1024;

// How long "<subcommand>-hangs" keeps the subcommand from ending: far beyond any case.
inline constexpr std::chrono::seconds fault_hang_time{30};

// True when ZEL_FAULT names `fault`.
bool fault_is(std::string_view fault);

// True when ZEL_FAULT names "<subcommand>-<fault>".
bool fault_is(std::string_view subcommand, std::string_view fault);

}  // namespace zel
