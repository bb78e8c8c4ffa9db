// Runs one program once, as a hook host or a CI job would: standard input, output and error on
// pipes (or output to a file), the input written and closed, both outputs drained. Prints one
// line, "<wall µs> <peak RSS in KiB> <exit status> <CPU µs, user + system>", the RSS and CPU time
// read from wait4, so the figures need no external timing tool.
//
// usage: bench_launch [--stdin-text TEXT] [--stdout-file FILE] [--env NAME=VALUE]... -- PROGRAM [ARG]...
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Options {
  std::string stdin_text;
  std::string stdout_file;  // empty: a pipe, drained and discarded
  std::vector<std::string> env;
  std::vector<char*> argv;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_launch: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void usage() {
  std::fputs("usage: bench_launch [--stdin-text TEXT] [--stdout-file FILE] [--env NAME=VALUE]... -- PROGRAM [ARG]...\n",
             stderr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  int index = 1;
  for (; index < argc; ++index) {
    std::string arg = argv[index];
    if (arg == "--") {
      ++index;
      break;
    }
    if (index + 1 >= argc) usage();
    if (arg == "--stdin-text") {
      options.stdin_text = argv[++index];
    } else if (arg == "--stdout-file") {
      options.stdout_file = argv[++index];
    } else if (arg == "--env") {
      options.env.push_back(argv[++index]);
    } else {
      usage();
    }
  }
  if (index >= argc) usage();
  for (; index < argc; ++index) options.argv.push_back(argv[index]);
  options.argv.push_back(nullptr);
  return options;
}

// The child's environment: ours, with each NAME=VALUE of --env added or replacing the same name.
std::vector<char*> child_environment(std::vector<std::string>& entries) {
  std::vector<char*> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view current(*entry);
    bool replaced = false;
    for (const std::string& added : entries) {
      auto name_length = added.find('=');
      if (current.substr(0, name_length + 1) == std::string_view(added).substr(0, name_length + 1)) replaced = true;
    }
    if (!replaced) result.push_back(*entry);
  }
  for (std::string& added : entries) result.push_back(added.data());
  result.push_back(nullptr);
  return result;
}

void make_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) die("pipe");
}

// Feeds the input and drains both outputs together, so neither side can stall the other.
void pump(int input, const std::string& text, int output, int error) {
  std::size_t written = 0;
  char buffer[65536];
  if (text.empty()) {
    close(input);
    input = -1;
  }
  while (input >= 0 || output >= 0 || error >= 0) {
    pollfd fds[3] = {{input, POLLOUT, 0}, {output, POLLIN, 0}, {error, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (input >= 0 && fds[0].revents != 0) {
      ssize_t count = write(input, text.data() + written, text.size() - written);
      if (count > 0) written += static_cast<std::size_t>(count);
      if (count < 0 || written == text.size()) {
        close(input);
        input = -1;
      }
    }
    for (int slot : {1, 2}) {
      int& fd = slot == 1 ? output : error;
      if (fd >= 0 && fds[slot].revents != 0) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) {
          close(fd);
          fd = -1;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::vector<char*> env = child_environment(options.env);
  int in[2], out[2] = {-1, -1}, err[2];
  make_pipe(in);
  make_pipe(err);
  int out_file = -1;
  if (options.stdout_file.empty()) {
    make_pipe(out);
  } else {
    out_file = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file < 0) die("open " + options.stdout_file);
  }

  auto start = std::chrono::steady_clock::now();
  // posix_spawn, as a host would start a hook: no copy of this process's memory is made.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_file >= 0 ? out_file : out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  if (int error = posix_spawn(&child, options.argv[0], &actions, &attributes, options.argv.data(), env.data())) {
    errno = error;
    die(std::string("cannot run ") + options.argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  close(err[1]);
  if (out_file >= 0) {
    close(out_file);
  } else {
    close(out[1]);
  }
  pump(in[1], options.stdin_text, out[0], err[0]);
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4");
  }
  auto wall = std::chrono::steady_clock::now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const long long cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
                           usage.ru_stime.tv_usec;
  std::printf("%lld %ld %d %lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
              usage.ru_maxrss, code, cpu_us);
  return 0;
}
