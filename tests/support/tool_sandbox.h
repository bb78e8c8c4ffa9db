// A throw-away home for running a zel tool as a child process: its state directory, agents
// registered as the suite registers them, the environment that points the tool at it, and one
// call per subcommand with the suite's payloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/directories.h"
#include "platform/process.h"
#include "tests/hook_chain_fixtures.h"
#include "tests/hook_chain_tool.h"
#include "tests/support/child_run.h"
#include "tests/support/file_bytes.h"

namespace test_support {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ToolRun {
  std::optional<std::int32_t> exit_code;  // nullopt: ended by a signal
  std::string out;
  std::string err;
};

// Starts `program` with `args` and `env`, feeds `input`, and collects everything.
inline ToolRun run_tool(const std::filesystem::path& program, std::vector<std::string> args, std::string_view input,
                        const Environment& env, InputUse input_use = InputUse::MustBeRead) {
  platform::Command command;
  command.program = program;
  command.args = std::move(args);
  command.env = env;
  auto output = run_child(command, input, input_use);
  return ToolRun{output.exit_code, std::move(output.stdout_bytes), std::move(output.stderr_bytes)};
}

// Removed with everything in it when it goes out of scope.
class ToolSandbox {
 public:
  ToolSandbox(std::string_view directory_stem, std::filesystem::path tool) : tool_(std::move(tool)) {
    std::random_device random;
    for (;;) {
      home_ = std::filesystem::temp_directory_path() /
              (std::string(directory_stem) + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(home_)) break;
    }
    std::filesystem::create_directories(state());
    // Owner only, as the tool's own registration leaves it; a wider one is reported by the tool.
    std::filesystem::permissions(state(), std::filesystem::perms::owner_all);
  }
  ToolSandbox(const ToolSandbox&) = delete;
  ToolSandbox& operator=(const ToolSandbox&) = delete;
  // Through the platform layer, which removes paths longer than Windows' plain limit (a perch of
  // a long id) where std::filesystem cannot.
  ~ToolSandbox() { platform::remove_tree(home_); }

  std::filesystem::path root() const { return home_; }
  std::filesystem::path state() const { return home_ / ".qim"; }
  std::filesystem::path perches() const { return state() / "zelery"; }
  std::filesystem::path perch(const std::string& agent_id) const { return hook_chain::perch_path(home_, agent_id); }
  std::filesystem::path session_cache() const { return perches() / ".session-cache"; }

  // Registers an agent as the tool's own registration does, with the suite's record: inbox, info
  // record, ready marker last.
  std::filesystem::path register_agent(const std::string& agent_id, const std::string& session_id) const {
    const std::filesystem::path perch = this->perch(agent_id);
    std::filesystem::create_directories(perch / "inbox");
    write_bytes(perch / "info.json", hook_chain::info_record_text(agent_id, session_id));
    write_bytes(perch / "ready", "");
    return perch;
  }

  // Moves the modification times of the agent's spool files a minute back, as if no writer had
  // touched them lately: the tool trusts only a look at files whose times are older than a
  // coarse clock's tick.
  void settle_spool(const std::string& agent_id) const {
    for (const char* suffix : {"", "-wal"}) {
      auto file = perch(agent_id) / "spool.db";
      file += suffix;
      std::error_code missing;
      std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1),
                                       missing);
    }
  }
  // The same for the perches directory, as if no perch had been added or removed lately; where a
  // directory's time cannot be set (Windows), waits until the tool's 2-second tick has passed.
  void settle_perches() const {
    std::error_code error;
    std::filesystem::last_write_time(perches(), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1),
                                     error);
    if (error) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }

  Environment environment(const std::string& session_id = "") const {
    const std::string home = utf8(home_);
    return {{"HOME", home}, {"USERPROFILE", home}, {"QIM_HOME", utf8(state())}, {"ZEL_SESSION_ID", session_id}};
  }

  ToolRun run(std::vector<std::string> args, std::string_view input, const std::string& session_id = "") const {
    return run_tool(tool_, std::move(args), input, environment(session_id));
  }
  ToolRun hook_check(const std::string& session_id) const {
    return run({"hook-check"}, hook_chain::hook_check_payload(session_id), session_id);
  }
  ToolRun hook_idle(const std::string& session_id) const {
    return run({"hook-idle"}, hook_chain::hook_idle_payload(session_id), session_id);
  }
  ToolRun deliver(const std::string& receiver, const std::string& sender, const std::string& body) const {
    return run({"deliver", receiver, sender}, body);
  }
  // `status` reads no standard input; ZEL_SESSION_ID is `session_id`.
  ToolRun status(std::vector<std::string> arguments, const std::string& session_id = "") const {
    arguments.insert(arguments.begin(), "status");
    return run(std::move(arguments), "", session_id);
  }

 private:
  std::filesystem::path tool_;
  std::filesystem::path home_;
};

}  // namespace test_support
