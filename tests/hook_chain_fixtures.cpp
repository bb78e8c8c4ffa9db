#include "tests/hook_chain_fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/state_entries.h"
#include "platform/termination.h"
#include "runner/suite.h"
#include "tests/hook_chain_text.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

// Fails the step, naming what it did and the entry it failed on.
[[noreturn]] void fail_step_on(const fs::path& path, std::string_view what, const std::error_code& error,
                               std::source_location where) {
  runner::fail_unexpected_error("cannot " + std::string(what) + " " + path_text(path) + ": " +
                                    platform::describe(error),
                                where);
}

// Creates `directory` and its missing parents inside the sandbox `home` (which must exist), each
// private. An entry that is already there must be a real directory: a link is refused, never
// followed.
void create_directories(const fs::path& home, const fs::path& directory, std::source_location where) {
  const platform::EntryStatus status = platform::entry_status(directory);
  if (status.error) fail_step_on(directory, "inspect", status.error, where);
  if (status.kind == platform::EntryKind::directory) return;
  constexpr std::string_view step = "create the directory";
  if (status.kind == platform::EntryKind::link) {
    fail_step_on(directory, step, std::make_error_code(std::errc::too_many_symbolic_link_levels), where);
  }
  if (status.kind != platform::EntryKind::missing) {
    fail_step_on(directory, step, std::make_error_code(std::errc::not_a_directory), where);
  }
  // The home itself is never made here: one removed as the process is ended stays removed.
  if (directory == home) fail_step_on(directory, step, std::make_error_code(std::errc::no_such_file_or_directory), where);
  create_directories(home, directory.parent_path(), where);
  if (const std::error_code error = platform::create_private_directory(directory)) {
    fail_step_on(directory, step, error, where);
  }
}

// Gives the owner the rights to remove everything below `directory`, without following links.
void make_tree_removable(const fs::path& directory) noexcept {
  if (platform::make_removable(directory)) return;
  const auto [entries, error] = platform::list_directory(directory);
  if (error) return;
  for (const auto& entry : entries) {
    if (platform::entry_status(entry).kind == platform::EntryKind::directory) {
      make_tree_removable(entry);
    } else {
      platform::make_removable(entry);
    }
  }
}

// Removes a home; what the case left read-only is made writable and removal is tried once more.
platform::TreeRemoval remove_home_tree(const fs::path& home) noexcept {
  try {
    platform::TreeRemoval removal = platform::remove_tree(home);
    if (!removal.error) return removal;
    make_tree_removable(home);
    return platform::remove_tree(home);
  } catch (...) {
    return {std::make_error_code(std::errc::not_enough_memory), home};
  }
}

// The removal of a home as the process is ended: the case's own thread may be removing it at the
// same moment, so a walk that fails is started again while the home is still there.
void remove_home_on_termination(const fs::path& home) noexcept {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!remove_home_tree(home).error) return;
    if (platform::entry_status(home).kind == platform::EntryKind::missing) return;
  }
}

// Says that a home is left behind: in the failing case's own report, or else on the process's
// standard error, which no capture takes.
void report_home_left(const fs::path& home, const platform::TreeRemoval& removal, bool case_failing) noexcept {
  try {
    const std::string what =
        "the sandbox home \"" + path_text(home) + "\" could not be removed: cannot remove \"" +
        path_text(removal.failed) + "\": " + platform::describe(removal.error);
    if (case_failing) {
      std::cerr << what << '\n';
    } else {
      const std::string line = "warning: " + what + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  } catch (...) {  // nothing more can be said
  }
}

SandboxHome create_unique_directory(std::source_location where) {
  auto [temp, error] = platform::temp_directory();
  auto fail_in_temp = [&](const std::error_code& cause) {
    runner::fail_unexpected_error("cannot make a sandbox home in the temporary directory \"" + path_text(temp.path) +
                                      "\" (from " + temp.source + "): " + platform::describe(cause),
                                  where);
  };
  if (error) fail_in_temp(error);
  const auto absolute = platform::absolute_path(temp.path);
  if (absolute.second) fail_in_temp(absolute.second);
  const fs::path& parent = absolute.first;
  // Made in one step with the registration of its removal, so that a signal arriving at any moment
  // either finds the home registered or keeps it from being made.
  auto home = std::make_shared<fs::path>();
  std::error_code create_error;
  auto cleanup = std::make_unique<platform::TerminationCleanup>(
      platform::CleanupStage::RemoveFiles,
      [home] {
        if (!home->empty()) remove_home_on_termination(*home);
      },
      [&] {
        auto [made, made_error] = platform::create_private_temp_directory(parent, "hook-chain-");
        create_error = made_error;
        if (!made_error) *home = std::move(made);
      });
  if (create_error) fail_in_temp(create_error);
  return SandboxHome(*home, std::move(cleanup));
}

std::string compact(const nlohmann::ordered_json& value, std::source_location where) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    runner::fail_unexpected_error(error.what(), where);
  }
}

}  // namespace

SandboxHome::SandboxHome(fs::path path, std::unique_ptr<platform::TerminationCleanup> cleanup)
    : path_(std::move(path)), cleanup_(std::move(cleanup)), unwinding_at_start_(std::uncaught_exceptions()) {}

SandboxHome::SandboxHome(SandboxHome&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      cleanup_(std::move(other.cleanup_)),
      unwinding_at_start_(other.unwinding_at_start_) {}

SandboxHome& SandboxHome::operator=(SandboxHome&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    cleanup_ = std::move(other.cleanup_);
    unwinding_at_start_ = other.unwinding_at_start_;
  }
  return *this;
}

SandboxHome::~SandboxHome() { remove(); }

void SandboxHome::remove() noexcept {
  if (path_.empty()) return;
  const platform::TreeRemoval removal = remove_home_tree(path_);
  if (removal.error) report_home_left(path_, removal, std::uncaught_exceptions() > unwinding_at_start_);
  cleanup_.reset();
  path_.clear();
}

std::string settings_text(std::string_view zel_bin) {
  std::string tool(zel_bin);
  std::replace(tool.begin(), tool.end(), '\\', '/');
  // Hand-written: the tool path goes in verbatim, unescaped, exactly as the host writes it.
  return R"({"env":{"ZEL":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})";
}

SandboxHome setup_home(std::string_view zel_bin, std::source_location where) {
  SandboxHome home = create_unique_directory(where);
  const fs::path claude = home.path() / ".claude";
  create_directories(home.path(), claude, where);
  write_file(claude / "settings.json", settings_text(zel_bin), where);
  write_file(claude / "LIVE_AGENT_IDS.json", live_agent_ids_text, where);
  const fs::path qim = home.path() / ".qim";
  create_directories(home.path(), qim, where);
  write_file(qim / "last-seen-version.json", last_seen_version_text, where);
  return home;
}

fs::path perch_path(const fs::path& home, std::string_view agent_id) {
  return home / ".qim" / "zelery" / path_from_text(agent_id);
}

std::string info_record_text(std::string_view agent_id, std::string_view session_id) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["zel_id"] = std::string(agent_id);
  record["started"] = "12:00:00 PDT";
  record["mode"] = "listen";
  record["pid"] = platform::current_process_id();
  record["session_id"] = std::string(session_id);
  record["state"] = "listener";
  return compact(record, std::source_location::current());
}

fs::path register_agent(const fs::path& home, std::string_view agent_id, std::string_view session_id,
                        std::source_location where) {
  const fs::path perch = perch_path(home, agent_id);
  create_directories(home, perch / "inbox", where);
  write_file(perch / "info.json", info_record_text(agent_id, session_id), where);
  // Written last: the tool takes `ready` to mean the record above is complete.
  write_file(perch / "ready", "", where);
  return perch;
}

void write_file(const fs::path& file, std::string_view bytes, std::source_location where) {
  if (const std::error_code error = platform::write_private_file(file, bytes)) {
    fail_step_on(file, "write the file", error, where);
  }
}

bool path_exists(const fs::path& path, std::source_location where) {
  const platform::EntryStatus status = platform::entry_status(path);
  if (status.error) fail_step_on(path, "inspect", status.error, where);
  return status.kind != platform::EntryKind::missing;
}

std::string read_text_file(const fs::path& file, std::source_location where) {
  auto [bytes, error] = platform::read_whole_file(file);
  if (error) fail_step_on(file, "read", error, where);
  if (!is_valid_utf8(bytes)) {
    runner::fail_unexpected_error("stream did not contain valid UTF-8: " + path_text(file), where);
  }
  return bytes;
}

std::uint64_t nanoseconds_since_epoch(std::source_location where) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanoseconds < 0) runner::fail_unexpected_error("the system clock is set before the Unix epoch", where);
  return static_cast<std::uint64_t>(nanoseconds);
}

std::size_t count_inbox_messages(const fs::path& inbox, std::source_location where) {
  const auto [entries, error] = platform::list_directory(inbox);
  if (error) fail_step_on(inbox, "list", error, where);
  // path::extension() treats a leading dot as part of the stem, so ".msg" has no extension.
  return std::count_if(entries.begin(), entries.end(),
                       [](const fs::path& entry) { return entry.extension() == ".msg"; });
}

}  // namespace hook_chain
