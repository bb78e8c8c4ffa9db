// Expansion of terminfo parameterized strings (the %-language of string capabilities).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace runner {

// One operand: parameters and stack entries are numbers or strings.
using CapabilityValue = std::variant<std::int32_t, std::string>;

// Why a capability string could not be expanded; the message of each names the problem.
enum class ExpansionError {
  stack_empty = 1,
  stack_overflow,
  division_by_zero,
  expected_number,
  expected_string,
  unknown_operator,
  incomplete_escape,
  bad_parameter_number,
  bad_variable_name,
  bad_integer_constant,
  bad_character_constant,
  bad_conversion,
  field_too_wide,
};

const std::error_category& expansion_category();
std::error_code make_error_code(ExpansionError error);

// The static variables (%PA..%PZ), which keep their values from one expansion to the next.
struct StaticVariables {
  std::array<CapabilityValue, 26> values{};
};

struct Expansion {
  std::string bytes;
  std::error_code error;  // set when the string is malformed; `bytes` is then empty
  explicit operator bool() const { return !error; }
};

// Expands `capability` with `parameters` (%p1..%p9; missing ones are the number 0).
Expansion expand_capability(std::string_view capability, std::span<const CapabilityValue> parameters,
                            StaticVariables& statics);

// The same with static variables that start at zero and are dropped afterwards.
Expansion expand_capability(std::string_view capability, std::span<const CapabilityValue> parameters = {});

}  // namespace runner

template <>
struct std::is_error_code_enum<runner::ExpansionError> : std::true_type {};
