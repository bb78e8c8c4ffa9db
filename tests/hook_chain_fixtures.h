// Fixtures of the suite: the sandbox home each case runs the tool against, the registered agent
// in it, and the plain file operations the cases use. A failed step raises runner::TestFailure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace platform {
class TerminationCleanup;
}

namespace hook_chain {

// The fixed texts that setup_home writes besides the settings file.
inline constexpr std::string_view live_agent_ids_text = R"({"ids":[],"last_used":""})";
inline constexpr std::string_view last_seen_version_text = R"({"version":"1.10.16"})";

// Owns one temporary home directory; releasing it removes the whole tree, and so does ending the
// process by SIGINT, SIGTERM, SIGHUP or SIGQUIT. What the case left read-only is made writable and removal
// is tried again; a home that still cannot be removed is named in the case's failure report when
// the case fails, or in a warning on standard error when it passes.
class SandboxHome {
 public:
  // Takes over the home at `path` and the cleanup that removes it if the process is ended.
  SandboxHome(std::filesystem::path path, std::unique_ptr<platform::TerminationCleanup> cleanup);
  SandboxHome(SandboxHome&& other) noexcept;
  SandboxHome& operator=(SandboxHome&& other) noexcept;
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;
  ~SandboxHome();

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;  // empty once moved from
  std::unique_ptr<platform::TerminationCleanup> cleanup_;
  int unwinding_at_start_ = 0;  // exceptions in flight when the home was made
};

// The host's settings text naming the tool at `zel_bin` (backslashes turned into slashes).
std::string settings_text(std::string_view zel_bin);

// Creates a fresh sandbox home under the system temp dir, seeded with the host's and the tool's files.
// The home is private (owner-only, whatever the umask) under a name another user cannot guess,
// and so is everything the fixtures below create in it.
SandboxHome setup_home(std::string_view zel_bin, std::source_location where = std::source_location::current());

// The agent's perch under `home`: .qim/zelery/<agent_id>.
std::filesystem::path perch_path(const std::filesystem::path& home, std::string_view agent_id);

// Creates the agent's perch with an empty inbox, its info record and its ready marker; returns the perch.
// Missing directories are created owner-only; an existing one must be a directory, not a link.
std::filesystem::path register_agent(const std::filesystem::path& home, std::string_view agent_id,
                                     std::string_view session_id,
                                     std::source_location where = std::source_location::current());

// The compact info record register_agent writes for this process.
std::string info_record_text(std::string_view agent_id, std::string_view session_id);

// Writes `bytes` to `file`, replacing it; a new file is owner-only. A link at `file` fails the step.
void write_file(const std::filesystem::path& file, std::string_view bytes,
                std::source_location where = std::source_location::current());

// Whether `path` names an existing file system entry (a link counts as itself). An entry that
// cannot be examined fails the step, naming it: it is never taken for an absent one.
bool path_exists(const std::filesystem::path& path, std::source_location where = std::source_location::current());

// Reads a whole file that must hold UTF-8 text.
std::string read_text_file(const std::filesystem::path& file,
                           std::source_location where = std::source_location::current());

// Nanoseconds since the Unix epoch on the system clock.
std::uint64_t nanoseconds_since_epoch(std::source_location where = std::source_location::current());

// Number of entries of `inbox` whose name has the extension "msg".
std::size_t count_inbox_messages(const std::filesystem::path& inbox,
                                 std::source_location where = std::source_location::current());

}  // namespace hook_chain
