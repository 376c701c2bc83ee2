/*
 * Checks the UTF-8 functions through two tables: byte strings with what sanitizing must turn them
 * into, and code points with their encodings. The second test feeds each encoding back into the
 * decoder, so encoder and decoder must agree.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(UTF8Test, SanitizeReplacesEachBadByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Replacement goes byte by byte: the truncated "\xE2\x82" gives two replacement characters, not
  // one for the whole sequence.
  const Case cases[] = {
      {"", ""},
      {"plain ascii text longer than eight bytes", "plain ascii text longer than eight bytes"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\xFF", "\uFFFD"},
      {"abcdefgh\xFFijklmnop", "abcdefgh\uFFFDijklmnop"},
      {"\xC3", "\uFFFD"},
      {"\xC3x", "\uFFFDx"},
      {"\xE2\x82", "\uFFFD\uFFFD"},
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      // Each overlong boundary: the last overlong form refused, the first real one accepted.
      {"\xE0\x9F\xBF", "\uFFFD\uFFFD\uFFFD"},
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"\xC2\x80", "\xC2\x80"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xC0\x80", "\uFFFD\uFFFD"},
      {"\xC1\xBF", "\uFFFD\uFFFD"},
      {"\xF0\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\x80\xBF", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    // The prefix puts the input at offset 4, so a non-zero start is exercised and the four bytes
    // before it must survive.
    std::string s = "keep" + c.in;
    sanitizeUTF8(s, 4);
    EXPECT_EQ(s, "keep" + c.want);
    // Input is well formed exactly when sanitizing has nothing to replace, so the table needs no
    // separate column for validity.
    EXPECT_EQ(validUTF8(c.in), c.in == c.want);
  }
}

TEST(UTF8Test, AppendEncodesEveryLength) {
  struct Case {
    char32_t c;
    const char* want;
  };
  const Case cases[] = {{U'A', "A"},
                        {0xE9, "\xC3\xA9"},
                        {0x20AC, "\xE2\x82\xAC"},
                        {0xFFFD, "\xEF\xBF\xBD"},
                        {0x1F600, "\xF0\x9F\x98\x80"},
                        {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const Case& c : cases) {
    std::string s;
    appendUTF8(s, c.c);
    EXPECT_EQ(s, c.want);
    const Rune r = decodeRune(s);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.value, c.c);
    EXPECT_EQ(r.length, s.size());
  }
}

}  // namespace
}  // namespace text
