// Cutting this process off every network but its own loopback, for programs that must reach
// nothing but a server on 127.0.0.1: a new network namespace holding only `lo`, brought up.
#pragma once

#include <string>

namespace platform {

enum class NetworkIsolation {
  OwnNamespace,          // a new network namespace, with the privilege to make one (root)
  OwnUserAndNamespace,   // a new user namespace mapping only this user, and a network namespace in it
  None,                  // neither could be made: the network is the machine's
};

struct IsolationResult {
  NetworkIsolation isolation = NetworkIsolation::None;
  std::string why_none;  // for None: what was tried and what refused it
  // Set when a namespace was entered but its loopback could not be brought up: nothing reaches
  // 127.0.0.1 then, and the namespace cannot be left.
  std::string loopback_problem;
};

// Moves this process into a network namespace of its own with its loopback up, trying a plain
// network namespace first, then an unprivileged user namespace with one. Must be called while the
// process has a single thread (the kernel refuses a user namespace to a threaded process), before
// any child is started: children inherit the namespace.
IsolationResult enter_loopback_only_network();

// One line naming the isolation, for a report.
std::string describe(const IsolationResult& result);

}  // namespace platform
