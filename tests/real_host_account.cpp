/*
 * Builds a temporary home directory and runs the host and zel inside it as child processes. The
 * constructor makes the home and puts a `zel` link in its `bin`; project() adds an agent's
 * directory and hooks settings when they are first needed. Launches share one path: environment()
 * supplies the variables, command_in() wraps the program in a shell, and then run_bounded() or a
 * pseudo-terminal starts it. An agent's endpoint has to be registered with use_endpoint() before
 * run_host(), prompt() or interactive(), which throw std::logic_error otherwise. The destructor
 * removes the home with what the runs left in it.
 */
#include "tests/real_host_account.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/process.h"

#ifndef REAL_HOST_HOOKS_FILE
#error "REAL_HOST_HOOKS_FILE must name docs/hooks.json"
#endif

namespace real_host {
namespace fs = std::filesystem;
namespace {

// The README's own example id, the one a user replaces with the agent's.
constexpr std::string_view readme_agent_id = "alice";

std::string read_file_or_throw(const fs::path& path) {
  auto [text, error] = platform::read_whole_file(path);
  if (error) throw std::runtime_error("cannot read " + path.string() + ": " + platform::describe(error));
  return text;
}

void write_file_or_throw(const fs::path& path, const std::string& text) {
  if (const auto error = platform::write_private_file(path, text)) {
    throw std::runtime_error("cannot write " + path.string() + ": " + platform::describe(error));
  }
}

// A variable set to nothing counts as unset, so an empty REAL_HOST_PROGRAM still leads to the PATH
// lookup.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> on_path(const std::string& name) {
  const auto path = setting("PATH");
  if (!path) return std::nullopt;
  std::stringstream directories(*path);
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    // An empty PATH entry conventionally means the current directory; it is skipped so that the
    // result doesn't depend on where the suite was started.
    if (directory.empty()) continue;
    const fs::path candidate = fs::path(directory) / name;
    std::error_code error;
    // With the error_code overload a missing or unreadable directory is just no match, and the
    // search goes on to the next entry instead of throwing.
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Starts a program in `directory` with the given environment: through /bin/sh, which changes
// directory and drops inherited settings that would point the host or zel elsewhere (the
// arguments are passed as positional parameters, never as shell text).
platform::Command command_in(const fs::path& directory, const fs::path& program, const std::vector<std::string>& args,
                             std::vector<std::pair<std::string, std::string>> env) {
  platform::Command command;
  command.program = "/bin/sh";
  // "real-host" becomes $0 and the directory $1, so after the shift "$@" is the program and its
  // arguments: {"-p", "hi"} ends as `exec program -p hi`. The exec replaces the shell, so the exit
  // code is the program's own, while 97 means the cd failed. Since the cd comes first, a relative
  // program path is resolved from `directory`. A variable on the unset list can't be passed
  // through `env` either.
  command.args = {"-c",
                  "cd -- \"$1\" || exit 97; shift; "
                  "unset QIM_HOME ZEL_SESSION_ID ANTHROPIC_AUTH_TOKEN CLAUDE_CONFIG_DIR CLAUDECODE CLAUDE_CODE_ENTRYPOINT "
                  "HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy "
                  "CLAUDE_CODE_SESSION_ID CLAUDE_PROJECT_DIR; exec \"$@\"",
                  "real-host", directory.string(), program.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = std::move(env);
  // A process group of its own lets one signal reach the helpers a program started as well as the
  // program.
  command.own_group = true;
  return command;
}

// Reports a failed start or wait through `failure`, which callers must check before they use the
// output. How the program itself ended, by exit code or by the deadline, is read from the returned
// value.
platform::ChildOutput run_bounded(const platform::Command& command, const std::string& input,
                                  std::chrono::steady_clock::duration limit, std::error_code& failure) {
  auto [child, spawn_error] = platform::Child::spawn(command);
  if (!child) {
    failure = spawn_error;
    return {};
  }
  platform::WaitLimits limits;
  // The clock starts after the spawn, and a steady clock keeps the limit right when the system
  // time is changed.
  limits.deadline = std::chrono::steady_clock::now() + limit;
  limits.output_grace = std::chrono::milliseconds(3000);
  // 16 << 20 is 16,777,216 bytes, so 16 MiB for stdout and the same for stderr.
  limits.kept_per_stream = std::size_t{16} << 20;
  auto [output, wait_error] = child->wait_with_output(input, limits);
  failure = wait_error;
  // `output` is a structured binding, which a plain return would copy; the move avoids copying up
  // to two large streams.
  return std::move(output);
}

std::string excerpt(const std::string& text) {
  if (text.size() <= 1500) return text;
  // Keeps both ends, as the cause of a failure may stand at either: 1501 bytes become 700 + 7 +
  // 700 = 1407.
  return text.substr(0, 700) + "\n[...]\n" + text.substr(text.size() - 700);
}

}  // namespace

HostSearch find_host() {
  if (const auto named = setting(host_program_setting)) {
    std::error_code error;
    // A setting that names no file ends the search with a reason. Falling back to PATH here would
    // quietly test another program than the one asked for.
    if (!fs::is_regular_file(*named, error)) {
      return {std::nullopt, std::string(host_program_setting) + " names " + *named + ", which is no file"};
    }
    return {HostProgram{*named, {}}, {}};
  }
  if (const auto found = on_path("claude")) return {HostProgram{*found, {}}, {}};
  return {std::nullopt, std::string("no host: `claude` is not on PATH and ") + host_program_setting + " is not set"};
}

std::string hooks_settings_for(const std::string& agent_id) {
  std::string text = read_file_or_throw(REAL_HOST_HOOKS_FILE);
  // The closing quote is part of the pattern, so a longer id such as `alice2` doesn't match. For
  // agent `bob` the match becomes `zel register bob"`.
  const std::string line = "zel register " + std::string(readme_agent_id) + "\"";
  const std::size_t at = text.find(line);
  // The second search starts one past the first hit; none or two hits both throw, as the
  // replacement would then be missing or incomplete.
  if (at == std::string::npos || text.find(line, at + 1) != std::string::npos) {
    throw std::runtime_error(std::string(REAL_HOST_HOOKS_FILE) + " should hold one `zel register alice` command");
  }
  // The id goes into the JSON text as it is, so it must hold no character that JSON would need
  // escaped.
  text.replace(at, line.size(), "zel register " + agent_id + "\"");
  return text;
}

std::string HostRun::summary() const {
  std::string text = "host run ";
  if (timed_out) {
    text += "ended at its time limit of " + std::to_string(host_run_limit.count()) + " s";
  } else {
    text += exit_code ? "exited with " + std::to_string(*exit_code) : std::string("ended by a signal");
  }
  return text + "\nstdout: " + excerpt(out) + "\nstderr: " + excerpt(err);
}

HostAccount::HostAccount(HostProgram host, fs::path zel_bin, bool make_state_directory)
    : host_(std::move(host)), zel_bin_(std::move(zel_bin)) {
  auto [temp, temp_error] = platform::temp_directory();
  if (temp_error) throw std::runtime_error("no temporary directory: " + platform::describe(temp_error));
  auto [home, error] = platform::create_private_temp_directory(temp.path, "real-host-");
  if (error) throw std::runtime_error("cannot make an account home in " + temp.path.string() + ": " + platform::describe(error));
  home_ = home;
  // zel found through PATH, as the hooks block names it.
  fs::create_directories(home_ / "bin");
  // `zel_bin` should be absolute: a relative link target is resolved from the `bin` directory, not
  // from the caller's.
  fs::create_symlink(zel_bin_, home_ / "bin" / "zel");
  if (make_state_directory) {
    if (const auto dir_error = platform::create_private_directory(state())) {
      throw std::runtime_error("cannot make " + state().string() + ": " + platform::describe(dir_error));
    }
  }
}

// A child returned by interactive() works inside this tree, so it should be dropped before the
// account is.
HostAccount::~HostAccount() { platform::remove_tree(home_); }

fs::path HostAccount::project(const std::string& agent_id) {
  const fs::path directory = home_ / "projects" / agent_id;
  // An existing settings file is left alone, so changes a test makes to it last through later
  // runs.
  if (!fs::exists(directory / ".claude" / "settings.json")) {
    fs::create_directories(directory / ".claude");
    write_file_or_throw(directory / ".claude" / "settings.json", hooks_settings_for(agent_id));
  }
  return directory;
}

void HostAccount::write_project_file(const std::string& agent_id, const std::string& name, const std::string& text) {
  write_file_or_throw(project(agent_id) / name, text);
}

std::vector<std::pair<std::string, std::string>> HostAccount::environment(const std::string& endpoint_url) const {
  // The account's `bin` comes first, so the linked zel wins over an installed one: PATH=/usr/bin
  // gives HOME/bin:/usr/bin.
  const std::string path = (home_ / "bin").string() + ":" + setting("PATH").value_or("/usr/bin:/bin");
  // HOME and TMPDIR both point into the account, so files written there go away with it. The API
  // key must stay the same string as the one interactive() lists as approved.
  return {{"HOME", home_.string()},
          {"PATH", path},
          {"ANTHROPIC_BASE_URL", endpoint_url},
          {"ANTHROPIC_API_KEY", "suite-dummy-key"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_ERROR_REPORTING", "1"},
          {"NO_PROXY", "127.0.0.1"},
          {"TMPDIR", home_.string()}};
}

HostRun HostAccount::run_host(const std::string& agent_id, const std::vector<std::string>& args, const std::string& input) {
  const fs::path directory = project(agent_id);
  std::error_code failure;
  const auto endpoint = endpoints_.find(agent_id);
  if (endpoint == endpoints_.end()) throw std::logic_error("no model endpoint for agent " + agent_id);
  auto output =
      run_bounded(command_in(directory, host_.program, args, environment(endpoint->second)), input, host_run_limit, failure);
  // Throws just when the run could not be started or waited for; a nonzero exit or a timeout comes
  // back in the HostRun for the test to judge.
  if (failure) throw std::runtime_error("cannot run the host " + host_.program.string() + ": " + platform::describe(failure));
  HostRun run;
  run.exit_code = output.exit_code;
  run.timed_out = output.killed == platform::KillReason::DeadlinePassed;
  run.out = std::move(output.stdout_bytes);
  run.err = std::move(output.stderr_bytes);
  // Parsing without exceptions turns plain text or cut-off output into a discarded value, which is
  // no object, so `session_id` and `result` stay empty.
  const auto result = nlohmann::json::parse(run.out, nullptr, false);
  if (result.is_object()) {
    run.session_id = result.value("session_id", "");
    run.result = result.value("result", "");
  }
  return run;
}

HostRun HostAccount::prompt(const std::string& agent_id, const std::string& prompt_text, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-p", prompt_text, "--output-format", "json"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_host(agent_id, args);
}

platform::TerminalChild HostAccount::interactive(const std::string& agent_id, const std::vector<std::string>& args) {
  const fs::path directory = project(agent_id);
  const auto endpoint = endpoints_.find(agent_id);
  if (endpoint == endpoints_.end()) throw std::logic_error("no model endpoint for agent " + agent_id);
  // What the interactive program asks on a first run, answered as a user who went through it once.
  nlohmann::json account = {{"hasCompletedOnboarding", true},
                            {"theme", "dark"},
                            {"customApiKeyResponses", {{"approved", {"suite-dummy-key"}}, {"rejected", nlohmann::json::array()}}},
                            {"projects", nlohmann::json::object()}};
  // The key has to be the same path that command_in() changes into, or the trust answer would not
  // apply to the folder the host opens.
  account["projects"][directory.string()] = {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}};
  // The file is written anew at each start, so it lists just the current agent's project and drops
  // what an earlier run stored in it.
  write_file_or_throw(home_ / ".claude.json", account.dump());
  // The local variable hides the member function of the same name, hence `this->`.
  auto environment = this->environment(endpoint->second);
  environment.push_back({"TERM", "xterm-256color"});
  auto [child, error] = platform::TerminalChild::spawn(command_in(directory, host_.program, args, environment), 160, 50);
  if (!child) throw std::runtime_error("cannot start the interactive host on a terminal: " + platform::describe(error));
  return std::move(*child);
}

// Runs in the home, not in a project, so no agent needs to be set up first. ZelRun has no timeout
// flag: a run cut off at 60 s shows by its missing exit code.
ZelRun HostAccount::zel(const std::vector<std::string>& args, const std::string& input) const {
  std::error_code failure;
  // No endpoint: zel never talks to the model; one that does reaches nothing.
  auto output =
      run_bounded(command_in(home_, zel_bin_, args, environment("http://127.0.0.1:9")), input, std::chrono::seconds(60), failure);
  if (failure) throw std::runtime_error("cannot run " + zel_bin_.string() + ": " + platform::describe(failure));
  return {output.exit_code, std::move(output.stdout_bytes), std::move(output.stderr_bytes)};
}

}  // namespace real_host
