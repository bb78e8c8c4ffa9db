// Prepares sandbox homes for timing the tool, with the suite's own fixtures, so that the tool
// sees exactly what the suite gives it.
//
// usage: bench_zel_home create DIR AGENT SESSION  a fresh home at DIR with AGENT registered under SESSION
//        bench_zel_home seed DIR AGENT COUNT      adds COUNT pending messages to AGENT's spool; closing,
//                                                 the connection folds the log back and removes it
//        bench_zel_home seed-keeping-log DIR AGENT COUNT
//                                                 the same, leaving the log in place as the tool's own
//                                                 writers do (deliver closes without a checkpoint)
//        bench_zel_home perches DIR COUNT         registers COUNT more agents, each under a session of its own
//        bench_zel_home aged DIR AGENT COUNT ARRIVED delivered|pending
//                                                 adds COUNT rows of mixed sizes to AGENT's spool, arrived at
//                                                 Unix time ARRIVED, ARRIVED + 1, ... and delivered or
//                                                 pending: a history the tool's clock cannot make, written
//                                                 as any other writer of the spool could
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "runner/check.h"
#include "tests/hook_chain_fixtures.h"
#include "tests/hook_chain_spool.h"

namespace fs = std::filesystem;

namespace {

void create(const fs::path& target, const char* agent_id, const char* session_id) {
  fs::remove_all(target);
  hook_chain::SandboxHome home = hook_chain::setup_home(ZEL_BIN);
  hook_chain::register_agent(home.path(), agent_id, session_id);
  // Moved out of the handle's reach: its release then finds nothing to remove.
  fs::rename(home.path(), target);
}

void seed(const fs::path& home, const char* agent_id, long count, bool keep_log) {
  hook_chain::SpoolConnection spool = hook_chain::open_spool(hook_chain::perch_path(home, agent_id) / "spool.db");
  if (keep_log) sqlite3_db_config(spool.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  for (long index = 0; index < count; ++index) hook_chain::seed_spool_message(spool);
}

// Body sizes cycled through, 2.5 KB on average: short notes to long reports.
constexpr std::size_t delivered_body_sizes[] = {50, 300, 1200, 2500, 4000, 7000};

void add_aged(const fs::path& home, const char* agent_id, long count, long long arrived, bool delivered) {
  hook_chain::SpoolConnection spool = hook_chain::open_spool(hook_chain::perch_path(home, agent_id) / "spool.db");
  sqlite3* db = spool.get();
  const auto check = [db](int result, const char* what) {
    if (result != SQLITE_OK && result != SQLITE_DONE) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  };
  check(sqlite3_exec(db, std::string(hook_chain::create_messages_table_sql).c_str(), nullptr, nullptr, nullptr),
        "cannot create the messages table");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "cannot begin");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('bench-sender', ?1, ?2, ?3)",
                           -1, &insert, nullptr),
        "cannot prepare the insert");
  for (long index = 0; index < count; ++index) {
    const long long created_at = arrived + index;
    const std::string body(delivered_body_sizes[created_at % std::size(delivered_body_sizes)],
                           static_cast<char>('a' + created_at % 26));
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, created_at);
    sqlite3_bind_int(insert, 3, delivered ? 1 : 0);
    const int result = sqlite3_step(insert);
    if (result != SQLITE_DONE) sqlite3_finalize(insert);
    check(result, "cannot insert");
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "cannot commit");
}

void add_perches(const fs::path& home, long count) {
  for (long index = 0; index < count; ++index) {
    const std::string id = "bench-other-" + std::to_string(index);
    hook_chain::register_agent(home, id, "session-of-" + id);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 2 ? argv[1] : "";
  try {
    if (command == "create" && argc == 5) {
      create(argv[2], argv[3], argv[4]);
      return 0;
    }
    if (command == "perches" && argc == 4) {
      add_perches(argv[2], std::strtol(argv[3], nullptr, 10));
      return 0;
    }
    if (command == "aged" && argc == 7 && (std::string(argv[6]) == "delivered" || std::string(argv[6]) == "pending")) {
      add_aged(argv[2], argv[3], std::strtol(argv[4], nullptr, 10), std::strtoll(argv[5], nullptr, 10),
               std::string(argv[6]) == "delivered");
      return 0;
    }
    if ((command == "seed" || command == "seed-keeping-log") && argc == 5) {
      seed(argv[2], argv[3], std::strtol(argv[4], nullptr, 10), command == "seed-keeping-log");
      return 0;
    }
  } catch (const runner::TestFailure& failure) {
    std::fprintf(stderr, "bench_zel_home: %s\n", failure.text().c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_zel_home: %s\n", error.what());
    return 1;
  }
  std::fputs("usage: bench_zel_home create DIR AGENT SESSION | seed[-keeping-log] DIR AGENT COUNT | perches DIR COUNT"
             " | aged DIR AGENT COUNT ARRIVED delivered|pending\n", stderr);
  return 2;
}
