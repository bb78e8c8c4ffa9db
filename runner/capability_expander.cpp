// The %-language of terminfo string capabilities, run by one loop over the string with an
// operand stack. Every malformed construct is an error value, never a silent zero.
#include "runner/capability_expander.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

namespace runner {

namespace {

constexpr std::size_t max_stack_depth = 256;
// Bounds the output of one conversion, so that "%999999999d" cannot exhaust memory.
constexpr unsigned max_field_width = 1024;
constexpr std::size_t parameter_count = 9;

class ExpansionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "capability expansion"; }

  std::string message(int code) const override {
    switch (static_cast<ExpansionError>(code)) {
      case ExpansionError::stack_empty: return "stack is empty";
      case ExpansionError::stack_overflow: return "stack overflow";
      case ExpansionError::division_by_zero: return "division by zero";
      case ExpansionError::expected_number: return "expected a number on the stack";
      case ExpansionError::expected_string: return "expected a string on the stack";
      case ExpansionError::unknown_operator: return "unknown % operator";
      case ExpansionError::incomplete_escape: return "string ends inside a % operator";
      case ExpansionError::bad_parameter_number: return "parameter number is not 1 to 9";
      case ExpansionError::bad_variable_name: return "variable name is not a letter";
      case ExpansionError::bad_integer_constant: return "malformed integer constant";
      case ExpansionError::bad_character_constant: return "malformed character constant";
      case ExpansionError::bad_conversion: return "malformed % conversion";
      case ExpansionError::field_too_wide: return "field width or precision too large";
    }
    return "unknown expansion error";
  }

  // A malformed capability is invalid data, whatever the particular problem.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::bad_message);
  }
};

// One unit of a capability string: a literal byte or a %-operator with what it carries.
struct Token {
  char op = 0;  // 0 for a literal byte; otherwise the operator letter ('f' for a printf conversion)
  char byte = 0;             // the literal byte, variable name or conversion letter
  std::int32_t number = 0;   // parameter number, integer or character constant
  std::string flags;         // printf flags for 'f', without the ':'
  unsigned width = 0;
  std::optional<unsigned> precision;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_conversion(char c) { return c == 'd' || c == 'o' || c == 'x' || c == 'X' || c == 's'; }
bool is_variable_name(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads the decimal digits at `pos` as a field width or precision.
std::error_code read_field_size(std::string_view text, std::size_t& pos, unsigned& size) {
  size = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    size = size * 10 + static_cast<unsigned>(text[pos] - '0');
    if (size > max_field_width) return ExpansionError::field_too_wide;
    ++pos;
  }
  return {};
}

// `%[[:]flags][width[.precision]]conversion`; `pos` is just after the '%'. Without the ':',
// '-' and '+' would be the subtraction and addition operators, so only '#' and ' ' are flags.
std::error_code read_conversion(std::string_view text, std::size_t& pos, Token& token) {
  token.op = 'f';
  bool colon = text[pos] == ':';
  if (colon) ++pos;
  std::string_view flag_set = colon ? "-+# " : "# ";
  while (pos < text.size() && flag_set.find(text[pos]) != std::string_view::npos) token.flags += text[pos++];
  // A leading zero of the width is printf's zero-padding flag.
  if (pos < text.size() && text[pos] == '0') token.flags += text[pos++];
  if (auto error = read_field_size(text, pos, token.width)) return error;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    unsigned precision = 0;
    if (auto error = read_field_size(text, pos, precision)) return error;
    token.precision = precision;
  }
  if (pos >= text.size()) return ExpansionError::incomplete_escape;
  if (!is_conversion(text[pos])) return ExpansionError::bad_conversion;
  token.byte = text[pos++];
  return {};
}

// `%{digits}` with an optional minus sign; `pos` is just after the '{'.
std::error_code read_integer_constant(std::string_view text, std::size_t& pos, Token& token) {
  bool negative = pos < text.size() && text[pos] == '-';
  if (negative) ++pos;
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; pos < text.size() && is_digit(text[pos]); ++pos, ++digits) {
    value = value * 10 + (text[pos] - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
      return ExpansionError::bad_integer_constant;
    }
  }
  if (digits == 0 || pos >= text.size() || text[pos] != '}') return ExpansionError::bad_integer_constant;
  ++pos;
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return ExpansionError::bad_integer_constant;
  token.number = static_cast<std::int32_t>(value);
  return {};
}

// Reads the token at `pos` and moves past it.
std::error_code read_token(std::string_view text, std::size_t& pos, Token& token) {
  token = Token{};
  if (text[pos] != '%') {
    token.byte = text[pos++];
    return {};
  }
  if (++pos >= text.size()) return ExpansionError::incomplete_escape;
  char letter = text[pos];
  if (letter == '%') {
    token.byte = '%';
    ++pos;
    return {};
  }
  if (letter == ':' || letter == '#' || letter == ' ' || letter == '.' || is_digit(letter) || is_conversion(letter)) {
    return read_conversion(text, pos, token);
  }
  token.op = letter;
  ++pos;
  switch (letter) {
    case 'p':
      if (pos >= text.size()) return ExpansionError::incomplete_escape;
      if (text[pos] < '1' || text[pos] > '9') return ExpansionError::bad_parameter_number;
      token.number = text[pos++] - '0';
      return {};
    case 'P':
    case 'g':
      if (pos >= text.size()) return ExpansionError::incomplete_escape;
      if (!is_variable_name(text[pos])) return ExpansionError::bad_variable_name;
      token.byte = text[pos++];
      return {};
    case '{':
      return read_integer_constant(text, pos, token);
    case '\'':
      if (pos + 1 >= text.size() || text[pos + 1] != '\'') return ExpansionError::bad_character_constant;
      token.number = static_cast<unsigned char>(text[pos]);
      pos += 2;
      return {};
    case 'c': case 'l': case '+': case '-': case '*': case '/': case 'm': case '&': case '|':
    case '^': case '=': case '>': case '<': case 'A': case 'O': case '!': case '~': case 'i':
    case '?': case 't': case 'e': case ';':
      return {};
    default:
      return ExpansionError::unknown_operator;
  }
}

std::int32_t wrap(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

std::optional<std::int32_t> apply_binary(char op, std::int32_t left, std::int32_t right) {
  constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
  std::int64_t a = left;
  std::int64_t b = right;
  switch (op) {
    case '+': return wrap(a + b);
    case '-': return wrap(a - b);
    case '*': return wrap(a * b);
    // Division and remainder by zero have no value: the caller turns nullopt into an error.
    case '/': if (b == 0) return std::nullopt; return left == lowest && b == -1 ? lowest : wrap(a / b);
    case 'm': if (b == 0) return std::nullopt; return b == -1 ? 0 : wrap(a % b);
    case '&': return left & right;
    case '|': return left | right;
    case '^': return left ^ right;
    case '=': return left == right;
    case '>': return left > right;
    case '<': return left < right;
    case 'A': return left != 0 && right != 0;
    case 'O': return left != 0 || right != 0;
  }
  return std::nullopt;
}

std::string pad_field(std::string text, const Token& token) {
  if (token.width <= text.size()) return text;
  std::string padding(token.width - text.size(), ' ');
  return token.flags.find('-') != std::string::npos ? text + padding : padding + text;
}

std::string format_number(const Token& token, std::int32_t value) {
  std::string format = "%" + token.flags;
  if (token.width > 0) format += std::to_string(token.width);
  if (token.precision) format += "." + std::to_string(*token.precision);
  format += token.byte;
  char buffer[2 * max_field_width + 64];
  if (token.byte == 'd') {
    std::snprintf(buffer, sizeof buffer, format.c_str(), value);
  } else {
    std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<unsigned>(value));
  }
  return buffer;
}

std::string format_string(const Token& token, const std::string& value) {
  std::string text = token.precision && *token.precision < value.size() ? value.substr(0, *token.precision) : value;
  return pad_field(std::move(text), token);
}

class Expander {
 public:
  Expander(std::string_view text, std::span<const CapabilityValue> parameters, StaticVariables& statics)
      : text_(text), statics_(statics) {
    for (std::size_t index = 0; index < parameter_count && index < parameters.size(); ++index) {
      parameters_[index] = parameters[index];
    }
  }

  Expansion run() {
    while (pos_ < text_.size()) {
      Token token;
      if (auto error = read_token(text_, pos_, token)) return {{}, error};
      if (auto error = execute(token)) return {{}, error};
    }
    return {std::move(out_), {}};
  }

 private:
  std::error_code execute(const Token& token) {
    switch (token.op) {
      case 0: out_ += token.byte; return {};
      case 'f': return convert(token);
      case 'c': {
        std::int32_t value = 0;
        if (auto error = pop_number(value)) return error;
        // A NUL would end the C string that terminal programs pass such results around as, so
        // a zero character goes out as 0200, which a 7-bit terminal reads as zero.
        char byte = static_cast<char>(value);
        out_ += byte == '\0' ? '\200' : byte;
        return {};
      }
      case 'p': return push(parameters_[static_cast<std::size_t>(token.number - 1)]);
      case 'P': {
        CapabilityValue value;
        if (auto error = pop(value)) return error;
        variable(token.byte) = std::move(value);
        return {};
      }
      case 'g': return push(variable(token.byte));
      case '{': case '\'': return push(token.number);
      case 'l': {
        std::string value;
        if (auto error = pop_string(value)) return error;
        return push(static_cast<std::int32_t>(value.size()));
      }
      case '!': case '~': {
        std::int32_t value = 0;
        if (auto error = pop_number(value)) return error;
        return push(token.op == '!' ? std::int32_t{value == 0} : ~value);
      }
      case 'i':
        for (std::size_t index : {0, 1}) {
          if (auto* number = std::get_if<std::int32_t>(&parameters_[index])) *number = wrap(std::int64_t{*number} + 1);
        }
        return {};
      case '?': case ';': return {};
      case 't': {
        std::int32_t condition = 0;
        if (auto error = pop_number(condition)) return error;
        return condition != 0 ? std::error_code{} : skip_branch(true);
      }
      case 'e': return skip_branch(false);
      default: return binary(token.op);
    }
  }

  std::error_code binary(char op) {
    std::int32_t right = 0;
    std::int32_t left = 0;
    if (auto error = pop_number(right)) return error;
    if (auto error = pop_number(left)) return error;
    auto result = apply_binary(op, left, right);
    if (!result) return ExpansionError::division_by_zero;
    return push(*result);
  }

  std::error_code convert(const Token& token) {
    if (token.byte == 's') {
      std::string value;
      if (auto error = pop_string(value)) return error;
      out_ += format_string(token, value);
      return {};
    }
    std::int32_t value = 0;
    if (auto error = pop_number(value)) return error;
    out_ += format_number(token, value);
    return {};
  }

  // Moves past the branch not taken: after a false %t to just past its %e (else-if chains
  // continue from there) or %;, after a taken branch's %e to just past its %;. Nested
  // conditionals are skipped whole. A string that ends first simply ends the expansion.
  std::error_code skip_branch(bool stop_at_else) {
    int depth = 0;
    while (pos_ < text_.size()) {
      Token token;
      if (auto error = read_token(text_, pos_, token)) return error;
      if (token.op == '?') {
        ++depth;
      } else if (token.op == ';') {
        if (depth == 0) return {};
        --depth;
      } else if (token.op == 'e' && stop_at_else && depth == 0) {
        return {};
      }
    }
    return {};
  }

  CapabilityValue& variable(char name) {
    if (name >= 'A' && name <= 'Z') return statics_.values[static_cast<std::size_t>(name - 'A')];
    return dynamics_[static_cast<std::size_t>(name - 'a')];
  }

  // Numbers are built in place: a temporary variant trips a false "maybe uninitialized" warning.
  template <class Value>
  std::error_code push(const Value& value) {
    if (stack_.size() >= max_stack_depth) return ExpansionError::stack_overflow;
    stack_.emplace_back(value);
    return {};
  }

  std::error_code pop(CapabilityValue& value) {
    if (stack_.empty()) return ExpansionError::stack_empty;
    value = std::move(stack_.back());
    stack_.pop_back();
    return {};
  }

  std::error_code pop_number(std::int32_t& number) {
    CapabilityValue value;
    if (auto error = pop(value)) return error;
    auto* found = std::get_if<std::int32_t>(&value);
    if (!found) return ExpansionError::expected_number;
    number = *found;
    return {};
  }

  std::error_code pop_string(std::string& text) {
    CapabilityValue value;
    if (auto error = pop(value)) return error;
    auto* found = std::get_if<std::string>(&value);
    if (!found) return ExpansionError::expected_string;
    text = std::move(*found);
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::array<CapabilityValue, parameter_count> parameters_{};
  std::array<CapabilityValue, 26> dynamics_{};
  StaticVariables& statics_;
  std::vector<CapabilityValue> stack_;
  std::string out_;
};

}  // namespace

const std::error_category& expansion_category() {
  static const ExpansionCategory category;
  return category;
}

std::error_code make_error_code(ExpansionError error) { return {static_cast<int>(error), expansion_category()}; }

Expansion expand_capability(std::string_view capability, std::span<const CapabilityValue> parameters,
                            StaticVariables& statics) {
  return Expander(capability, parameters, statics).run();
}

Expansion expand_capability(std::string_view capability, std::span<const CapabilityValue> parameters) {
  StaticVariables statics;
  return expand_capability(capability, parameters, statics);
}

}  // namespace runner
