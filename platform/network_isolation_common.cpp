/*
 * Turns an isolation result into one report line, quoting the recorded reason only for None.
 */
#include "platform/network_isolation.h"

namespace platform {

std::string describe(const IsolationResult& result) {
  switch (result.isolation) {
    case NetworkIsolation::OwnNamespace:
      return "a network namespace of its own holding only loopback (made with the privilege to make one)";
    case NetworkIsolation::OwnUserAndNamespace:
      return "a network namespace of its own holding only loopback, inside an unprivileged user namespace";
    // Breaks out to the final return, which also gives a value outside the enumerators a string.
    case NetworkIsolation::None:
      break;
  }
  return "the machine's own network (no namespace: " + result.why_none + ")";
}

}  // namespace platform
