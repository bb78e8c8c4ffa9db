#include "zel/spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/directories.h"
#include "zel/file_ops.h"
#include "zel/lock_wait.h"
#include "zel/log_vfs.h"
#include "zel/tool_error.h"

namespace zel {
namespace {

// Concurrent deliver and hook-check runs on one agent queue behind each other's write
// transaction; each holds it for milliseconds, so waiting only matters under heavy load. A run's
// waits together end within run_lock_wait_bound of its start (zel/lock_wait.h).
int wait_while_busy(void* give_up, int attempt) {
  auto& deadline = *static_cast<std::chrono::steady_clock::time_point*>(give_up);
  if (attempt == 0) deadline = lock_wait_deadline(run_lock_wait_bound);
  if (std::chrono::steady_clock::now() >= deadline) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempt, 5), 20)));
  return 1;
}

// Every run is a new process whose first open rebuilds the log's index from the whole log and
// forgets what earlier runs folded back, so the log is never rewound from its start on its own: it
// grows with every commit, and so does the start-up of every later run. Past this size (64 frames
// of the default 4 KiB page) a run folds it back and truncates it before its next write
// transaction. Small enough that the next run's rebuild costs little, large enough that most
// writes skip the checkpoint's extra fsyncs.
constexpr std::uintmax_t log_byte_bound = 64 * (4096 + 24);

// The same columns as every other writer of the spool uses.
constexpr const char* create_table_sql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Beside the messages table, so that a spool another writer created with only that table still
// drains: how far each message printed in parts has come, kept in the transaction that marks what
// a run printed, so a killed run repeats at most the parts it printed.
constexpr const char* create_parts_table_sql =
    "CREATE TABLE IF NOT EXISTS message_parts ("
    "message_id INTEGER PRIMARY KEY, parts_printed INTEGER NOT NULL, part_count INTEGER NOT NULL, "
    "next_offset INTEGER NOT NULL)";

// Inbox files moved into the spool whose file may still exist: a run that dies after the move's
// commit and before removing the file does not move it twice. A file is known by its name and its
// bytes' fingerprint together, since writers may reuse a name.
constexpr const char* create_inbox_moves_table_sql =
    "CREATE TABLE IF NOT EXISTS inbox_claims (file_name TEXT PRIMARY KEY, fingerprint TEXT NOT NULL)";
// Earlier versions knew a moved file by its name alone, which took a new file under a reused name
// for the old one; their record is dropped (a file it still names is moved again at worst).
constexpr const char* drop_name_only_moves_sql = "DROP TABLE IF EXISTS inbox_moves";

// Printed rows stay in the table, so after weeks a scan for the pending ones would read every
// row ever delivered; this index holds only the pending rows, and an empty hook-check reads one page.
constexpr const char* create_pending_index_sql =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0";

// How long a delivered or expired row stays in the spool, counted from its arrival: a day lets the
// suites and a person debugging see what was delivered; an agent that wants older history keeps its own.
constexpr std::int64_t delivered_retention_seconds = 24 * 60 * 60;

// One run removes at most this many old rows, or stops once they freed this many pages (2 MiB with
// the default 4 KiB page), so that catching up on a spool that grew for months is spread over
// runs. A run marks at most one budget of output (10,000 units, under 30 KiB of text) plus its
// expired rows, so a batch outpaces what arrives and the spool keeps up.
constexpr int prune_batch_rows = 1000;
constexpr int prune_batch_pages = 512;

// A spool without auto-vacuum is rebuilt once this much of its file is free pages: a rebuild
// rewrites the whole file, so it waits until pruning has freed enough to be worth it, yet comes
// early enough that the file never holds more than this of nothing.
constexpr std::int64_t adopt_vacuum_free_bytes = 1 << 20;

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

}  // namespace

namespace {

// True when the row's time to live has run out at `now` (seconds since the Unix epoch).
bool has_expired(const SpoolRow& row, std::int64_t now) {
  if (row.ttl_seconds <= 0 || row.created_at >= now) return false;
  // Unsigned difference: exact for any pair of 64-bit times with now > created_at.
  const auto age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(row.created_at);
  return age > static_cast<std::uint64_t>(row.ttl_seconds);
}

// The file as an SQLite URI, every byte outside the unreserved set percent-encoded, with the
// parameters that keep a read from writing: no creation, and the log's shared index opened
// read-only (built in private memory when no other connection keeps it current).
std::string read_only_uri(const std::string& native) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char c : native) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += digits[c >> 4];
      uri += digits[c & 0xF];
    }
  }
  return uri + "?mode=ro&readonly_shm=1";
}

}  // namespace

// A run opens one spool, reads a few pages and ends within milliseconds, so SQLite's up-front
// memory (a bulk page cache and a lookaside pool per connection, written through when they are set
// up) costs more page faults than it saves; without them pages are allocated as they are used.
// Must run before SQLite initialises, which the first open does.
namespace {
void size_memory_for_short_runs() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    return true;
  }();
  (void)configured;
}
}  // namespace

void use_sqlite_from_one_thread() {
  sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

Spool::Spool(const std::filesystem::path& file, SpoolAccess access) : file_(utf8_from_path(file)) {
  size_memory_for_short_runs();
  // SQLite would follow a linked log or journal; NOFOLLOW covers the database file itself.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    auto companion = file;
    refuse_link(companion += suffix);
  }
  const std::string native = utf8_from_path(platform::native_path(file));
  constexpr int common_flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  if (access == SpoolAccess::read_only) {
    open(read_only_uri(native), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | common_flags);
    begin_read();
    return;
  }
  // Created by us, owner only: SQLite gives its log and index files the database's mode, and its
  // own default would let every user of the machine read the messages.
  create_private_file_if_missing(file);
  open(native, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | common_flags);
  // Pruning then shrinks the file (prune_delivered). Only a spool with no page written yet takes
  // it, so it must come before the switch to the log, which writes the first page. Never on an
  // existing spool: on one with auto-vacuum the pragma commits a write of its header, which would
  // cost every open a commit and change the stamp that spares empty runs the spool.
  if (has_no_pages()) sqlite3_exec(db_, "PRAGMA auto_vacuum = INCREMENTAL", nullptr, nullptr, nullptr);
  use_write_ahead_log();
}

void Spool::open(const std::string& name, int flags) {
  if (sqlite3_open_v2(name.c_str(), &db_, flags, spool_vfs_name()) != SQLITE_OK) {
    const std::string why = error_text("cannot open");
    sqlite3_close(db_);  // the handle exists even when opening failed
    db_ = nullptr;
    fail(why);
  }
  sqlite3_busy_handler(db_, wait_while_busy, &busy_give_up_);
}

// Every run writes, so commits set the pace: with the write-ahead log a commit is one fsync of
// the log instead of four (journal, directory, journal header, database), and synchronous=FULL
// keeps each commit durable across a crash or a power cut. A closing run leaves the log to the
// next one instead of folding it back, which would cost the saved fsyncs again; a write that
// finds the log past its bound folds it back and truncates it first (bound_log).
// The cost: -wal and -shm files beside the spool, and a spool on a file system without shared
// memory (network shares) cannot use it. A spool that cannot switch now (another process holds
// it) stays in the rollback journal; both modes are correct, so that is no failure.
void Spool::use_write_ahead_log() noexcept {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
    sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr);
  }
  // bound_log replaces the automatic passive checkpoint, which cannot rewind the log across
  // processes and would run after a commit.
  sqlite3_wal_autocheckpoint(db_, 0);
}

// A checkpoint copies only committed frames and syncs the database before it truncates the log
// (synchronous=FULL), so an acknowledged message survives a crash at any point of it. It runs
// before a write transaction, never after a commit: a hook's final commit is the last thing it
// does before it exits, since the host drops the output of a hook killed before its exit. It runs
// without the busy handler: a reader holding an old snapshot keeps the log from being cut, and
// waiting for it would hold up the command for the whole of its wait bound. A busy checkpoint is left
// to the next write.
void Spool::bound_log() noexcept {
  std::error_code unknown;
  const auto log_bytes = std::filesystem::file_size(platform::native_path(path_from_utf8(file_ + "-wal")), unknown);
  if (unknown || log_bytes <= log_byte_bound) return;
  sqlite3_busy_handler(db_, nullptr, nullptr);
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_handler(db_, wait_while_busy, &busy_give_up_);
}

Spool::~Spool() {
  rollback();
  sqlite3_close(db_);  // every statement is finalized by its owner before this point
}

std::string Spool::error_text(const std::string& what) const {
  const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
  const int code = db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
  return "spool " + file_ + ": " + what + ": " + why + " (code " + std::to_string(code) + ")";
}

void Spool::fail_with(const std::string& what) { fail(error_text(what)); }

void Spool::execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail_with(sql);
}

void Spool::begin_write() {
  bound_log();
  // IMMEDIATE takes the write lock up front, so two writers never both read and then deadlock
  // upgrading; the busy handler makes the second one wait instead of failing.
  execute("BEGIN IMMEDIATE");
  in_transaction_ = true;
  // Each statement below is compiled at every write; on a spool that already has the schema (every
  // write after the first) they would all change nothing, and one look at the schema costs less.
  if (has_whole_schema()) return;
  execute(create_table_sql);
  execute(create_pending_index_sql);
  execute(create_parts_table_sql);
  execute(create_inbox_moves_table_sql);
  execute(drop_name_only_moves_sql);
}

void Spool::commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string why = error_text("COMMIT");
    rollback();
    fail(why);
  }
  in_transaction_ = false;
}

// Every process that opens the spool first rebuilds the log's shared index. A read-only connection
// that comes upon the index while another process rebuilds it cannot rebuild it without writing, and
// SQLite reports SQLITE_READONLY_RECOVERY at once instead of calling the busy handler as it does for
// a lock: a reader beside running hooks would fail now and then. It waits here for the rebuild, as
// long as for a lock, and then reads in one transaction, so every row it reads is of one moment.
void Spool::begin_read() {
  std::optional<std::chrono::steady_clock::time_point> give_up;
  for (;;) {
    in_transaction_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (in_transaction_ && sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK) {
      return;
    }
    const bool index_being_rebuilt = sqlite3_extended_errcode(db_) == SQLITE_READONLY_RECOVERY;
    const std::string why = error_text("cannot read");
    rollback();
    if (index_being_rebuilt && !give_up) give_up = lock_wait_deadline(run_lock_wait_bound);
    if (!index_being_rebuilt || std::chrono::steady_clock::now() >= *give_up) {
      sqlite3_close(db_);  // the constructor fails: no destructor will close it
      db_ = nullptr;
      fail(why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Spool::rollback() noexcept {
  if (!in_transaction_) return;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  in_transaction_ = false;
}

void Spool::insert(const std::string& from_id, const std::string& body, std::int64_t created_at) {
  sqlite3_stmt* raw = nullptr;
  const char* sql = "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)";
  if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) fail_with("cannot prepare the insert");
  Statement statement(raw);
  sqlite3_bind_text(raw, 1, from_id.data(), static_cast<int>(from_id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(raw, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(raw, 3, created_at);
  if (sqlite3_step(raw) != SQLITE_DONE) fail_with("cannot insert the message");
}

void Spool::prepare(const char* sql, sqlite3_stmt** statement, const char* what) {
  if (sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) != SQLITE_OK) fail_with(what);
}

bool Spool::has_table(const char* name) {
  sqlite3_stmt* raw = nullptr;
  prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", &raw, "cannot read the schema");
  Statement statement(raw);
  sqlite3_bind_text(raw, 1, name, -1, SQLITE_STATIC);
  const int result = sqlite3_step(raw);
  if (result != SQLITE_ROW && result != SQLITE_DONE) fail_with("cannot read the schema");
  return result == SQLITE_ROW;
}

// True when the schema holds exactly what begin_write's statements would leave unchanged: the
// three tables and the index, under those names and kinds, and no old table to drop in any letter
// case. Anything else (a name in another letter case, another kind under one of the names) is left
// to the statements.
bool Spool::has_whole_schema() {
  sqlite3_stmt* raw = nullptr;
  prepare("SELECT count(*) = 4 AND NOT EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'inbox_moves' COLLATE NOCASE) "
          "FROM sqlite_master WHERE (type = 'table' AND name IN ('messages', 'message_parts', 'inbox_claims')) "
          "OR (type = 'index' AND name = 'messages_pending')",
          &raw, "cannot read the schema");
  Statement statement(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) fail_with("cannot read the schema");
  return sqlite3_column_int(raw, 0) != 0;
}

void Spool::for_each_pending(std::int64_t now, const std::function<bool(SpoolRow&&)>& take) {
  if (!has_table("messages")) return;
  const bool has_parts = has_table("message_parts");
  const char* sql =
      has_parts ? "SELECT m.id, m.from_id, m.created_at, m.ttl_seconds, p.parts_printed, p.part_count, p.next_offset "
                  "FROM messages m LEFT JOIN message_parts p ON p.message_id = m.id WHERE m.delivered = 0 ORDER BY m.id"
                : "SELECT m.id, m.from_id, m.created_at, m.ttl_seconds, 0, 0, 0 FROM messages m "
                  "WHERE m.delivered = 0 ORDER BY m.id";
  sqlite3_stmt* raw = nullptr;
  prepare(sql, &raw, "cannot prepare the query");
  Statement statement(raw);
  int result = SQLITE_ROW;
  while ((result = sqlite3_step(raw)) == SQLITE_ROW) {
    SpoolRow row{sqlite3_column_int64(raw, 0), column_text(raw, 1), sqlite3_column_int64(raw, 2),
                 sqlite3_column_int64(raw, 3),
                 PartProgress{sqlite3_column_int64(raw, 4), sqlite3_column_int64(raw, 5), sqlite3_column_int64(raw, 6)}};
    row.expired = row.progress.parts_printed == 0 && has_expired(row, now);
    if (!take(std::move(row))) return;
  }
  if (result != SQLITE_DONE) fail_with("cannot read the pending messages");
}

bool Spool::has_pending_after(std::int64_t id) {
  sqlite3_stmt* raw = nullptr;
  const char* sql = "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0 AND id > ?1)";
  if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) fail_with("cannot prepare the query");
  Statement statement(raw);
  sqlite3_bind_int64(raw, 1, id);
  if (sqlite3_step(raw) != SQLITE_ROW) fail_with("cannot count the pending messages");
  return sqlite3_column_int64(raw, 0) != 0;
}

void Spool::set_state(std::int64_t id, DeliveryState state) {
  sqlite3_stmt* raw = nullptr;
  const char* sql = "UPDATE messages SET delivered = ?1 WHERE id = ?2";
  if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) fail_with("cannot prepare the update");
  Statement statement(raw);
  sqlite3_bind_int64(raw, 1, static_cast<std::int64_t>(state));
  sqlite3_bind_int64(raw, 2, id);
  if (sqlite3_step(raw) != SQLITE_DONE) fail_with("cannot mark message " + std::to_string(id));
}

bool Spool::requeue(std::int64_t id) {
  sqlite3_stmt* raw = nullptr;
  prepare("UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = 1", &raw, "cannot prepare the requeue");
  Statement statement(raw);
  sqlite3_bind_int64(raw, 1, id);
  if (sqlite3_step(raw) != SQLITE_DONE) fail_with("cannot queue message " + std::to_string(id) + " again");
  return sqlite3_changes(db_) > 0;
}

std::int64_t Spool::newest_delivered(const std::string& from_id, const std::string& body,
                                     const std::set<std::int64_t>& passed) {
  sqlite3_stmt* raw = nullptr;
  prepare("SELECT id FROM messages WHERE delivered = 1 AND from_id = ?1 AND body = ?2 ORDER BY id DESC", &raw,
          "cannot prepare the search for a delivered message");
  Statement statement(raw);
  sqlite3_bind_text(raw, 1, from_id.data(), static_cast<int>(from_id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(raw, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  for (;;) {
    const int step = sqlite3_step(raw);
    if (step == SQLITE_DONE) return 0;
    if (step != SQLITE_ROW) fail_with("cannot search the delivered messages");
    const std::int64_t id = sqlite3_column_int64(raw, 0);
    if (!passed.count(id)) return id;
  }
}

namespace {

// A body read through SQLite's incremental blob reading: only the slice asked for is copied.
class SpoolBody final : public BodySource {
 public:
  SpoolBody(sqlite3_blob* blob, std::string what) : blob_(blob), what_(std::move(what)) {}
  SpoolBody(const SpoolBody&) = delete;
  SpoolBody& operator=(const SpoolBody&) = delete;
  ~SpoolBody() override { sqlite3_blob_close(blob_); }
  std::size_t size() const override { return static_cast<std::size_t>(sqlite3_blob_bytes(blob_)); }
  std::string read(std::size_t offset, std::size_t count) override {
    if (offset >= size()) return {};
    count = std::min(count, size() - offset);
    std::string bytes(count, '\0');
    if (sqlite3_blob_read(blob_, bytes.data(), static_cast<int>(count), static_cast<int>(offset)) != SQLITE_OK) {
      fail(what_ + ": cannot read the body at byte " + std::to_string(offset));
    }
    return bytes;
  }

 private:
  sqlite3_blob* blob_;
  std::string what_;
};

}  // namespace

std::unique_ptr<BodySource> Spool::body(std::int64_t id) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db_, "main", "messages", "body", id, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    fail_with("cannot open the body of message " + std::to_string(id));
  }
  return std::make_unique<SpoolBody>(blob, "spool " + file_ + ": message " + std::to_string(id));
}

void Spool::set_progress(std::int64_t id, const PartProgress& progress) {
  sqlite3_stmt* raw = nullptr;
  const bool forget = progress.parts_printed == 0;
  prepare(forget ? "DELETE FROM message_parts WHERE message_id = ?1"
                 : "INSERT OR REPLACE INTO message_parts (message_id, parts_printed, part_count, next_offset) "
                   "VALUES (?1, ?2, ?3, ?4)",
          &raw, "cannot prepare the parts update");
  Statement statement(raw);
  sqlite3_bind_int64(raw, 1, id);
  if (!forget) {
    sqlite3_bind_int64(raw, 2, progress.parts_printed);
    sqlite3_bind_int64(raw, 3, progress.part_count);
    sqlite3_bind_int64(raw, 4, progress.next_offset);
  }
  if (sqlite3_step(raw) != SQLITE_DONE) fail_with("cannot record the parts of message " + std::to_string(id));
  if (forget && has_table("carried_parts")) {
    sqlite3_stmt* carried = nullptr;
    prepare("DELETE FROM carried_parts WHERE message_id = ?1", &carried, "cannot prepare the removal of carried parts");
    Statement removal(carried);
    sqlite3_bind_int64(carried, 1, id);
    if (sqlite3_step(carried) != SQLITE_DONE) fail_with("cannot forget the carried parts of message " + std::to_string(id));
  }
}

// Made only when a compaction carries a part over, so that every other spool keeps its schema.
constexpr const char* create_carried_parts_table_sql =
    "CREATE TABLE IF NOT EXISTS carried_parts (message_id INTEGER NOT NULL, part INTEGER NOT NULL, "
    "part_count INTEGER NOT NULL, PRIMARY KEY (message_id, part))";

void Spool::forget_all_progress() {
  execute("DELETE FROM message_parts");
  if (has_table("carried_parts")) execute("DELETE FROM carried_parts");
}

void Spool::carry_part(std::int64_t id, std::int64_t part, std::int64_t part_count) {
  execute(create_carried_parts_table_sql);
  sqlite3_stmt* raw = nullptr;
  prepare("INSERT OR REPLACE INTO carried_parts (message_id, part, part_count) VALUES (?1, ?2, ?3)", &raw,
          "cannot prepare the record of a carried part");
  Statement statement(raw);
  sqlite3_bind_int64(raw, 1, id);
  sqlite3_bind_int64(raw, 2, part);
  sqlite3_bind_int64(raw, 3, part_count);
  if (sqlite3_step(raw) != SQLITE_DONE) fail_with("cannot record a carried part of message " + std::to_string(id));
}

CarriedPartsByRow Spool::carried_parts() {
  CarriedPartsByRow carried;
  if (!has_table("carried_parts")) return carried;
  sqlite3_stmt* raw = nullptr;
  prepare("SELECT message_id, part, part_count FROM carried_parts", &raw, "cannot prepare the read of carried parts");
  Statement statement(raw);
  for (int step = sqlite3_step(raw); step != SQLITE_DONE; step = sqlite3_step(raw)) {
    if (step != SQLITE_ROW) fail_with("cannot read the carried parts");
    CarriedParts& row = carried[sqlite3_column_int64(raw, 0)];
    row.parts.insert(sqlite3_column_int64(raw, 1));
    row.part_count = sqlite3_column_int64(raw, 2);
  }
  return carried;
}

bool Spool::claim_inbox_file(const std::string& name, const std::string& fingerprint) {
  {
    sqlite3_stmt* raw = nullptr;
    prepare("SELECT 1 FROM inbox_claims WHERE file_name = ?1 AND fingerprint = ?2", &raw,
            "cannot prepare the inbox move query");
    Statement statement(raw);
    sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, fingerprint.data(), static_cast<int>(fingerprint.size()), SQLITE_TRANSIENT);
    const int result = sqlite3_step(raw);
    if (result == SQLITE_ROW) return false;
    if (result != SQLITE_DONE) fail_with("cannot read the move of inbox file " + name);
  }
  sqlite3_stmt* raw = nullptr;
  prepare("INSERT OR REPLACE INTO inbox_claims (file_name, fingerprint) VALUES (?1, ?2)", &raw,
          "cannot prepare the inbox move");
  Statement statement(raw);
  sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(raw, 2, fingerprint.data(), static_cast<int>(fingerprint.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) fail_with("cannot record the move of inbox file " + name);
  return true;
}

void Spool::forget_inbox_files_except(const std::vector<std::string>& present) {
  std::vector<std::string> gone;
  {
    sqlite3_stmt* raw = nullptr;
    prepare("SELECT file_name FROM inbox_claims", &raw, "cannot prepare the inbox moves query");
    Statement statement(raw);
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(raw)) == SQLITE_ROW) {
      std::string name = column_text(raw, 0);
      if (std::find(present.begin(), present.end(), name) == present.end()) gone.push_back(std::move(name));
    }
    if (result != SQLITE_DONE) fail_with("cannot read the inbox moves");
  }
  forget_inbox_files(gone);
}

void Spool::forget_inbox_files(const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  sqlite3_stmt* raw = nullptr;
  prepare("DELETE FROM inbox_claims WHERE file_name = ?1", &raw, "cannot prepare the inbox moves update");
  Statement statement(raw);
  for (const auto& name : removed) {
    sqlite3_reset(raw);
    sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE) fail_with("cannot forget the inbox move of " + name);
  }
}

bool Spool::has_no_pages() noexcept {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA page_count", -1, &raw, nullptr) != SQLITE_OK) return false;
  Statement statement(raw);
  return sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_int64(raw, 0) == 0;
}

std::int64_t Spool::pragma_value(const char* pragma) {
  sqlite3_stmt* raw = nullptr;
  prepare(pragma, &raw, "cannot prepare a pragma");
  Statement statement(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) fail_with(pragma);
  return sqlite3_column_int64(raw, 0);
}

std::int64_t Spool::prune_delivered(std::int64_t now) {
  // Undone alone when it fails, so that the marking it shares a transaction with still commits.
  execute("SAVEPOINT prune");
  try {
    const std::int64_t removed = prune_old_rows(now);
    execute("RELEASE prune");
    return removed;
  } catch (const ToolError&) {
    sqlite3_exec(db_, "ROLLBACK TO prune", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "RELEASE prune", nullptr, nullptr, nullptr);
    throw;
  }
}

// Walks from the oldest row in id order and stops at the first one younger than the cutoff: ids
// grow with arrival, so an ordinary run reads one row. A clock stepped back only delays pruning.
// Pending rows are passed over and stay.
std::int64_t Spool::prune_old_rows(std::int64_t now) {
  const std::int64_t cutoff = now - delivered_retention_seconds;
  std::vector<std::int64_t> old_rows;
  {
    sqlite3_stmt* raw = nullptr;
    prepare("SELECT id, created_at, delivered FROM messages ORDER BY id LIMIT ?1", &raw,
            "cannot prepare the query for old rows");
    Statement statement(raw);
    sqlite3_bind_int(raw, 1, prune_batch_rows);
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(raw)) == SQLITE_ROW) {
      if (sqlite3_column_int64(raw, 1) >= cutoff) break;
      if (sqlite3_column_int64(raw, 2) != 0) old_rows.push_back(sqlite3_column_int64(raw, 0));
    }
    if (result != SQLITE_ROW && result != SQLITE_DONE) fail_with("cannot read the old rows");
  }
  if (old_rows.empty()) return 0;
  sqlite3_stmt* raw_row = nullptr;
  prepare("DELETE FROM messages WHERE id = ?1", &raw_row, "cannot prepare the removal of old rows");
  Statement remove_row(raw_row);
  sqlite3_stmt* raw_parts = nullptr;
  prepare("DELETE FROM message_parts WHERE message_id = ?1", &raw_parts, "cannot prepare the removal of old parts");
  Statement remove_parts(raw_parts);
  const std::int64_t free_before = pragma_value("PRAGMA freelist_count");
  std::int64_t removed = 0;
  for (const std::int64_t id : old_rows) {
    for (sqlite3_stmt* statement : {raw_parts, raw_row}) {
      sqlite3_reset(statement);
      sqlite3_bind_int64(statement, 1, id);
      if (sqlite3_step(statement) != SQLITE_DONE) fail_with("cannot remove old message " + std::to_string(id));
    }
    ++removed;
    if (pragma_value("PRAGMA freelist_count") - free_before >= prune_batch_pages) break;
  }
  // Moves the freed pages to the end of the file and cuts them off (at the log's next fold); a
  // spool without auto-vacuum ignores it and reuses them for later rows.
  execute(("PRAGMA incremental_vacuum(" + std::to_string(2 * prune_batch_pages) + ")").c_str());
  return removed;
}

// VACUUM rewrites the whole spool with auto-vacuum on; with the log it goes through the log like
// any commit, which the next write folds back. It cannot run inside a transaction.
bool Spool::adopt_incremental_vacuum() {
  if (in_transaction_ || pragma_value("PRAGMA auto_vacuum") != 0) return false;
  const std::int64_t free_bytes = pragma_value("PRAGMA freelist_count") * pragma_value("PRAGMA page_size");
  if (free_bytes < adopt_vacuum_free_bytes) return false;
  execute("PRAGMA auto_vacuum = INCREMENTAL");
  execute("VACUUM");
  return true;
}

void record_marks(Spool& spool, const std::vector<RowMark>& marks) {
  for (const RowMark& mark : marks) {
    if (mark.finished) spool.set_state(mark.id, DeliveryState::Delivered);
    spool.set_progress(mark.id, mark.finished ? PartProgress{} : mark.progress);
  }
}

}  // namespace zel
