// The capability expander: a %-string and up to nine parameters (numbers or strings), expanded twice
// with shared static variables. It must end, fail only with one of its own errors, and yield no
// bytes on failure.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runner/capability_expander.h"

namespace {

// A parameter piece starting with '#' is a number from its next four bytes; any other is a string.
runner::CapabilityValue parameter_from(const std::string& piece) {
  if (!piece.empty() && piece.front() == '#') {
    std::uint32_t bits = 0;
    std::memcpy(&bits, piece.data() + 1, std::min<std::size_t>(piece.size() - 1, sizeof bits));
    return static_cast<std::int32_t>(bits);
  }
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto pieces = fuzz::split_at_nul(text, 10);
  const std::string capability = pieces.front();
  std::vector<runner::CapabilityValue> parameters;
  for (std::size_t i = 1; i < pieces.size(); ++i) parameters.push_back(parameter_from(pieces[i]));

  runner::StaticVariables statics;
  for (int round = 0; round < 2; ++round) {
    const runner::Expansion expansion = runner::expand_capability(capability, parameters, statics);
    if (expansion.error) {
      fuzz::require(expansion.bytes.empty(), "a failed expansion yields no bytes", text);
      fuzz::require(&expansion.error.category() == &runner::expansion_category(), "own error category", text);
      fuzz::require(!expansion.error.message().empty(), "the error has a message", text);
    }
  }
  const runner::Expansion fresh = runner::expand_capability(capability, parameters);
  fuzz::require(!fresh.error || fresh.bytes.empty(), "a failed expansion yields no bytes", text);
  return 0;
}
