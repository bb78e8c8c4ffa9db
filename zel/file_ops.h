// The tool's few file and standard-stream operations, over the platform's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/directories.h"

namespace zel {

struct InputBytes {
  std::string bytes;       // at most `keep_limit` bytes
  bool truncated = false;  // more bytes followed and were discarded
};

// Reads standard input to its end, keeping at most `keep_limit` bytes; throws ToolError on a read error.
InputBytes read_standard_input(std::size_t keep_limit);

// Writes all bytes to standard output and flushes; false when either step fails.
bool write_standard_output(std::string_view bytes);

// Writes a diagnostic line ("zel: " + text) to standard error.
void report(std::string_view text);

// A path from UTF-8 text, and back.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);
// The last component of `path` as UTF-8; nullopt when it is not valid Unicode (possible on Windows).
std::optional<std::string> utf8_file_name(const std::filesystem::path& path);

// Links inside the state directory are never followed: a symbolic link on POSIX, any reparse
// point on Windows. The functions below act on the entry itself; a link is reported, not used.

// True when something is at `entry` (a link counts as itself), and also when it cannot be
// inspected (reported on stderr): an entry the tool cannot see is never taken for an absent one.
bool entry_exists(const std::filesystem::path& entry);

// True when `entry` is a link.
bool is_link(const std::filesystem::path& entry);

// True when `entry` is a directory and not a link.
bool is_real_directory(const std::filesystem::path& entry);

// The diagnostic for a link found where the tool keeps its state.
std::string link_refusal(const std::filesystem::path& entry);

// Throws ToolError (exit 1) when `entry` is a link; for callers that open an entry through a
// library that would follow it.
void refuse_link(const std::filesystem::path& entry);

struct FileRead {
  std::optional<std::string> bytes;  // absent when the file is missing, a link, not regular, unreadable or too large
  std::string error;                 // why it is absent; empty when the file does not exist
  bool too_large = false;            // absent because it holds more than the limit
};

// Reads a whole regular file of at most `limit` bytes, never through a link.
FileRead read_file(const std::filesystem::path& file, std::size_t limit);

// read_file for the entry `name` of a held directory.
FileRead read_file_in(const platform::HeldDirectory& directory, const std::filesystem::path& name, std::size_t limit);

// The first `count` bytes of a regular file (fewer when it is shorter), never through a link;
// nullopt when it is missing, a link, not regular or unreadable.
std::optional<std::string> read_file_start(const std::filesystem::path& file, std::size_t count);

// Whether a replaced file must survive a crash: a cache that is rebuilt when lost skips the disk flush.
enum class Durability { on_disk, may_be_lost };

// Writes `bytes` to a new file under a unique name beside `file` ("." + file name + random +
// ".tmp"), puts them on the disk (unless they may be lost) and renames it to `file`, so readers see
// the old or the new content, never a partial one. A `file` that is a link is not replaced; throws
// ToolError on failure.
void write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                           Durability durability = Durability::on_disk);

// Creates `file` if missing, leaving an existing entry as it is; throws ToolError when it cannot,
// or when `file` is a link.
void create_marker_file(const std::filesystem::path& file);

// A coarse file system keeps modification times in whole seconds (two on some), so a change made
// within the same tick as an earlier look at the entry leaves its time as it was.
inline constexpr auto coarsest_clock_tick = std::chrono::seconds(2);

// True unless `entry` was last modified more than a coarse clock tick before now (also true when
// its time cannot be read): what was seen of it may still change without its time moving.
bool modified_within_a_tick(const std::filesystem::path& entry);

// Creates an empty `file` readable by its owner only when nothing is there; anything already there,
// or a failure, is left for the caller's own open to meet and report.
void create_private_file_if_missing(const std::filesystem::path& file);

// Creates `directory` readable by its owner only (an owner-only access list on Windows) unless a
// real directory is already there, whoever made it; throws ToolError naming `what` when it cannot.
void create_private_directory_if_missing(const std::filesystem::path& directory, std::string_view what = "");

// Removes `file` if it exists; throws ToolError when it exists and cannot be removed. A link is
// reported on standard error and left in place.
void remove_file_if_present(const std::filesystem::path& file);

// What a killed run leaves behind: the tool's own temporary files (".<name>.<random>.tmp") and
// unfinished registrations (".<id>.<n>.registering"). Each is written and renamed into place by
// its run within milliseconds, so one untouched for a minute has no live run left that owns it.
inline constexpr auto leftover_age = std::chrono::minutes(1);

// True when `entry` (named `name`) is such a leftover, last changed more than leftover_age ago.
bool is_abandoned_leftover(const std::filesystem::path& entry, std::string_view name);

// Removes the abandoned leftovers directly in `directory`, reporting any that cannot be removed.
void remove_abandoned_leftovers(const std::filesystem::path& directory);

// Removes one abandoned leftover (a directory with its contents), reporting a failure.
void remove_abandoned_leftover(const std::filesystem::path& entry);

// remove_file_if_present for a file whose removal may fail without failing the run: a failure is
// reported on standard error with its `consequence`.
void remove_file_reporting(const std::filesystem::path& file, const char* consequence);

}  // namespace zel
