// Faults on demand, for proving that the hook-chain suite catches a misbehaving tool. Only the
// zel_faulty build (ZEL_FAULT_INJECTION defined) reads ZEL_FAULT, the name of one fault or several
// separated by commas; in the zel build every hook below is a constant no-op that the compiler drops.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#ifdef ZEL_FAULT_INJECTION
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/console.h"
#endif

namespace zel {

// The size of each stream's flood: far beyond any pipe buffer.
inline constexpr std::size_t fault_flood_bytes = 4 * 1024 * 1024;

#ifdef ZEL_FAULT_INJECTION

// How long "<subcommand>-hangs" keeps the subcommand from ending: far beyond any case.
inline constexpr std::chrono::seconds fault_hang_time{30};

// True when ZEL_FAULT names `fault`.
inline bool fault_is(std::string_view fault) {
  static const std::optional<std::string> chosen = platform::environment_variable("ZEL_FAULT");
  if (!chosen) return false;
  std::string_view rest = *chosen;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == fault) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

inline bool fault_is(std::string_view subcommand, std::string_view fault) {
  return fault_is(std::string(subcommand) + "-" + std::string(fault));
}

// At the start of a subcommand: "<subcommand>-skips-input" ends the process at once, leaving
// standard input unread; "<subcommand>-hangs" sleeps first, a tool that does not come back.
inline void fault_at_start(std::string_view subcommand) {
  if (fault_is(subcommand, "skips-input")) std::_Exit(0);
  if (fault_is(subcommand, "hangs")) std::this_thread::sleep_for(fault_hang_time);
}

// Writes `total` bytes of `fill` to `stream` in chunks.
inline void fault_flood(std::FILE* stream, char fill, std::size_t total) {
  const std::string chunk(64 * 1024, fill);
  for (std::size_t written = 0; written < total; written += chunk.size()) {
    std::fwrite(chunk.data(), 1, chunk.size(), stream);
  }
  std::fflush(stream);
}

// After a subcommand did its work, with its exit status: "<subcommand>-exits-3" reports on stderr
// and gives 3; "<subcommand>-killed" ends the process by a signal; "<subcommand>-floods-output"
// writes line feeds to stdout and 'e' bytes to stderr, several MB each, then gives the status.
inline int fault_at_exit(std::string_view subcommand, int status) {
  if (fault_is(subcommand, "exits-3")) {
    std::fputs("zel: injected failure\n", stderr);
    return 3;
  }
  if (fault_is(subcommand, "killed")) {
#ifdef _WIN32
    std::abort();  // no signal deaths on Windows: the status carries a code anyway
#else
    std::raise(SIGKILL);
#endif
  }
  if (fault_is(subcommand, "floods-output")) {
    fault_flood(stdout, '\n', fault_flood_bytes);
    fault_flood(stderr, 'e', fault_flood_bytes);
  }
  return status;
}

// Stray bytes that hook-check prints when nothing is pending.
inline std::string_view fault_stray_output() {
  if (fault_is("check-prints-text-when-empty")) return " stray text\n";
  if (fault_is("check-prints-line-feed-when-empty")) return "\n";
  if (fault_is("check-prints-invalid-utf8")) return "bad \xC0\x80 and \xF0\x9F\x98 end";
  return {};
}

// What hook-idle wrongly does to the inbox's message files: rename them away from ".msg",
// delete them, or copy each to a second ".msg" file.
inline void fault_touch_inbox(const std::filesystem::path& inbox) {
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(inbox, error)) {
    if (entry.path().extension() == ".msg") files.push_back(entry.path());
  }
  for (const auto& file : files) {
    if (fault_is("idle-renames-message")) std::filesystem::rename(file, file.string() + ".seen", error);
    if (fault_is("idle-deletes-message")) std::filesystem::remove(file, error);
    if (fault_is("idle-copies-message")) {
      std::filesystem::copy_file(file, file.parent_path() / ("copy-" + file.filename().string()), error);
    }
  }
}

#else

constexpr bool fault_is(std::string_view) { return false; }
constexpr void fault_at_start(std::string_view) {}
constexpr int fault_at_exit(std::string_view, int status) { return status; }
constexpr std::string_view fault_stray_output() { return {}; }
inline void fault_touch_inbox(const std::filesystem::path&) {}

#endif

}  // namespace zel
