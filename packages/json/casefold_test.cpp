/*
 * Checks case folding through two tables, first for single code points and then for whole UTF-8
 * strings, where broken bytes must match exactly.
 */
#include "json/casefold.hpp"

#include <gtest/gtest.h>

namespace json::impl {
namespace {

TEST(CaseFoldTest, SimpleFold) {
  struct Case {
    char32_t in;
    char32_t want;
  };
  // 0x0100 moves to 0x0101 while 0x0101 stays put, so a run across such pairs must skip the
  // lower-case members by its stride.
  const Case cases[] = {
      {U'A', U'a'},     {U'z', U'z'},         {U'_', U'_'},       {U'-', U'-'},
      {0x017F, U's'},   {0x212A, U'k'},       {0x212B, 0x00E5},   {0x00C9, 0x00E9},
      {0x0100, 0x0101}, {0x0101, 0x0101},     {0x03A3, 0x03C3},   {0x03C2, 0x03C3},
      {0x1E9E, 0x00DF}, {0x0130, 0x0130},     {0x10400, 0x10428}, {0x1E900, 0x1E922},
      {0xFF21, 0xFF41}, {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    // The cast makes a failure print the code point as a hex number; C++20 deletes streaming a
    // char32_t to a narrow stream.
    EXPECT_EQ(simpleFold(c.in), c.want) << std::hex << static_cast<std::uint32_t>(c.in);
  }
}

TEST(CaseFoldTest, EqualFold) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // Equal strings may differ in byte length: the three-byte first character of the "kind" row
  // matches one-byte k, so each side advances by its own rune length. Folding maps one code point
  // to one, hence "ss" fails against a single character.
  const Case cases[] = {
      {"httpPort", "HTTPPORT", true},
      {"httpPort", "httpport", true},
      {"kind", "\xE2\x84\xAAind", true},
      {"small", "\xC5\xBFmall", true},
      {"\xC3\x9F", "\xE1\xBA\x9E", true},
      {"\xCE\xA3", "\xCF\x82", true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},
      {"my_key", "my-key", false},
      {"my_key", "mykey", false},
      {"a", "b", false},
      {"ab", "a", false},
      {"", "", true},
      {"i", "\xC4\xB0", false},
      {"ss", "\xC3\x9F", false},
      {"a\xFF", "A\xFF", true},
      {"a\xFF", "a\xFE", false},
      {"\xFF", "\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    // Swapping the arguments puts the longer or broken string on the other side, so both halves of
    // the final length check are exercised.
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace json::impl
