// Strict UTF-8 checking and Unicode white-space trimming.
#include <gtest/gtest.h>

#include <string>

#include "tests/hook_chain_text.h"

namespace hook_chain {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD"));
  for (const char* bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "ok\xE2\x82", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

TEST(TrimWhiteSpace, RemovesTheUnicodeWhiteSpaceSetAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"\n", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\xA0\xE3\x80\x80 x \xE2\x80\xA8\xC2\x85", "x"},  // NBSP, ideographic space, line separator, NEL
      {"\xE2\x80\x8A" "a b" "\xE2\x80\xAF", "a b"},          // hair space, narrow NBSP
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},              // zero-width space is not white space
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},                      // nor is the byte order mark
      {"\xE1\xA0\x8E", "\xE1\xA0\x8E"},                      // nor the Mongolian vowel separator
      {"{\"hookSpecificOutput\":{}}\n", "{\"hookSpecificOutput\":{}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace hook_chain
