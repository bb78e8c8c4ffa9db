// Entries of a directory tree seen as themselves, never through a link: what an entry is, opening
// and creating files without following a final link, and paths taken from the environment as the
// operating system hands them over.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace platform {

// A link is a symbolic link on POSIX and any reparse point (symbolic link, junction, mount
// point) on Windows.
enum class EntryKind { missing, regular, directory, link, other };

struct EntryStatus {
  EntryKind kind = EntryKind::missing;
  std::int64_t modified = 0;  // modification time in the platform's own units; compare, never interpret
  std::error_code error;      // set when the entry could not be inspected (kind is then `other`)
  std::uint64_t size = 0;     // in bytes, for a regular file
};

// What `path` itself is, without following it when it is a link.
EntryStatus entry_status(const std::filesystem::path& path);

// True unless `modified`, a time entry_status gave, lies more than `span` before the current time:
// what was seen of the entry may still change without its time moving. Spares a second look at an
// entry already inspected.
bool modified_within(std::int64_t modified, std::chrono::seconds span);

// Sets the modification time of the regular file `path` (not a link) to a value entry_status gave.
std::error_code set_modified(const std::filesystem::path& path, std::int64_t modified);

// Opens an existing regular file for binary reading. Never follows a final link (error
// too_many_symbolic_link_levels) and never blocks on a pipe or device (error not_supported).
std::pair<std::FILE*, std::error_code> open_regular_for_reading(const std::filesystem::path& path);

struct RegularFileRead {
  std::string bytes;
  std::error_code error;     // from opening, as open_regular_for_reading gives it
  bool read_failed = false;  // opened, but a read failed
};

// Reads the regular file `path`, opened as open_regular_for_reading opens it, up to `most` bytes; a
// short read is its end. No stream is set up: a hook run reads a few small files, and a stream
// costs system calls of its own for each of them.
RegularFileRead read_regular_file(const std::filesystem::path& path, std::size_t most);

enum class Creation { create_new, open_or_create };

// Opens a regular file for binary writing at its end, creating it as `creation` says (POSIX: mode
// 0600, readable by its owner only; Windows: the directory's inherited access list). Never
// follows a final link (error too_many_symbolic_link_levels); an existing entry that is not a
// regular file gives not_supported.
std::pair<std::FILE*, std::error_code> open_regular_for_writing(const std::filesystem::path& path,
                                                                Creation creation);

// Flushes the stream and asks the operating system to put the file's bytes on the disk.
std::error_code flush_to_disk(std::FILE* stream);

// The variable's value as a path, exactly as the operating system stores it (bytes on POSIX,
// UTF-16 on Windows); nullopt when unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

// `directory` with every link in it resolved, when it exists; else unchanged.
std::filesystem::path resolved_directory(const std::filesystem::path& directory);

// True when `path` names the same place from every working directory: on Windows a drive with
// its root (`C:\`, `C:/`) or a path starting with two separators (`\\?\`, `\\.\`, a share),
// which the standard library does not always count as absolute.
bool is_absolute_path(const std::filesystem::path& path);

// True on Windows, whose file names have rules of their own (reserved device names, no trailing
// dot or space, more forbidden characters); false on POSIX, where a name is any bytes but '/' and NUL.
#ifdef _WIN32
inline constexpr bool file_names_follow_windows_rules = true;
#else
inline constexpr bool file_names_follow_windows_rules = false;
#endif

// The permission bits of `directory` in octal when it lets users other than its owner in (POSIX);
// nullopt when it does not, cannot be inspected, or the platform has no such bits (Windows: access
// lists, inherited by what is created inside, stand in for them).
std::optional<std::string> permissions_open_to_others(const std::filesystem::path& directory);

}  // namespace platform
