/*
 * Reads and writes the message database directly through SQLite. open_spool checks the path,
 * creates a missing file and returns a SpoolConnection, which owns the handle and is passed to the
 * insert and count functions. These prepare their SQL through Statement, a scoped wrapper that
 * must be gone before the connection closes. Failures from SQLite or the file checks end in
 * fail_on_spool, which names the step and the database and raises the test failure, so callers get
 * no error codes back.
 */
#include "tests/hook_chain_spool.h"

#include <sqlite3.h>

#include <string>
#include <system_error>
#include <utility>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/state_entries.h"
#include "runner/suite.h"
#include "tests/hook_chain_text.h"

namespace hook_chain {
namespace {

// NOMUTEX leaves the connection without a lock of its own, so one connection must not be used by
// two threads at once. EXRESCODE makes calls return extended result codes, which the failure texts
// print.
constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
// How long a call waits for another connection's lock, such as the tool's, before it fails as
// busy.
constexpr int busy_timeout_ms = 5000;

// Fails the step `what` on the spool at `spool`, with the cause's text.
[[noreturn]] void fail_on_spool(std::string_view what, const std::filesystem::path& spool, std::string_view cause,
                                std::source_location where) {
  runner::fail_unexpected_error("cannot " + std::string(what) + " the spool database " + path_text(spool) + ": " +
                                    std::string(cause),
                                where);
}

// SQLite keeps only the state of the latest call on a connection, so this must run before any
// other call on it, including the finalize during unwinding.
std::string sqlite_error_text(sqlite3* database) {
  return std::string(sqlite3_errmsg(database)) + " (code " + std::to_string(sqlite3_extended_errcode(database)) + ")";
}

[[noreturn]] void fail_sqlite(std::string_view what, const SpoolConnection& connection, std::source_location where) {
  fail_on_spool(what, connection.path(), sqlite_error_text(connection.get()), where);
}

constexpr std::string_view add_message_step = "add a message to";
constexpr std::string_view count_step = "count the messages in";

// Finalized when released, so closing the connection afterwards never meets a live statement.
class Statement {
 public:
  // The length is passed along, so `sql` needs no terminating NUL. A failed prepare leaves
  // `statement_` null, so throwing here, where the destructor will not run, leaks nothing.
  Statement(const SpoolConnection& connection, std::string_view sql, const char** tail, std::string_view step,
            std::source_location where)
      : connection_(connection) {
    if (sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()), &statement_, tail) !=
        SQLITE_OK) {
      fail_sqlite(step, connection, where);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }

  sqlite3_stmt* get() const { return statement_; }
  const SpoolConnection& connection() const { return connection_; }
  // Null when the text held only white space or comments.
  explicit operator bool() const { return statement_ != nullptr; }

 private:
  // Held by reference: the connection must outlive the statement.
  const SpoolConnection& connection_;
  sqlite3_stmt* statement_ = nullptr;
};

void run_batch(const SpoolConnection& connection, std::string_view sql, std::string_view step,
               std::source_location where) {
  // Each prepare compiles one statement and sets `tail` just past it. For "A; B" the first pass
  // runs A and the second starts at " B".
  while (!sql.empty()) {
    const char* tail = nullptr;
    Statement statement(connection, sql, &tail, step, where);
    if (statement) {
      int result;
      // Rows are discarded, but stepping must go on until SQLite reports the end, or the statement
      // would not have run to completion.
      while ((result = sqlite3_step(statement.get())) == SQLITE_ROW) {
      }
      if (result != SQLITE_DONE) fail_sqlite(step, connection, where);
    }
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
  }
}

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need only
// live for this call.
void bind_text(const Statement& statement, int index, std::string_view text, std::source_location where) {
  if (sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    fail_sqlite(add_message_step, statement.connection(), where);
  }
}

void bind_int64(const Statement& statement, int index, std::int64_t value, std::source_location where) {
  if (sqlite3_bind_int64(statement.get(), index, value) != SQLITE_OK) {
    fail_sqlite(add_message_step, statement.connection(), where);
  }
}

}  // namespace

// The source is left with a null handle, which sqlite3_close accepts as a no-op, so the handle is
// closed once.
SpoolConnection::SpoolConnection(SpoolConnection&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)), path_(std::move(other.path_)) {}

SpoolConnection& SpoolConnection::operator=(SpoolConnection&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before it is overwritten; statements on it must already be
    // finalized, or SQLite refuses the close.
    sqlite3_close(database_);
    database_ = std::exchange(other.database_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

SpoolConnection::~SpoolConnection() { sqlite3_close(database_); }

SpoolConnection open_spool(const std::filesystem::path& db_path, std::source_location where) {
  // A new spool starts as an empty private file of our own (SQLite would create a 0644 one, and
  // follow a link); SQLite gives its journal the database file's permissions.
  constexpr std::string_view open_step = "open";
  auto fail_open = [&](const std::error_code& error) {
    fail_on_spool(open_step, db_path, platform::describe(error), where);
  };
  const platform::EntryStatus status = platform::entry_status(db_path);
  if (status.error) fail_open(status.error);
  if (status.kind == platform::EntryKind::link) fail_open(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  // A missing directory is left for SQLite's open below to report, as any other failed open.
  if (status.kind == platform::EntryKind::missing &&
      platform::entry_status(db_path.parent_path()).kind == platform::EntryKind::directory) {
    // SQLite takes a zero-length file as a new, empty database. An existing spool never reaches
    // this write, so its messages are kept.
    if (const std::error_code create_error = platform::write_private_file(db_path, "")) fail_open(create_error);
  }
  sqlite3* database = nullptr;
  // The operating system's own form of the path, which has no length limit on Windows.
  int result = sqlite3_open_v2(path_text(platform::native_path(db_path)).c_str(), &database, open_flags,
                               platform::sqlite_vfs_for_native_paths());
  // Owned from here on, so a failed open still closes the handle SQLite gives back.
  SpoolConnection connection(database, db_path);
  if (result != SQLITE_OK) {
    // SQLite gives no handle when it cannot allocate one; the text then has to come from the
    // result code alone.
    const std::string cause = database == nullptr
                                  ? std::string(sqlite3_errstr(result)) + " (code " + std::to_string(result) + ")"
                                  : sqlite_error_text(database);
    fail_on_spool(open_step, db_path, cause, where);
  }
  if (sqlite3_busy_timeout(database, busy_timeout_ms) != SQLITE_OK) {
    fail_on_spool(open_step, db_path, sqlite_error_text(database), where);
  }
  return connection;
}

void seed_spool_message(const SpoolConnection& connection, std::source_location where) {
  insert_spool_message(connection, seeded_from_id, seeded_body, 0, where);
}

void insert_spool_message(const SpoolConnection& connection, std::string_view from_id, std::string_view body,
                          std::int64_t created_at, std::source_location where) {
  // Must come before the prepare below, which fails if the table does not exist. On later calls IF
  // NOT EXISTS makes it do nothing.
  run_batch(connection, create_messages_table_sql, add_message_step, where);
  Statement insert(connection, insert_message_sql, nullptr, add_message_step, where);
  bind_text(insert, 1, from_id, where);
  bind_text(insert, 2, body, where);
  bind_int64(insert, 3, created_at, where);
  // Parameter 4 is ttl_seconds. The insert does not name `delivered`, so its default of 0 applies
  // and count_pending_sql counts the row.
  bind_int64(insert, 4, 0, where);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) fail_sqlite(add_message_step, connection, where);
}

std::int64_t count_rows(const SpoolConnection& connection, std::string_view query, std::source_location where) {
  Statement statement(connection, query, nullptr, count_step, where);
  int result = sqlite3_step(statement.get());
  // Finishing without a row is no error to SQLite, so its message would not explain the failure; a
  // text of our own is given.
  if (result == SQLITE_DONE) {
    fail_on_spool(count_step, connection.path(), "the count query returned no row", where);
  }
  if (result != SQLITE_ROW) fail_sqlite(count_step, connection, where);
  // The value is read before `statement` is finalized on return.
  return sqlite3_column_int64(statement.get(), 0);
}

}  // namespace hook_chain
