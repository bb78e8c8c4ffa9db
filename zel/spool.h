// An agent's message spool: a SQLite database in its perch with one row per queued message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zel/message_parts.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zel {

// For a process that uses SQLite from its one thread only, as the tool does: SQLite's own locks and
// its memory statistics, which the tool never reads, are left out of every call. Must come before
// the first spool is opened; a program that opens spools from several threads must not call it.
void use_sqlite_from_one_thread();

// How far a message printed in parts has come: `parts_printed` of `part_count` parts, the next
// one starting at byte `next_offset` of the body. All zero for a message not yet begun.
struct PartProgress {
  std::int64_t parts_printed = 0;
  std::int64_t part_count = 0;
  std::int64_t next_offset = 0;
};

// Parts of messages already in the model's context (carried over a compaction), by row: the part
// count of the cut they belong to and the part numbers.
struct CarriedParts {
  std::int64_t part_count = 0;
  std::set<std::int64_t> parts;
};
using CarriedPartsByRow = std::map<std::int64_t, CarriedParts>;

// Values of the `delivered` column.
enum class DeliveryState : std::int64_t { Pending = 0, Delivered = 1, Expired = 2 };

// A pending row without its body, which is read in slices (Spool::body).
struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::int64_t created_at = 0;   // seconds since the Unix epoch
  std::int64_t ttl_seconds = 0;  // 0: never expires
  PartProgress progress;
  // Its time to live ran out before it was begun: it is passed over and marked, never printed. A
  // message begun in parts is finished, its first parts having been seen.
  bool expired = false;
};

// What a drain records of a row it printed: delivered when it was whole or its last part, its
// progress then forgotten; else how far it has come in parts.
struct RowMark {
  std::int64_t id = 0;
  bool finished = false;
  PartProgress progress;
};

// Read-write for the commands that change a spool; read-only for the ones that only look.
enum class SpoolAccess { read_write, read_only };

class Spool {
 public:
  // Opens the spool file; throws ToolError on failure. Read-write creates it when missing and
  // switches it to the write-ahead log; read-only creates, switches and writes nothing (not even
  // the log's shared index), and fails on a missing file.
  explicit Spool(const std::filesystem::path& file, SpoolAccess access = SpoolAccess::read_write);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Keeps the write-ahead log bounded, then starts a write transaction, waiting for other writers
  // within the run's wait bound (zel/lock_wait.h), and creates the messages table when missing; throws ToolError on failure.
  void begin_write();
  // Commits the open transaction and does nothing after it; throws ToolError on failure (the
  // transaction is then rolled back).
  void commit();
  // Rolls back the open transaction, if any.
  void rollback() noexcept;

  // Queues one pending message; throws ToolError on failure.
  void insert(const std::string& from_id, const std::string& body, std::int64_t created_at);
  // Hands the pending rows to `take` one at a time in arrival order, in one read of the spool,
  // until `take` returns false, each marked expired or not as of `now` (seconds since the Unix
  // epoch); a spool without the messages table has none. Throws ToolError.
  void for_each_pending(std::int64_t now, const std::function<bool(SpoolRow&&)>& take);
  // True when a row after `id` is pending; throws ToolError on failure.
  bool has_pending_after(std::int64_t id);
  // Sets a row's delivery state; throws ToolError on failure.
  void set_state(std::int64_t id, DeliveryState state);
  // Inside a write transaction: a delivered row becomes pending again; false when no row with
  // this id is delivered. Throws ToolError.
  bool requeue(std::int64_t id);
  // The newest delivered row from `from_id` whose body is `body`, passing over the ids in
  // `passed`; 0 when there is none. Throws ToolError.
  std::int64_t newest_delivered(const std::string& from_id, const std::string& body,
                                const std::set<std::int64_t>& passed);
  // The body of row `id`, read in slices while the spool stays open; throws ToolError.
  std::unique_ptr<BodySource> body(std::int64_t id);
  // Records (inside a write transaction) how far row `id` has come in parts; a progress of
  // zero parts forgets it. Throws ToolError.
  void set_progress(std::int64_t id, const PartProgress& progress);
  // Inside a write transaction: forgets how far every message printed in parts has come, so each
  // starts again from part 1, and the parts recorded as carried.
  void forget_all_progress();
  // Inside a write transaction: part `part` of row `id`, cut into `part_count` parts, is in the
  // model's context already, so the drain passes over it; forgotten with the row's progress.
  void carry_part(std::int64_t id, std::int64_t part, std::int64_t part_count);
  // Every part recorded as carried; none when no part ever was. Throws ToolError.
  CarriedPartsByRow carried_parts();
  // Inside a write transaction: records that the inbox file `name`, whose bytes have
  // `fingerprint`, is being moved into the spool; false when an earlier run already moved this
  // very file (same name and same bytes) and died before removing it.
  bool claim_inbox_file(const std::string& name, const std::string& fingerprint);
  // Inside a write transaction: forgets the moved inbox files other than `present` (their files are gone).
  void forget_inbox_files_except(const std::vector<std::string>& present);
  // Inside a write transaction: forgets the moved inbox files `removed`, whose files are gone, so
  // that a later file under one of their names is a new message whatever it holds.
  void forget_inbox_files(const std::vector<std::string>& removed);

  // Inside a write transaction: removes delivered and expired rows (and their parts) that arrived
  // more than the retention before `now` (seconds since the Unix epoch), oldest first, a bounded
  // batch per call, and gives the pages they held back to the file system; a spool without
  // auto-vacuum keeps them for its next rows. Returns the rows removed; throws ToolError, having
  // undone its own changes and nothing else of the transaction.
  std::int64_t prune_delivered(std::int64_t now);
  // Outside any transaction: a spool another writer (or an older version) created without
  // auto-vacuum is rebuilt with it once its free pages pass a threshold, so that pruning shrinks
  // its file from then on. False when nothing was done; throws ToolError when the rebuild fails.
  bool adopt_incremental_vacuum();

 private:
  void execute(const char* sql);
  void open(const std::string& name, int flags);
  void use_write_ahead_log() noexcept;
  void begin_read();
  bool has_table(const char* name);
  bool has_whole_schema();
  std::int64_t pragma_value(const char* pragma);
  // True for a database file with no page yet, as a spool just created is.
  bool has_no_pages() noexcept;
  std::int64_t prune_old_rows(std::int64_t now);
  void prepare(const char* sql, sqlite3_stmt** statement, const char* what);
  // Folds the log back into the database and truncates it when it is past its bound; a failure
  // is harmless (the next write tries again).
  void bound_log() noexcept;
  std::string error_text(const std::string& what) const;
  [[noreturn]] void fail_with(const std::string& what);

  sqlite3* db_ = nullptr;
  std::string file_;
  bool in_transaction_ = false;
  // When the current wait for another connection's lock gives up (the busy handler's).
  std::chrono::steady_clock::time_point busy_give_up_;
};

// Inside a write transaction: records each mark in the spool; throws ToolError.
void record_marks(Spool& spool, const std::vector<RowMark>& marks);

// Rolls the spool's transaction back unless it was committed, on every path out of a scope.
class WriteTransaction {
 public:
  explicit WriteTransaction(Spool& spool) : spool_(spool) { spool_.begin_write(); }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() { spool_.rollback(); }
  void commit() { spool_.commit(); }

 private:
  Spool& spool_;
};

}  // namespace zel
