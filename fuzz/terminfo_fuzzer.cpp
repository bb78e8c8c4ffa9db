// The terminfo parser over a file's bytes: no crash, no read outside the span, and a description
// exactly when there is no error. Each string capability it yields is then expanded, as the colour
// terminal would, with a few parameters.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_support.h"
#include "runner/capability_expander.h"
#include "runner/terminfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const runner::TerminfoParse parse = runner::parse_terminfo(std::span<const std::uint8_t>(data, size));
  fuzz::require(parse.description.has_value() == parse.error.empty(), "description xor error", text);
  if (!parse.description) return 0;
  const runner::CapabilityValue parameters[] = {std::int32_t{1}, std::int32_t{-7}, std::string("x")};
  for (const auto& [name, value] : parse.description->strings) {
    fuzz::require(!name.empty(), "a capability has a name", text);
    const runner::Expansion expansion = runner::expand_capability(value, parameters);
    fuzz::require(!expansion.error || expansion.bytes.empty(), "a failed expansion yields no bytes", text);
  }
  return 0;
}
