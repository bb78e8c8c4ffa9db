#include "zel/spool_stamp.h"

#include <string_view>

#include "platform/state_entries.h"
#include "zel/file_ops.h"

namespace zel {
namespace {

constexpr std::size_t database_header_bytes = 100;
constexpr std::size_t log_header_bytes = 32;
constexpr std::string_view missing_line = "missing\n";

std::filesystem::path companion(const std::filesystem::path& spool_file, std::string_view suffix) {
  auto file = spool_file;
  return file += suffix;
}

void append_hex(std::string& text, const std::string& bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  for (const unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
}

// Appends one file's line; false when the file is something other than missing or a regular file
// whose header can be read.
bool describe(std::string& stamp, const std::filesystem::path& file, std::size_t header_bytes) {
  const platform::EntryStatus status = platform::entry_status(file);
  if (status.kind == platform::EntryKind::missing) {
    stamp += missing_line;
    return true;
  }
  if (status.kind != platform::EntryKind::regular) return false;
  // A commit in the same clock tick as this look could leave size, time and header as they are
  // (a writer that does not rewrite page 1): only a file whose time is older than a tick is vouched for.
  if (platform::modified_within(status.modified, coarsest_clock_tick)) return false;
  const auto header = read_file_start(file, header_bytes);
  if (!header) return false;
  stamp += std::to_string(status.size) + ' ' + std::to_string(status.modified) + ' ';
  append_hex(stamp, *header);
  stamp += '\n';
  return true;
}

}  // namespace

std::string spool_stamp(const std::filesystem::path& spool_file) {
  if (platform::entry_status(companion(spool_file, "-journal")).kind != platform::EntryKind::missing) return {};
  std::string stamp;
  if (!describe(stamp, spool_file, database_header_bytes) ||
      !describe(stamp, companion(spool_file, "-wal"), log_header_bytes)) {
    return {};
  }
  return stamp;
}

// The database's line comes first.
bool stamp_shows_no_spool(const std::string& stamp) { return stamp.starts_with(missing_line); }

}  // namespace zel
