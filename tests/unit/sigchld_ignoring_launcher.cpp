// Starts a program the way some CI agents and daemonised wrappers do: with SIGCHLD ignored, a
// disposition that exec keeps (a shell's `trap '' CHLD` does not do it in every shell).
//   sigchld_ignoring_launcher PROGRAM [ARG...]
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: sigchld_ignoring_launcher PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  std::signal(SIGCHLD, SIG_IGN);
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "cannot start %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
