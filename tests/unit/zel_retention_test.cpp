// How long the reference zel tool keeps delivered messages, and that its spool shrinks once they
// are gone: rows aged by writing their arrival time straight into the spool with SQLite, as another
// writer of the spool could, then runs of the built tool that mark rows and so prune.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/tool_sandbox.h"

namespace {

namespace fs = std::filesystem;
using test_support::utf8;

constexpr std::int64_t hour = 60 * 60;
constexpr std::int64_t day = 24 * hour;
const std::string agent = "alice";
const std::string session = "session-of-alice";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The spool opened as another writer opens it; every failure ends the test with SQLite's reason.
class SpoolWriter {
 public:
  explicit SpoolWriter(const fs::path& file) {
    if (sqlite3_open_v2(utf8(file).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << utf8(file) << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;
  ~SpoolWriter() { sqlite3_close(db_); }

  void execute(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "unknown error");
    }
    sqlite3_free(error);
  }
  std::int64_t insert(const std::string& from_id, const std::string& body, std::int64_t created_at,
                      std::int64_t delivered) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO messages (from_id, body, created_at, delivered) VALUES (?1, ?2, ?3, ?4)", -1,
                       &statement, nullptr);
    sqlite3_bind_text(statement, 1, from_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, created_at);
    sqlite3_bind_int64(statement, 4, delivered);
    if (sqlite3_step(statement) != SQLITE_DONE) ADD_FAILURE() << "cannot insert: " << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return sqlite3_last_insert_rowid(db_);
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return values;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(statement);
    return values;
  }
  std::int64_t count(const std::string& sql) {
    const auto values = column(sql);
    return values.empty() ? -1 : std::stoll(values.front());
  }

 private:
  sqlite3* db_ = nullptr;
};

class Retention : public ::testing::Test {
 protected:
  Retention() : home_("zel-retention-test-", ZEL_TOOL_PATH) { home_.register_agent(agent, session); }

  fs::path spool() const { return home_.perch(agent) / "spool.db"; }

  // A spool the tool created, with every row it held removed: the rows a test writes come first.
  void create_empty_spool_by_tool() {
    ASSERT_EQ(home_.deliver(agent, "setup", "setup\n").exit_code, 0);
    SpoolWriter(spool()).execute("DELETE FROM messages");
  }
  // A spool another writer created, with only the messages table and no log.
  void create_spool_as_other_writer() {
    SpoolWriter(spool()).execute(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0)");
  }

  // A run that marks rows, which is when the tool prunes: one new message delivered and shown.
  void marking_run() {
    ASSERT_EQ(home_.deliver(agent, "trigger", "new message\n").exit_code, 0);
    const auto run = home_.hook_check(session);
    ASSERT_NE(run.out.find("new message"), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;
  }

  // The spool's bytes on disk, its log included, as after the last run.
  std::uintmax_t spool_bytes() const {
    std::uintmax_t bytes = fs::file_size(spool());
    std::error_code missing;
    const auto log = fs::file_size(fs::path(spool()) += "-wal", missing);
    return missing ? bytes : bytes + log;
  }

  test_support::ToolSandbox home_;
};

TEST_F(Retention, RowsDeliveredOrExpiredMoreThanADayAgoAreRemovedWithTheirPartsAndEveryOtherRowStays) {
  ASSERT_NO_FATAL_FAILURE(create_empty_spool_by_tool());
  struct Row {
    const char* sender;
    std::int64_t age;
    std::int64_t delivered;  // 0 pending, 1 delivered, 2 expired
    bool kept;
  };
  // In arrival (id) order.
  const Row rows[] = {
      {"delivered-two-days-ago", 2 * day, 1, false},
      {"pending-two-days", 2 * day, 0, true},  // shown by the run below, and still there after it
      {"expired-two-days-ago", 2 * day, 2, false},
      {"delivered-25-hours-ago", 25 * hour, 1, false},
      {"delivered-23-hours-ago", 23 * hour, 1, true},
      // After a younger row: the walk stops at the first row within the retention (a clock set back).
      {"delivered-later-dated-two-days-ago", 2 * day, 1, true},
  };
  std::map<std::string, std::int64_t> ids;
  {
    SpoolWriter writer(spool());
    const std::int64_t now = unix_now();
    for (const Row& row : rows) {
      ids[row.sender] = writer.insert(row.sender, std::string("body of ") + row.sender, now - row.age, row.delivered);
      writer.execute("INSERT INTO message_parts (message_id, parts_printed, part_count, next_offset) VALUES (" +
                     std::to_string(ids[row.sender]) + ", 1, 3, 10)");
    }
    // The pending row is shown whole by the run; its stale progress would cut it.
    writer.execute("DELETE FROM message_parts WHERE message_id = " + std::to_string(ids["pending-two-days"]));
  }
  ASSERT_NO_FATAL_FAILURE(marking_run());

  SpoolWriter reader(spool());
  for (const Row& row : rows) {
    const std::string id = std::to_string(ids[row.sender]);
    EXPECT_EQ(reader.count("SELECT COUNT(*) FROM messages WHERE id = " + id), row.kept ? 1 : 0) << row.sender;
    if (!row.kept) {
      EXPECT_EQ(reader.count("SELECT COUNT(*) FROM message_parts WHERE message_id = " + id), 0) << row.sender;
    }
  }
  EXPECT_EQ(reader.count("SELECT delivered FROM messages WHERE from_id = 'pending-two-days'"), 1)
      << "the old pending row was shown by the run and marked delivered";
  EXPECT_EQ(reader.count("SELECT COUNT(*) FROM messages WHERE from_id = 'trigger'"), 1);
}

TEST_F(Retention, ManyOldRowsAreRemovedOverSeveralRunsUntilNoneIsLeft) {
  ASSERT_NO_FATAL_FAILURE(create_empty_spool_by_tool());
  constexpr int old_rows = 5000;
  {
    SpoolWriter writer(spool());
    const std::int64_t arrived = unix_now() - 3 * day;
    writer.execute("BEGIN");
    for (int index = 0; index < old_rows; ++index) writer.insert("old", "a short body", arrived + index, 1);
    writer.execute("COMMIT");
  }
  const auto old_left = [&] {
    return SpoolWriter(spool()).count("SELECT COUNT(*) FROM messages WHERE from_id = 'old'");
  };
  ASSERT_NO_FATAL_FAILURE(marking_run());
  const std::int64_t after_one_run = old_left();
  EXPECT_LT(after_one_run, old_rows) << "the first run removed nothing";
  EXPECT_GT(after_one_run, 0) << "one run removed all " << old_rows << " rows: its work is not bounded";
  for (int run = 0; run < 100 && old_left() > 0; ++run) ASSERT_NO_FATAL_FAILURE(marking_run());
  EXPECT_EQ(old_left(), 0);
}

TEST_F(Retention, ARemovalThatFailsIsReportedAndTheRunsMessagesAreStillMarked) {
  ASSERT_NO_FATAL_FAILURE(create_empty_spool_by_tool());
  {
    SpoolWriter writer(spool());
    writer.insert("old", "delivered two days ago", unix_now() - 2 * day, 1);
    // Another writer's rule that refuses every removal.
    writer.execute("CREATE TRIGGER keep_messages BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'kept'); END");
  }
  ASSERT_EQ(home_.deliver(agent, "trigger", "new message\n").exit_code, 0);
  const auto marking = home_.hook_check(session);
  EXPECT_NE(marking.out.find("new message"), std::string::npos) << marking.out;
  EXPECT_NE(marking.err.find("kept"), std::string::npos) << marking.err;
  EXPECT_EQ(SpoolWriter(spool()).count("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 0)
      << "the printed message was not marked";
  EXPECT_EQ(home_.hook_check(session).out, "") << "the printed message was shown again";
}

TEST_F(Retention, TheFileShrinksOncePrunedWhoeverCreatedTheSpool) {
  for (const bool created_by_tool : {true, false}) {
    SCOPED_TRACE(created_by_tool ? "a spool the tool created" : "a spool another writer created without auto-vacuum");
    std::error_code absent;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(fs::path(spool()) += suffix, absent);
    if (created_by_tool) {
      ASSERT_NO_FATAL_FAILURE(create_empty_spool_by_tool());
    } else {
      ASSERT_NO_FATAL_FAILURE(create_spool_as_other_writer());
    }
    {
      SpoolWriter writer(spool());
      const std::int64_t arrived = unix_now() - 2 * day;
      writer.execute("BEGIN");
      for (int index = 0; index < 2000; ++index) {
        writer.insert("old", std::string(4000, static_cast<char>('a' + index % 26)), arrived + index, 1);
      }
      writer.execute("COMMIT");
      writer.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::uintmax_t full = spool_bytes();
    ASSERT_GT(full, 8'000'000u);
    for (int run = 0; run < 50 && SpoolWriter(spool()).count("SELECT COUNT(*) FROM messages WHERE from_id = 'old'") > 0;
         ++run) {
      ASSERT_NO_FATAL_FAILURE(marking_run());
    }
    EXPECT_EQ(SpoolWriter(spool()).count("SELECT COUNT(*) FROM messages WHERE from_id = 'old'"), 0);
    EXPECT_LT(spool_bytes(), full / 10) << "from " << full << " bytes";
  }
}

}  // namespace

// A write completes whatever part of the schema a spool lacks, or drops the old record of moved
// inbox files, whoever made the spool; only a spool holding all of it is spared the statements.
TEST_F(Retention, AWriteCompletesTheSchemaOfASpoolThatLacksAnyPartOfIt) {
  struct Case {
    const char* name;
    bool made_by_tool;     // else by another writer, with the messages table only
    const char* change;    // applied to it before the write
  };
  const std::vector<Case> cases = {
      {"another writer's spool", false, ""},
      {"no pending index", true, "DROP INDEX messages_pending"},
      {"no parts table", true, "DROP TABLE message_parts"},
      {"no inbox claims table", true, "DROP TABLE inbox_claims"},
      {"the old moves table", true, "CREATE TABLE inbox_moves (file_name TEXT PRIMARY KEY)"},
      {"the old moves table in capitals", true, "CREATE TABLE INBOX_MOVES (file_name TEXT PRIMARY KEY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(spool()) += suffix);
    if (c.made_by_tool) {
      ASSERT_NO_FATAL_FAILURE(create_empty_spool_by_tool());
    } else {
      ASSERT_NO_FATAL_FAILURE(create_spool_as_other_writer());
    }
    if (*c.change) SpoolWriter(spool()).execute(c.change);
    ASSERT_NO_FATAL_FAILURE(marking_run());
    SpoolWriter reader(spool());
    EXPECT_EQ(reader.count("SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN "
                           "('messages', 'message_parts', 'inbox_claims')) OR (type = 'index' AND name = 'messages_pending')"),
              4);
    EXPECT_EQ(reader.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'inbox_moves' COLLATE NOCASE"), 0);
    EXPECT_EQ(reader.count("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 0);
  }
}
