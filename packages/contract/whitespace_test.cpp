#include "contract/whitespace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace contract {
namespace {

TEST(TrimSpaceTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"  a b  ", "a b"},
      // Every white-space character outside ASCII, on both sides.
      {"\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005x"
       "\u2006\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000",
       "x"},
      // Look-alikes that are not white space: zero-width space, BOM, U+180E, NUL, DEL.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {"\u180Ex", "\u180Ex"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"\x7Fx", "\x7Fx"},
      // Broken UTF-8 is not white space, and a space right after it still trims.
      {"\xC2 x \xA0", "\xC2 x \xA0"},
      {" \xE2\x80 ", "\xE2\x80"},
      {"\xF0\x9F\u2000", "\xF0\x9F"},
      // A character that merely shares bytes with a white-space one stays.
      {"\u2010", "\u2010"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(isBlank(c.in), c.want.empty()) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace contract
