#include "zel/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/state_entries.h"
#include "zel/tool_error.h"


namespace zel {

namespace {

std::string random_suffix() {
  std::random_device device;
  std::uniform_int_distribution<unsigned long long> distribution;
  char text[17];
  // Sixteen zero-padded hex digits and the terminator fill the 17 bytes exactly; 255 gives
  // 00000000000000ff.
  std::snprintf(text, sizeof text, "%016llx", distribution(device));
  return text;
}

// Closes the stream on every path out of a scope.
class OpenFile {
 public:
  // Takes over a stream that opened successfully, so callers check the error first: fclose must
  // not be given null. Copying is deleted because two owners would close the stream twice.
  explicit OpenFile(std::FILE* stream) : stream_(stream) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { std::fclose(stream_); }

 private:
  std::FILE* stream_;
};

}  // namespace

InputBytes read_standard_input(std::size_t keep_limit) {
  InputBytes input;
  char buffer[4096];  // a page: a larger frame only costs fresh stack pages
  for (;;) {
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, stdin);
    // This cannot wrap, since at most `room` bytes are appended each time. With a limit of 5000,
    // the first full buffer leaves room for 904; a second full one adds those 904 and sets
    // truncated. Reading then goes on with room 0 until the input ends, so the writer can finish.
    const std::size_t room = keep_limit - input.bytes.size();
    input.bytes.append(buffer, count < room ? count : room);
    if (count > room) input.truncated = true;
    if (count < sizeof buffer) break;
  }
  // A short read ends the loop both at the end of input and on an error; only this check tells
  // them apart.
  if (std::ferror(stdin)) fail(std::string("cannot read standard input: ") + std::strerror(errno));
  return input;
}

bool write_standard_output(std::string_view bytes) {
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  // The flush comes first in the condition so that it runs even after a short write. Output is
  // buffered, so a full disk or closed pipe may show only here.
  return std::fflush(stdout) == 0 && written;
}

void report(std::string_view text) {
  std::string line = "zel: ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // A path built from char8_t text is read as UTF-8 on each platform; plain char text would be
  // taken in the native narrow encoding, which on Windows need not be UTF-8.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool entry_exists(const std::filesystem::path& entry) {
  const auto status = platform::entry_status(entry);
  if (status.error) report("cannot inspect " + utf8_from_path(entry) + ": " + platform::describe(status.error));
  return status.kind != platform::EntryKind::missing;
}

bool is_link(const std::filesystem::path& entry) {
  return platform::entry_status(entry).kind == platform::EntryKind::link;
}

bool is_real_directory(const std::filesystem::path& entry) {
  return platform::entry_status(entry).kind == platform::EntryKind::directory;
}

std::string link_refusal(const std::filesystem::path& entry) {
  return utf8_from_path(entry) + " is a link; links inside the state directory are not followed";
}

void refuse_link(const std::filesystem::path& entry) {
  if (is_link(entry)) fail(link_refusal(entry));
}

std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
  try {
    return utf8_from_path(path.filename());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

namespace {

// The reads here go into buffers of their own, so the stream's buffer would only cost an
// allocation, and a system call to size it.
void read_without_stream_buffer(std::FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

// Why `file` could not be opened (nothing when it does not exist).
FileRead opening_failure(const std::error_code& error, const std::filesystem::path& file) {
  FileRead result;
  if (error == std::errc::no_such_file_or_directory) return result;
  if (error == std::errc::too_many_symbolic_link_levels) {
    result.error = link_refusal(file);
  } else if (error == std::errc::not_supported) {
    result.error = utf8_from_path(file) + " is not a regular file";
  } else {
    result.error = "cannot open " + utf8_from_path(file) + ": " + platform::describe(error);
  }
  return result;
}

FileRead too_large(const std::filesystem::path& file, std::size_t limit) {
  FileRead result;
  result.error = utf8_from_path(file) + " is larger than " + std::to_string(limit) + " bytes";
  result.too_large = true;
  return result;
}

// Reads the file `file` that `opened` holds, or says why it could not be opened.
FileRead read_opened_file(std::pair<std::FILE*, std::error_code> opened, const std::filesystem::path& file,
                          std::size_t limit) {
  FileRead result;
  auto [stream, error] = opened;
  if (error) return opening_failure(error, file);
  const OpenFile open_file(stream);
  read_without_stream_buffer(stream);
  std::string bytes;
  char buffer[4096];  // a page: a larger frame only costs fresh stack pages
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
    bytes.append(buffer, count);
    if (bytes.size() > limit) return too_large(file, limit);
    // A short read is the end or an error (told below): asking again would cost a system call.
    if (count < sizeof buffer) break;
  }
  if (std::ferror(stream)) {
    result.error = "cannot read " + utf8_from_path(file);
    return result;
  }
  result.bytes = std::move(bytes);
  return result;
}

}  // namespace

FileRead read_file(const std::filesystem::path& file, std::size_t limit) {
  FileRead result;
  // One byte past the limit tells a file at the limit from a larger one.
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  auto read = platform::read_regular_file(file, most);
  if (read.error) return opening_failure(read.error, file);
  if (read.read_failed) {
    result.error = "cannot read " + utf8_from_path(file);
    return result;
  }
  if (read.bytes.size() > limit) return too_large(file, limit);
  result.bytes = std::move(read.bytes);
  return result;
}

FileRead read_file_in(const platform::HeldDirectory& directory, const std::filesystem::path& name, std::size_t limit) {
  // The open goes through the held directory; the joined path serves only the messages.
  return read_opened_file(directory.open_regular_for_reading(name), directory.path() / name, limit);
}

std::optional<std::string> read_file_start(const std::filesystem::path& file, std::size_t count) {
  auto read = platform::read_regular_file(file, count);
  if (read.error || read.read_failed) return std::nullopt;
  return std::move(read.bytes);
}

void write_file_atomically(const std::filesystem::path& file, std::string_view bytes, Durability durability) {
  // A rename would replace the link itself with a regular file, so the link is refused before
  // anything is written.
  if (is_link(file)) fail(link_refusal(file) + "; not replaced");
  // A unique dot-prefixed name per writer: concurrent writers never share a half-written file,
  // and readers that take only complete names never see it.
  const auto temporary = file.parent_path() / path_from_utf8("." + utf8_from_path(file.filename()) + "." +
                                                             random_suffix() + ".tmp");
  {
    // create_new makes a name collision an error instead of overwriting another writer's file. The
    // stream closes at the end of this block, before the rename, because buffered bytes must reach
    // the file first and Windows generally refuses to rename an open file.
    auto [stream, error] = platform::open_regular_for_writing(temporary, platform::Creation::create_new);
    if (error) fail("cannot create " + utf8_from_path(temporary) + ": " + platform::describe(error));
    const OpenFile open_file(stream);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    // On the disk before the rename, so a crash never leaves a short file under the final name.
    const auto flushed = durability == Durability::on_disk ? platform::flush_to_disk(stream) : std::error_code();
    if (!written || flushed) {
      platform::remove_entry(temporary);
      fail("cannot write " + utf8_from_path(temporary) +
           (flushed ? ": " + platform::describe(flushed) : std::string()));
    }
  }
  // Both names are in one directory, so the rename need not copy between file systems. If it
  // fails, the temporary is removed and the old file stays under its name.
  if (const auto error = platform::rename_entry(temporary, file)) {
    platform::remove_entry(temporary);
    fail("cannot replace " + utf8_from_path(file) + ": " + platform::describe(error));
  }
}

void create_marker_file(const std::filesystem::path& file) {
  // Opening comes first and the entry is inspected only on failure, so there is no gap between a
  // check and the creation in which another run could interfere.
  auto [stream, error] = platform::open_regular_for_writing(file, platform::Creation::open_or_create);
  if (!error) {
    std::fclose(stream);
    return;
  }
  const auto status = platform::entry_status(file);
  if (status.kind == platform::EntryKind::link) fail(link_refusal(file));
  // A marker only has to exist; an odd entry under its name already marks.
  const bool odd = status.kind == platform::EntryKind::directory || status.kind == platform::EntryKind::other;
  // The kind counts only if the inspection itself succeeded; otherwise the failed open is reported
  // below.
  if (odd && !status.error) return;
  fail("cannot create " + utf8_from_path(file) + ": " + platform::describe(error));
}

bool modified_within_a_tick(const std::filesystem::path& entry) {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(entry, error);
  // An entry changed one second ago gives true, one changed three seconds ago false. A time in the
  // future gives a negative age and so counts as recent.
  return error || std::filesystem::file_time_type::clock::now() - modified <= coarsest_clock_tick;
}

void create_private_file_if_missing(const std::filesystem::path& file) {
  auto [stream, error] = platform::open_regular_for_writing(file, platform::Creation::create_new);
  if (!error) std::fclose(stream);
}

// The mode is set again because a umask could have taken the owner's own rights away.
void create_private_directory_if_missing(const std::filesystem::path& directory, std::string_view what) {
  if (is_real_directory(directory)) return;
  if (is_link(directory)) fail(link_refusal(directory));
  std::error_code error = platform::create_private_directory(directory);
  if (error && is_real_directory(directory)) return;  // another run made it meanwhile
  if (!error) std::filesystem::permissions(directory, std::filesystem::perms::owner_all, error);
  if (error) {
    fail("cannot create " + (what.empty() ? std::string() : std::string(what) + " ") + utf8_from_path(directory) +
         ": " + error.message());
  }
}

void remove_file_if_present(const std::filesystem::path& file) {
  // Most runs find nothing to remove: one look settles that.
  const auto status = platform::entry_status(file);
  if (status.kind == platform::EntryKind::missing) return;
  if (status.kind == platform::EntryKind::link) {
    report(link_refusal(file) + "; left in place");
    return;
  }
  // A read-only file system refuses even to remove what is not there.
  if (const auto error = platform::remove_entry(file);
      error && platform::entry_status(file).kind != platform::EntryKind::missing) {
    fail("cannot remove " + utf8_from_path(file) + ": " + platform::describe(error));
  }
}

// A link does not get the consequence added: remove_file_if_present reports it without throwing.
void remove_file_reporting(const std::filesystem::path& file, const char* consequence) {
  try {
    remove_file_if_present(file);
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; " + consequence);
  }
}

bool is_abandoned_leftover(const std::filesystem::path& entry, std::string_view name) {
  // The name is tested before the file system is asked for a time. Both the leading dot and a
  // suffix are required: ".a.tmp" goes on to the age test, "a.tmp" does not.
  if (!name.starts_with(".") || !(name.ends_with(".tmp") || name.ends_with(".registering"))) return false;
  std::error_code error;
  const auto changed = std::filesystem::last_write_time(entry, error);
  // An entry whose time cannot be read is kept, as it may belong to a live run.
  return !error && std::filesystem::file_time_type::clock::now() - changed > leftover_age;
}

void remove_abandoned_leftover(const std::filesystem::path& entry) {
  // A link is removed itself, never followed; a directory goes with what it holds.
  const bool directory = is_real_directory(entry);
  const std::error_code error = directory ? platform::remove_tree(entry).error : platform::remove_entry(entry);
  if (error) report("cannot remove the abandoned " + utf8_from_path(entry) + ": " + error.message());
}

void remove_abandoned_leftovers(const std::filesystem::path& directory) {
  const auto [entries, error] = platform::list_directory(directory);
  if (error) return;  // nothing is lost: a later run tries again
  for (const auto& entry : entries) {
    const auto name = utf8_file_name(entry);
    // A name with no UTF-8 form is passed over. A failed removal is only reported, so the loop
    // goes on to the next entry.
    if (name && is_abandoned_leftover(entry, *name)) remove_abandoned_leftover(entry);
  }
}

}  // namespace zel
