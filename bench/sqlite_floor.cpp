// The floor of a durable deliver into a SQLite spool: a static program that reads its standard
// input and commits it as one row of a write-ahead-log database with a full sync, keeping the log
// bounded as the tool does, and nothing else (no lookup, no checks). What a process that stores a
// message in such a database cannot do without.
//   bench_sqlite_floor DATABASE create   makes the database
//   bench_sqlite_floor DATABASE          commits standard input as one row, SQLite as it comes
//   bench_sqlite_floor DATABASE lean     the same with the least memory set-up that keeps the file
//                                        and its sharing as they are: no bulk page cache, no
//                                        lookaside, no memory statistics, one thread
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// The tool's bound: past 64 frames the log is folded back and truncated.
int keep_log_bounded(void*, sqlite3* db, const char* name, int frames) {
  if (frames > 64) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return SQLITE_OK;
}

// Before SQLite initialises: every buffer allocated as it is first used, none set up ahead.
void configure_lean_memory() {
  sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool lean = argc > 2 && std::strcmp(argv[2], "lean") == 0;
  if (lean) configure_lean_memory();
  std::string body;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) body.append(buffer, static_cast<size_t>(got));
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  if (argc > 2 && std::strcmp(argv[2], "create") == 0) {
    return sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE messages(id INTEGER PRIMARY KEY, body TEXT)",
                        nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_hook(db, keep_log_bounded, nullptr);
  if (sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO messages(body) VALUES (?)", -1, &insert, nullptr) != SQLITE_OK) return 1;
  sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
  const bool stored = sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  return sqlite3_close(db) == SQLITE_OK && stored ? 0 : 1;
}
