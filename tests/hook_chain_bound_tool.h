#pragma once
// The tool a built copy of a suite drives. Each copy is linked with a one-line source file that
// defines it, so a suite's own code compiles once for every tool it is bound to.
#include <string_view>

namespace hook_chain {
extern const std::string_view bound_zel_bin;
}  // namespace hook_chain
