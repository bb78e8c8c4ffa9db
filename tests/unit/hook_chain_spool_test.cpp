// The spool fixture: exact SQL, the seeded row, counting, and its failure text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "runner/check.h"
#include "tests/hook_chain_fixtures.h"
#include "tests/hook_chain_spool.h"
#include "tests/hook_chain_text.h"
#include "tests/support/failure_of.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// Returns the row with this id as its six columns joined by "|", or an empty string when no row
// matches, so a missing row shows up as a mismatch in the caller's comparison.
std::string row_text(const SpoolConnection& connection, std::int64_t id) {
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM messages WHERE id = " +
                          std::to_string(id);
  // EXPECT lets the function go on after a failed prepare: the statement is then still null, the
  // step does not yield a row, and finalizing null does nothing.
  EXPECT_EQ(sqlite3_prepare_v2(connection.get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
  std::string text;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    for (int column = 0; column < 6; ++column) {
      if (column > 0) text += "|";
      // SQLite converts the integer columns to text here. The pointer lasts only until the
      // statement is stepped or finalized, so the bytes are copied at once. A NULL column would
      // give a null pointer, so the row must hold a value in each of the six.
      text += reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    }
  }
  sqlite3_finalize(statement);
  return text;
}

TEST(SpoolSql, CreateTableTextIsExact) {
  // The length covers the middle of the statement, which the two checks below leave out; they pin
  // the ends, line breaks and indentation included.
  EXPECT_EQ(create_messages_table_sql.size(), 306u);
  EXPECT_TRUE(create_messages_table_sql.starts_with("CREATE TABLE IF NOT EXISTS messages (\n            id "));
  EXPECT_TRUE(create_messages_table_sql.ends_with("DEFAULT 0\n        )"));
}

TEST(Spool, SeedsOnePendingRowIntoANewSpool) {
  SandboxHome home = setup_home("/zel");
  const auto db_path = home.path() / "spool.db";
  {
    SpoolConnection connection = open_spool(db_path);
    seed_spool_message(connection);
  }
  // The first connection's scope has ended, so the row is read back through a connection that did
  // not write it.
  SpoolConnection connection = open_spool(db_path);
  EXPECT_EQ(row_text(connection, 1), "1|friend|Hello from integration test|0|0|0");
  EXPECT_EQ(count_rows(connection, count_pending_sql), 1);
  EXPECT_EQ(count_rows(connection, count_delivered_sql), 0);
}

TEST(Spool, SeedingAnExistingTableAddsOneRowAndKeepsTheOthers) {
  SandboxHome home = setup_home("/zel");
  SpoolConnection connection = open_spool(home.path() / "spool.db");
  seed_spool_message(connection);
  // Marking the first row delivered tells the two rows apart: if the second seeding reset or
  // replaced it, row 1 would no longer end in 1.
  ASSERT_EQ(sqlite3_exec(connection.get(), "UPDATE messages SET delivered = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  seed_spool_message(connection);
  EXPECT_EQ(row_text(connection, 1), "1|friend|Hello from integration test|0|0|1");
  EXPECT_EQ(row_text(connection, 2), "2|friend|Hello from integration test|0|0|0");
  EXPECT_EQ(count_rows(connection, count_delivered_sql), 1);
  EXPECT_EQ(count_rows(connection, count_pending_sql), 1);
}

using test_support::failure_of;

// Each failure names the step and the spool it failed on, then SQLite's own text.
TEST(Spool, FailuresNameTheStepAndTheSpool) {
  SandboxHome home = setup_home("/zel");
  const std::string prefix = std::string(runner::unexpected_error_text) + ": ";
  // SQLite can create a missing database file but not its missing directory, so the open fails
  // with SQLITE_CANTOPEN, code 14.
  const fs::path unreachable = home.path() / "no-perch" / "spool.db";
  auto missing_directory = failure_of([&] { open_spool(unreachable); });
  ASSERT_TRUE(missing_directory);
  EXPECT_TRUE(missing_directory->starts_with(prefix + "cannot open the spool database " + path_text(unreachable) + ": "))
      << *missing_directory;
  EXPECT_NE(missing_directory->find("(code 14)"), std::string::npos) << *missing_directory;

  // A messages table the tool made without the suite's columns makes the insert fail.
  const fs::path spool = home.path() / "spool.db";
  SpoolConnection connection = open_spool(spool);
  ASSERT_EQ(sqlite3_exec(connection.get(), "CREATE TABLE messages (id INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
  auto bad_table = failure_of([&] { seed_spool_message(connection); });
  ASSERT_TRUE(bad_table);
  EXPECT_TRUE(bad_table->starts_with(prefix + "cannot add a message to the spool database " + path_text(spool) +
                                     ": table messages has no column named from_id"))
      << *bad_table;
  // The refused insert leaves the one-column table in place, so the same connection now fails on
  // the delivered column that the count filters by.
  auto bad_query = failure_of([&] { count_rows(connection, count_pending_sql); });
  ASSERT_TRUE(bad_query);
  EXPECT_TRUE(bad_query->starts_with(prefix + "cannot count the messages in the spool database " + path_text(spool) +
                                     ": no such column: delivered"))
      << *bad_query;
}

}  // namespace
}  // namespace hook_chain
