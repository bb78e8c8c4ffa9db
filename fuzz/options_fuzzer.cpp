// The runner's command line: an argument list (NUL-separated) with a fixed environment; parsing must
// neither crash nor loop, and every outcome must be one of the documented kinds with its text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runner/options.h"

namespace {

// Every setting the parser reads is present, so its environment paths are reached too; the values
// come from the input's first line when it starts with '#'.
std::string setting_value;
std::optional<std::string> fuzzed_environment(const char* name) {
  if (setting_value.empty()) return std::nullopt;
  if (std::string_view(name) == runner::experimental_setting) return std::string("1");
  return setting_value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  setting_value.clear();
  if (!text.empty() && text.front() == '#') {
    const std::size_t end = text.find('\n');
    setting_value = std::string(text.substr(1, end == std::string_view::npos ? text.npos : end - 1));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  std::vector<std::string> arguments{"hook_chain"};
  for (auto& piece : fuzz::split_at_nul(text, 64)) arguments.push_back(std::move(piece));
  if (arguments.size() == 2 && arguments[1].empty()) arguments.pop_back();

  const runner::ParseOutcome outcome = runner::parse_options(arguments, fuzzed_environment);
  using Kind = runner::ParseOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Run:
      fuzz::require(outcome.text.empty(), "a run carries no error text", text);
      break;
    case Kind::Help:
      fuzz::require(outcome.text == runner::usage_text(arguments.front()), "help is the usage text", text);
      break;
    case Kind::Error:
    case Kind::RuntimeFailure:
      fuzz::require(!outcome.text.empty(), "an error says what is wrong", text);
      break;
  }
  // The number reader sees every argument too: a value comes with no reason, a refusal with one.
  for (const auto& argument : arguments) {
    const runner::NumberReading reading = runner::read_unsigned_decimal(argument);
    fuzz::require(reading.value.has_value() == reading.reason.empty(), "value xor reason", text);
  }
  return 0;
}
