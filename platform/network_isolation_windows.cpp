#include "platform/network_isolation.h"

namespace platform {

// Windows has no network namespaces a process can enter alone.
IsolationResult enter_loopback_only_network() {
  return {NetworkIsolation::None, "Windows has no network namespaces", {}};
}

}  // namespace platform
