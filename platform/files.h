// Files by path where the path's own encoding (UTF-16 on Windows) must reach the OS intact, and
// private files and directories for data that other users of a shared temp dir must not see or steer.
// Every file opened here stays out of child processes (close-on-exec; on Windows not inheritable).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

// Creates or truncates `path` for binary writing; the error when it cannot be opened.
std::pair<std::FILE*, std::error_code> create_binary_file(const std::filesystem::path& path);

// The whole content of the file at `path`.
std::pair<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Creates the directory `path` readable by its owner only (POSIX: mode 0700; Windows: a protected
// owner-only access list that new entries inherit). Fails, creating nothing, when anything
// (a link included) is already there.
std::error_code create_private_directory(const std::filesystem::path& path);

// Creates a new private directory (as above) inside `parent`, named `prefix` plus ten letters and
// digits drawn from the OS's random source, drawing again when the name is taken. Returns its path.
std::pair<std::filesystem::path, std::error_code> create_private_temp_directory(const std::filesystem::path& parent,
                                                                                std::string_view prefix);

// Writes `bytes` to `path`, creating it owner-only (POSIX: 0600) or truncating the regular file
// there. Never follows a link at `path`: a link there is an error and is left as it is. The file
// is never inherited by child processes.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Lets the owner remove what is in the entry at `path` (POSIX: a directory gets owner read, write
// and search; Windows: the read-only attribute is cleared). A link is changed itself, never followed.
std::error_code make_removable(const std::filesystem::path& path);

// The directory temporary files go in, and where it came from (the variable that named it, or the
// system's default). An empty variable counts as unset, as it does for mktemp and most tools.
struct TempDirectory {
  std::filesystem::path path;
  std::string source;
};
std::pair<TempDirectory, std::error_code> temp_directory();

// `path` made absolute against the working directory, or `path` itself when it already names the
// same place from everywhere (is_absolute_path). On Windows the standard library takes an
// extended-length path ("\\?\C:\tmp") for a root-relative one and resolves it against the
// current drive ("C:\?\C:\tmp"), a name no call accepts.
std::pair<std::filesystem::path, std::error_code> absolute_path(const std::filesystem::path& path);

}  // namespace platform
