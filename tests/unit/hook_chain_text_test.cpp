// UTF-8 decoding of tool output and Unicode white-space trimming.
#include <gtest/gtest.h>

#include <string>

#include "tests/hook_chain_text.h"

namespace hook_chain {
namespace {

constexpr const char* fffd = "\xEF\xBF\xBD";

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = fffd;
  const Case cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x41", r + "A"},            // truncated 4-byte sequence
      {"\xC0\x80", r + r},                      // overlong lead byte
      {"\xED\xA0\x80", r + r + r},              // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // beyond U+10FFFF
      {"ok\xE2\x82", "ok" + r},                 // cut off at the end
      {"\xFF\xFEx", r + r + "x"},
      {"\x80", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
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
