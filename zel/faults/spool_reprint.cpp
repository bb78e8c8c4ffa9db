/*
 * Reads an agent's spool through a SQLite connection of its own, copying sender and body in id
 * order whatever a row's delivery state. Smart pointers release the statement and then the
 * connection on the way out.
 */
#include "zel/faults/spool_reprint.h"

#include <sqlite3.h>

#include <memory>
#include <string>

#include "platform/directories.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/tool_error.h"

namespace zel {
namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  // The text is fetched before its byte count, because the conversion can change the length. NULL
  // becomes an empty string.
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

}  // namespace

std::vector<OutgoingMessage> every_spool_message(const std::filesystem::path& perch) {
  const auto file = perch / spool_name;
  const std::string native = utf8_from_path(platform::native_path(file));
  sqlite3* raw_db = nullptr;
  const int opened = sqlite3_open_v2(native.c_str(), &raw_db, SQLITE_OPEN_READWRITE,
                                     platform::sqlite_vfs_for_native_paths());
  // Owned before the check: a failed open usually still yields a handle, which holds the error
  // text and must be closed.
  const std::unique_ptr<sqlite3, Closer> db(raw_db);
  if (opened != SQLITE_OK) fail("spool " + utf8_from_path(file) + ": cannot open: " + sqlite3_errmsg(raw_db));
  sqlite3_busy_timeout(raw_db, 10000);
  std::vector<OutgoingMessage> messages;
  sqlite3_stmt* raw = nullptr;
  // A spool without the messages table has no message.
  if (sqlite3_prepare_v2(raw_db, "SELECT from_id, body FROM messages ORDER BY id", -1, &raw, nullptr) != SQLITE_OK) {
    return messages;
  }
  // Declared after db and so destroyed first: sqlite3_close refuses while a statement is
  // unfinalized.
  const std::unique_ptr<sqlite3_stmt, Closer> statement(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) messages.push_back(OutgoingMessage{column_text(raw, 0), column_text(raw, 1)});
  return messages;
}

}  // namespace zel
