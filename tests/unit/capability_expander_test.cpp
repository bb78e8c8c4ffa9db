// The parameterized-string language: conversions, operators, conditionals, variables and errors.
#include "runner/capability_expander.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace runner {
namespace {

// One table row: the capability text, its parameters in order and the exact bytes expected. Both
// texts are written as C string literals, so a zero byte inside one would cut it short.
struct ExpansionCase {
  const char* capability;
  std::vector<CapabilityValue> parameters;
  std::string expected;
};

// Calls the expander without a StaticVariables argument, so a row that sets a static variable
// cannot influence the next. The checks are EXPECTs: a bad row is reported with its capability
// text and the later rows still run.
void expect_expansions(const std::vector<ExpansionCase>& cases) {
  for (const auto& test : cases) {
    auto expansion = expand_capability(test.capability, test.parameters);
    EXPECT_FALSE(expansion.error) << test.capability << ": " << expansion.error.message();
    EXPECT_EQ(expansion.bytes, test.expected) << test.capability;
  }
}

using P = std::vector<CapabilityValue>;

// In "%5.3d" the precision first makes 7 into 007 and the width then pads it to "  007". The colon
// lets '-' and '+' be read as flags, because right after the percent sign they are the arithmetic
// operators. %c of 0 gives \200, as a terminal string cannot hold a zero byte, and -1 in
// hexadecimal shows its 32-bit pattern.
TEST(CapabilityExpander, ConversionsWithFlagsWidthAndPrecision) {
  expect_expansions({
      {"\x1b[3%p1%dm", P{1}, "\x1b[31m"},
      {"%p1%d", P{-42}, "-42"},
      {"%p1%02d", P{5}, "05"},
      {"%p1%5.3d|", P{7}, "  007|"},
      {"%p1%:-4d|", P{7}, "7   |"},
      {"%p1%:+d", P{7}, "+7"},
      {"%p1% d", P{7}, " 7"},
      {"%p1%x %p1%X %p1%o %p1%#x %p1%#o", P{255}, "ff FF 377 0xff 0377"},
      {"%p1%x", P{-1}, "ffffffff"},
      {"%p1%c%p2%c", P{65, 0}, "A\200"},
      {"%p1%s|%p1%5s|%p1%:-5s|%p1%.1s", P{std::string("ab")}, "ab|   ab|ab   |a"},
      {"100%% $<5*/>", P{}, "100% $<5*/>"},
      {"no parameters at all", P{}, "no parameters at all"},
  });
}

// The operand pushed last is the right-hand one: 7 then 2 gives 5 for %-. Division truncates
// toward zero, so -7 by 2 gives -3 remainder -1. The rows at the 32-bit limits expect wrapping
// where plain C++ int arithmetic would be undefined: the maximum plus 1 becomes the minimum, and
// the minimum divided by -1 stays itself. %i adds one to the first two parameters and leaves the
// third, so 0, 9, 5 prints 1;10;5.
TEST(CapabilityExpander, ConstantsArithmeticAndLogic) {
  expect_expansions({
      {"%{42}%d %{-5}%d %'A'%d", P{}, "42 -5 65"},
      {"%p1%p2%+%d %p1%p2%-%d %p1%p2%*%d %p1%p2%/%d %p1%p2%m%d", P{7, 2}, "9 5 14 3 1"},
      {"%p1%p2%/%d %p1%p2%m%d", P{-7, 2}, "-3 -1"},
      {"%p1%p2%&%d %p1%p2%|%d %p1%p2%^%d %p1%~%d", P{12, 10}, "8 14 6 -13"},
      {"%p1%p2%=%d%p1%p2%>%d%p1%p2%<%d", P{3, 2}, "010"},
      {"%p1%p2%A%d%p1%p2%O%d%p1%!%d%p2%!%d", P{5, 0}, "0101"},
      {"%{2147483647}%{1}%+%d", P{}, "-2147483648"},
      {"%{-2147483648}%{-1}%/%d %{-2147483648}%{-1}%m%d", P{}, "-2147483648 0"},
      {"%p1%l%d", P{std::string("abcd")}, "4"},
      {"%i%p1%d;%p2%d;%p3%d", P{0, 9, 5}, "1;10;5"},
      {"%p3%d%p9%d", P{1}, "00"},  // missing parameters are the number 0
  });
}

// An else-if chain is closed by a single %;. With 4, the three comparisons give 0 and control
// reaches "other", then the "!" after the chain. Skipping a branch has to step over a nested
// conditional as a whole: for {0, 1} the inner %e must not be taken for the outer one, or C would
// not be the result.
TEST(CapabilityExpander, ConditionalsWithElseIfChainsAndNesting) {
  const char* chain = "%?%p1%{1}%=%tone%e%p1%{2}%=%ttwo%e%p1%{3}%=%tthree%eother%;!";
  const char* nested = "%?%p1%t%?%p2%tA%eB%;%eC%;.";
  expect_expansions({
      {chain, P{1}, "one!"},
      {chain, P{2}, "two!"},
      {chain, P{3}, "three!"},
      {chain, P{4}, "other!"},
      {nested, P{1, 1}, "A."},
      {nested, P{1, 0}, "B."},
      {nested, P{0, 1}, "C."},
      {"%?%p1%tX%;Y", P{0}, "Y"},
      {"%?%p1%t%'%'%c%;", P{1}, "%"},  // a character constant that looks like an operator
      // A typical attribute string: bold and reverse from parameters 1, 3 and 6, alternate set by 9.
      {"\x1b[0%?%p1%p6%|%t;1%;%?%p2%t;4%;%?%p1%p3%|%t;7%;%?%p4%t;5%;m%?%p9%t\016%e\017%;$<2>",
       P{1, 0, 0, 0, 0, 0, 0, 0, 0}, "\x1b[0;1;7m\017$<2>"},
      {"\x1b[%i%p1%d;%p2%dH", P{4, 9}, "\x1b[5;10H"},
  });
}

TEST(CapabilityExpander, StaticVariablesPersistAndDynamicOnesDoNot) {
  StaticVariables statics;
  // %P pops what it stores, so the parameter is pushed once for the static A and once more for the
  // dynamic z.
  ASSERT_FALSE(expand_capability("%p1%PA%p1%Pz", P{7}, statics).error);
  // The same `statics` object still holds 7 for A, while z starts again at 0 in the new call.
  EXPECT_EQ(expand_capability("%gA%d,%gz%d", {}, statics).bytes, "7,0");
  EXPECT_EQ(expand_capability("%gA%d", {}).bytes, "0") << "fresh statics start at zero";
  // Within one call a dynamic variable does keep its value: 3 is stored once, read twice and added
  // to 6.
  EXPECT_EQ(expand_capability("%p1%Pa%ga%ga%+%d", P{3}).bytes, "6");
}

TEST(CapabilityExpander, MalformedStringsFailWithAShortMessage) {
  struct Case {
    std::string capability;
    std::vector<CapabilityValue> parameters;
    ExpansionError error;
  };
  // Two rows put literal bytes before the fault, so the emptiness check below also proves that
  // output already produced is dropped. 2147483648 is one more than the largest 32-bit integer.
  std::vector<Case> cases = {
      {"%d", {}, ExpansionError::stack_empty},
      {"%{1}%+", {}, ExpansionError::stack_empty},
      {"%t", {}, ExpansionError::stack_empty},
      {"%Pa", {}, ExpansionError::stack_empty},
      {"\x1b%!1", {}, ExpansionError::stack_empty},
      {"%p1%{0}%/", P{1}, ExpansionError::division_by_zero},
      {"%p1%{0}%m", P{1}, ExpansionError::division_by_zero},
      {"\x1bG0\x1b%", {}, ExpansionError::incomplete_escape},
      {"%p", {}, ExpansionError::incomplete_escape},
      {"%p1%:5", P{1}, ExpansionError::incomplete_escape},
      {"%z", {}, ExpansionError::unknown_operator},
      {"%p0", {}, ExpansionError::bad_parameter_number},
      {"%pa", {}, ExpansionError::bad_parameter_number},
      {"%{1}%P1", {}, ExpansionError::bad_variable_name},
      {"%g!", {}, ExpansionError::bad_variable_name},
      {"%{12", {}, ExpansionError::bad_integer_constant},
      {"%{}", {}, ExpansionError::bad_integer_constant},
      {"%{1x}", {}, ExpansionError::bad_integer_constant},
      {"%{2147483648}", {}, ExpansionError::bad_integer_constant},
      {"%'a", {}, ExpansionError::bad_character_constant},
      {"%'ab'", {}, ExpansionError::bad_character_constant},
      {"%p1%:5q", P{1}, ExpansionError::bad_conversion},
      {"%p1%99999d", P{1}, ExpansionError::field_too_wide},
      {"%p1%.99999d", P{1}, ExpansionError::field_too_wide},
      {"%p1%s", P{1}, ExpansionError::expected_string},
      {"%p1%l", P{1}, ExpansionError::expected_string},
      {"%p1%d", P{std::string("x")}, ExpansionError::expected_number},
      {"%?%{0}%t%z%;", {}, ExpansionError::unknown_operator},  // even in a branch not taken
  };
  // 300 pushes with no pop between them, enough to overrun the expander's stack. The test does not
  // pin the exact limit.
  std::string deep;
  for (int push = 0; push < 300; ++push) deep += "%{1}";
  cases.push_back({deep, {}, ExpansionError::stack_overflow});

  for (const auto& test : cases) {
    auto expansion = expand_capability(test.capability, test.parameters);
    EXPECT_EQ(expansion.error, make_error_code(test.error)) << test.capability;
    EXPECT_TRUE(expansion.bytes.empty()) << test.capability;
  }
  auto empty = expand_capability("%d");
  EXPECT_EQ(empty.error.message(), "stack is empty");
  // Comparing with std::errc goes through the error category's mapping to generic conditions, so
  // callers can test for bad data without knowing ExpansionError.
  EXPECT_EQ(empty.error, std::errc::bad_message) << "a malformed capability is invalid data";
}

TEST(CapabilityExpander, RandomStringsExpandOrFailButNeverCrash) {
  // The percent sign is repeated so that random strings contain many operators instead of mostly
  // literal text.
  constexpr std::string_view alphabet = "%%%%pPg{}'0123456789dxXosc:+-*/m&|^=<>AO!~i?te;lazZ. #";
  // A fixed seed makes a failing round repeatable, as the standard defines the exact sequence of
  // mt19937.
  std::mt19937 random(1234);
  int expanded = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string capability(random() % 40, ' ');
    for (auto& byte : capability) byte = alphabet[random() % alphabet.size()];
    // Numbers and a string are mixed so that conversions meet both the right and the wrong type.
    P parameters = {static_cast<std::int32_t>(random()), std::string("text"), 0, -1};
    auto expansion = expand_capability(capability, parameters);
    if (expansion.error) {
      EXPECT_TRUE(expansion.bytes.empty()) << capability;
    } else {
      ++expanded;
    }
  }
  // Guards against a loop that passes although no string got as far as a successful expansion.
  EXPECT_GT(expanded, 0);
}

}  // namespace
}  // namespace runner
