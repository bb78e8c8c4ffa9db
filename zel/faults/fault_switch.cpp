/*
 * Looks for a fault name among the comma-separated entries of ZEL_FAULT; the two-name form joins
 * its names with a hyphen first.
 */
#include "zel/faults/fault_switch.h"

#include <optional>
#include <string>

#include "platform/console.h"

namespace zel {

bool fault_is(std::string_view fault) {
  // Read once: the environment does not change during a run.
  static const std::optional<std::string> chosen = platform::environment_variable("ZEL_FAULT");
  if (!chosen) return false;
  std::string_view rest = *chosen;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Whole entries are compared: "a" does not match "a-b,c". For the last entry, npos takes the
    // rest.
    if (rest.substr(0, comma) == fault) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool fault_is(std::string_view subcommand, std::string_view fault) {
  return fault_is(std::string(subcommand) + "-" + std::string(fault));
}

}  // namespace zel
