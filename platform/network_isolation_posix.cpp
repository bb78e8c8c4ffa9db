#include "platform/network_isolation.h"

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform {

#if defined(__linux__)
namespace {

std::string error_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Writes `text` to a file of /proc/self; empty on success, else what failed.
std::string write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return error_text(path, errno);
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) return error_text(path, written < 0 ? error : EIO);
  return {};
}

// In a fresh user namespace nothing is mapped, and a process whose own ids are unmapped cannot
// create files: map this user and group onto themselves, so that ids and file owners look the same.
std::string map_own_ids(uid_t uid, gid_t gid) {
  if (std::string problem = write_proc_file("/proc/self/setgroups", "deny"); !problem.empty()) return problem;
  if (std::string problem = write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
      !problem.empty()) {
    return problem;
  }
  return write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// A new network namespace holds `lo`, down: bring it up, or nothing can reach 127.0.0.1.
std::string bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error_text("a socket to bring lo up", errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string problem;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    problem = error_text("reading the flags of lo", errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) problem = error_text("bringing lo up", errno);
  }
  ::close(fd);
  return problem;
}

}  // namespace

IsolationResult enter_loopback_only_network() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  std::string why;
  NetworkIsolation isolation = NetworkIsolation::None;
  if (::unshare(CLONE_NEWNET) == 0) {
    isolation = NetworkIsolation::OwnNamespace;
  } else {
    why = error_text("a network namespace", errno);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
      if (std::string problem = map_own_ids(uid, gid); !problem.empty()) {
        // The namespaces are entered and cannot be left: without the mapping files cannot be made.
        return {NetworkIsolation::None, why + "; a user namespace was made but its ids not mapped: " + problem, {}};
      }
      isolation = NetworkIsolation::OwnUserAndNamespace;
    } else {
      return {NetworkIsolation::None, why + "; " + error_text("a user namespace with one", errno), {}};
    }
  }
  return {isolation, {}, bring_loopback_up()};
}
#else
IsolationResult enter_loopback_only_network() {
  return {NetworkIsolation::None, "this system has no network namespaces", {}};
}
#endif

}  // namespace platform
