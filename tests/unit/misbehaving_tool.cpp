// Stands in for the tool the way real hook tools misbehave: it runs the real tool (its standard
// streams passed straight on), then, as MISBEHAVIOUR says, waits on a child, leaves a process
// holding its output, leaves a detached helper behind, leaves a read-only directory in the home,
// floods its output or reports descriptors it inherited. Each helper it starts writes its pid into
// the directory MISBEHAVIOUR_PIDS, so that a test can check that none survives.
//   misbehaving_tool ARG...                         (as the tool)
//   misbehaving_tool --helper sleep MILLISECONDS     (a helper)
//   misbehaving_tool --helper late-write FILE MILLISECONDS
//   misbehaving_tool --launch-with-open-descriptors PROGRAM [ARG...]   (POSIX launchers: descriptors
//   misbehaving_tool --launch-with-nonblocking-stdout PROGRAM [ARG...]  10 and 251 left open; a small,
//   misbehaving_tool --launch-with-closed-stdout PROGRAM [ARG...]       non-blocking or a closed stdout)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/files.h"
#include "platform/process.h"

#ifndef REAL_ZEL
#error "REAL_ZEL must give the path of the tool to run"
#endif

namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void record_own_pid() {
  const auto directory = variable("MISBEHAVIOUR_PIDS");
  if (!directory) return;
  const std::string pid = std::to_string(platform::current_process_id());
  std::ofstream(fs::path(*directory) / pid) << pid;
}

int run_helper(const std::vector<std::string>& args) {
  record_own_pid();
  if (args.size() == 2 && args[0] == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(args[1])));
    return 0;
  }
  if (args.size() == 3 && args[0] == "late-write") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(args[2])));
    std::ofstream(args[1]) << "written after the tool had exited";
    return 0;
  }
  std::fputs("misbehaving_tool: unknown helper\n", stderr);
  return 2;
}

platform::Command helper(const fs::path& self, std::vector<std::string> args, platform::StreamMode output) {
  platform::Command command;
  command.program = self;
  command.args = {"--helper"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.stdin_mode = platform::StreamMode::Null;
  command.stdout_mode = output;
  command.stderr_mode = platform::StreamMode::Null;
  return command;
}

// Starts a helper and leaves it running: the caller ends without waiting for it.
void start_and_leave(const platform::Command& command) {
  auto [child, error] = platform::Child::spawn(command);
  if (!child) {
    std::fprintf(stderr, "misbehaving_tool: cannot start a helper: %s\n", platform::describe(error).c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  new platform::Child(std::move(*child));  // never destroyed: its destructor would wait
}

int run_real_tool(const std::vector<std::string>& args) {
  platform::Command command;
  command.program = REAL_ZEL;
  command.args = args;
  command.stdin_mode = command.stdout_mode = command.stderr_mode = platform::StreamMode::Inherit;
  auto [child, error] = platform::Child::spawn(command);
  if (!child) {
    std::fprintf(stderr, "misbehaving_tool: cannot start the tool: %s\n", platform::describe(error).c_str());
    return 2;
  }
  auto [output, wait_error] = child->wait_with_output();
  return output.exit_code.value_or(2);
}

void leave_read_only_directory(const fs::path& home) {
  const fs::path locked = home / ".qim" / "locked";
  fs::create_directories(locked / "inner");
  std::ofstream(locked / "inner" / "file") << "kept";
#ifdef _WIN32
  SetFileAttributesW((locked / "inner" / "file").c_str(), FILE_ATTRIBUTE_READONLY);
#else
  ::chmod((locked / "inner").c_str(), 0500);
  ::chmod(locked.c_str(), 0500);
#endif
}

// Descriptors above the standard streams that this process holds (POSIX), as "n n ...".
std::string inherited_descriptors() {
  std::string found;
#ifndef _WIN32
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) return found;
  while (const dirent* entry = ::readdir(descriptors)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(descriptors)) continue;
    found += (found.empty() ? "" : " ") + std::string(entry->d_name);
  }
  ::closedir(descriptors);
#endif
  return found;
}

#ifndef _WIN32
int launch(std::string_view how, char** program_and_args) {
  if (how == "--launch-with-open-descriptors") {
    const int null = ::open("/dev/null", O_RDONLY);  // no close-on-exec: inherited, as a careless shell would
    for (int target : {10, 251}) ::dup2(null, target);
    ::close(null);
  } else if (how == "--launch-with-nonblocking-stdout") {
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);  // the smallest pipe: a report soon fills it
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  } else if (how == "--launch-with-closed-stdout") {
    ::close(STDOUT_FILENO);
  } else {
    std::fputs("misbehaving_tool: unknown launcher\n", stderr);
    return 2;
  }
  ::execv(program_and_args[0], program_and_args);
  std::perror("misbehaving_tool: execv");
  return 127;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--helper") return run_helper({args.begin() + 1, args.end()});
#ifndef _WIN32
  if (argc > 2 && args[0].starts_with("--launch-with-")) return launch(args[0], argv + 2);
#endif
  const fs::path self = fs::absolute(argv[0]);
  const std::string mode = variable("MISBEHAVIOUR").value_or("");
  const fs::path home = variable("HOME").value_or(".");

  if (mode == "holding-grandchild") {
    start_and_leave(helper(self, {"sleep", "600000"}, platform::StreamMode::Inherit));
  }
  const int status = run_real_tool(args);
  if (mode == "sleeping-child") {
    auto [child, error] = platform::Child::spawn(helper(self, {"sleep", "30000"}, platform::StreamMode::Null));
    if (child) child->wait_with_output();
  } else if (mode == "daemoniser") {
    start_and_leave(helper(self, {"late-write", (home / ".qim" / "late-helper").string(), "1000"},
                           platform::StreamMode::Null));
  } else if (mode == "read-only-dir") {
    leave_read_only_directory(home);
  } else if (mode == "flood") {
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 3; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
  } else if (mode == "descriptor-report") {
    const std::string found = inherited_descriptors();
    if (!found.empty()) {
      std::fprintf(stderr, "inherited descriptors: %s\n", found.c_str());
      std::fflush(stderr);
      return 3;
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
