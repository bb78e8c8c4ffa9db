// A throw-away account on which the real host runs: its own HOME, one project directory per agent
// whose `.claude/settings.json` holds the README's hooks block for that agent, a directory on PATH
// holding `zel`, and runs of the host bounded in time, against the suite's model endpoint only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pseudo_terminal.h"

namespace real_host {

// The host program the suite runs and the version it reports.
struct HostProgram {
  std::filesystem::path program;
  std::string version;
};

// The setting naming the host's program; without it the suite looks for `claude` on PATH.
inline constexpr const char* host_program_setting = "REAL_HOST_PROGRAM";

// The host to run, or why there is none (one line).
struct HostSearch {
  std::optional<HostProgram> host;
  std::string why_none;
};
HostSearch find_host();

struct HostRun {
  std::optional<std::int32_t> exit_code;  // nullopt: ended by a signal or by the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string session_id;  // from the run's JSON result; empty when it printed none
  std::string result;      // the result's text
  // What a failure text shows of the run.
  std::string summary() const;
};

struct ZelRun {
  std::optional<std::int32_t> exit_code;
  std::string out;
  std::string err;
};

// How long one run of the host may take; it is ended, with every process it started, past it.
inline constexpr std::chrono::seconds host_run_limit{150};

class HostAccount {
 public:
  // `make_state_directory`: creates the state directory (~/.qim) owner-only first, as an account
  // that has used zel before has it; false leaves the account as fresh as a new one.
  HostAccount(HostProgram host, std::filesystem::path zel_bin, bool make_state_directory = true);
  HostAccount(const HostAccount&) = delete;
  HostAccount& operator=(const HostAccount&) = delete;
  ~HostAccount();

  std::filesystem::path home() const { return home_; }
  std::filesystem::path state() const { return home_ / ".qim"; }
  // The model endpoint agent `agent_id`'s host talks to (each agent may have its own).
  void use_endpoint(const std::string& agent_id, std::string url) { endpoints_[agent_id] = std::move(url); }
  // The project directory of agent `agent_id`, made on first use with the hooks block for it.
  std::filesystem::path project(const std::string& agent_id);
  // Writes `text` to `name` in the agent's project (files its model's Read calls read).
  void write_project_file(const std::string& agent_id, const std::string& name, const std::string& text);

  // Runs the host for agent `agent_id` in its project: `claude ARGS...`, within host_run_limit.
  HostRun run_host(const std::string& agent_id, const std::vector<std::string>& args, const std::string& input = {});
  // `claude -p PROMPT --output-format json EXTRA...`.
  HostRun prompt(const std::string& agent_id, const std::string& prompt_text, const std::vector<std::string>& extra = {});
  // Starts the interactive host for agent `agent_id` on a pseudo-terminal of its own (`claude
  // ARGS...`), the account's settings answering its first-run questions (onboarding, the key, the
  // folder's trust). The caller types at it; it is ended with everything it started when dropped.
  platform::TerminalChild interactive(const std::string& agent_id, const std::vector<std::string>& args);
  // Runs zel itself on this account, as a person or a script would: `zel ARGS...` with `input`.
  ZelRun zel(const std::vector<std::string>& args, const std::string& input = {}) const;

 private:
  std::vector<std::pair<std::string, std::string>> environment(const std::string& endpoint_url) const;

  HostProgram host_;
  std::filesystem::path zel_bin_;
  std::map<std::string, std::string> endpoints_;
  std::filesystem::path home_;
};

// The README's hooks block (docs/hooks.json) with agent `agent_id` in its register line.
std::string hooks_settings_for(const std::string& agent_id);

}  // namespace real_host
