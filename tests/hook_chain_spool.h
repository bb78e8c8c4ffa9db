// The agent's message spool (spool.db in its perch), written and counted by the suite without the tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string_view>

struct sqlite3;

namespace hook_chain {

inline constexpr std::string_view create_messages_table_sql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";
inline constexpr std::string_view insert_message_sql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";
inline constexpr std::string_view count_delivered_sql = "SELECT COUNT(*) FROM messages WHERE delivered = 1";
inline constexpr std::string_view count_pending_sql = "SELECT COUNT(*) FROM messages WHERE delivered = 0";

// The one pending message seed_spool_message inserts.
inline constexpr std::string_view seeded_from_id = "friend";
inline constexpr std::string_view seeded_body = "Hello from integration test";

// An open spool connection; closed when released.
class SpoolConnection {
 public:
  SpoolConnection(sqlite3* database, std::filesystem::path path) : database_(database), path_(std::move(path)) {}
  SpoolConnection(SpoolConnection&& other) noexcept;
  SpoolConnection& operator=(SpoolConnection&& other) noexcept;
  SpoolConnection(const SpoolConnection&) = delete;
  SpoolConnection& operator=(const SpoolConnection&) = delete;
  ~SpoolConnection();

  sqlite3* get() const { return database_; }
  const std::filesystem::path& path() const { return path_; }  // as the suite named it

 private:
  sqlite3* database_;
  std::filesystem::path path_;
};

// Opens the spool at `db_path`, with a 5000 ms busy timeout; a missing one is created private. A
// link at `db_path` is refused.
SpoolConnection open_spool(const std::filesystem::path& db_path,
                           std::source_location where = std::source_location::current());

// Creates the messages table if missing and inserts one pending message from "friend".
void seed_spool_message(const SpoolConnection& connection,
                        std::source_location where = std::source_location::current());

// Creates the messages table if missing and inserts one pending message with the given sender,
// body and arrival time (Unix seconds).
void insert_spool_message(const SpoolConnection& connection, std::string_view from_id, std::string_view body,
                          std::int64_t created_at, std::source_location where = std::source_location::current());

// Runs a COUNT query and returns column 0 of its first row.
std::int64_t count_rows(const SpoolConnection& connection, std::string_view query,
                        std::source_location where = std::source_location::current());

}  // namespace hook_chain
