// Prepares sandbox homes for timing the tool, with the suite's own fixtures, so that the tool
// sees exactly what the suite gives it.
//
// usage: bench_zel_home create DIR AGENT SESSION  a fresh home at DIR with AGENT registered under SESSION
//        bench_zel_home seed DIR AGENT COUNT      adds COUNT pending messages to AGENT's spool
//        bench_zel_home perches DIR COUNT         registers COUNT more agents, each under a session of its own
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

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

void seed(const fs::path& home, const char* agent_id, long count) {
  hook_chain::SpoolConnection spool = hook_chain::open_spool(hook_chain::perch_path(home, agent_id) / "spool.db");
  for (long index = 0; index < count; ++index) hook_chain::seed_spool_message(spool);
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
    if (command == "seed" && argc == 5) {
      seed(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
      return 0;
    }
  } catch (const runner::TestFailure& failure) {
    std::fprintf(stderr, "bench_zel_home: %s\n", failure.text().c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_zel_home: %s\n", error.what());
    return 1;
  }
  std::fputs("usage: bench_zel_home create DIR AGENT SESSION | seed DIR AGENT COUNT | perches DIR COUNT\n", stderr);
  return 2;
}
