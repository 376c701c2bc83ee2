/*
 * Runs strings through appendQuoted and compares the result with the exact bytes expected. The
 * table goes from plain and escaped text through characters that must stay as they are to
 * malformed UTF-8, where each bad byte must give its own replacement character.
 */
#include "jsonlog/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace jsonlog {
namespace {

TEST(AppendQuotedTest, Table) {
  struct Case {
    // A std::string rather than a C string, so that the input starting with a NUL keeps all seven
    // bytes.
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"say \"hi\"", R"(say \"hi\")"},
      {"a\\b", R"(a\\b)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {std::string("\0\x01\x08\x0b\x0c\x1b\x1f", 7),
       R"(\u0000\u0001\u0008\u000b\u000c\u001b\u001f)"},
      {"<a href=\"x\">&amp;</a>", R"(<a href=\"x\">&amp;</a>)"},
      {" \x7f/", " \x7f/"},
      {"line\u2028para\u2029", R"(line\u2028para\u2029)"},
      {"\u2027\u202A", "\u2027\u202A"},
      {"é漢😀\u00A0\uFFFD", "é漢😀\u00A0\uFFFD"},
      // Each bad byte becomes one U+FFFD; what follows is examined afresh.
      {"a\xffz", "a\uFFFDz"},
      {"\x80\xbf", "\uFFFD\uFFFD"},
      {"\xe2\x80", "\uFFFD\uFFFD"},
      {"\xe2\x80\"", "\uFFFD\uFFFD\\\""},
      {"\xc3(", "\uFFFD("},
      {"\xc0\x80", "\uFFFD\uFFFD"},                      // overlong NUL
      {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},            // overlong "/"
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x98", "\uFFFD\uFFFD\uFFFD"},            // cut short
      {"\xf5\x80", "\uFFFD\uFFFD"},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // U+FFFF, U+10FFFF
  };
  for (const Case& c : cases) {
    // The leading x shows that appendQuoted adds to what out already holds.
    std::string out = "x";
    appendQuoted(out, c.in);
    // PrintToString keeps control bytes readable in the failure message.
    EXPECT_EQ(out, "x\"" + c.want + "\"") << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace jsonlog
