/*
 * Checks the header list through its public methods: lookup without letter case, replacement in
 * place, duplicates, independent copies and token search. Where order or spelling matters, the
 * list is copied into a vector and compared as a whole.
 */
#include "httpcore/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpcore {
namespace {

// The pairs are compared exactly, so a difference in the letter case of a name shows up here
// although lookups ignore it.
std::vector<Headers::Field> fieldsOf(const Headers& h) { return {h.begin(), h.end()}; }

TEST(HeadersTest, NamesIgnoreLetterCase) {
  Headers h;
  h.add("Content-Type", "text/plain");
  h.add("X-Seen", "1");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(h.get("Content-Typ").has_value());
  EXPECT_TRUE(h.has("x-seen"));
}

TEST(HeadersTest, SetReplacesEveryFieldOfThatNameInPlace) {
  Headers h;
  h.add("A", "1");
  h.add("Vary", "x");
  h.add("B", "2");
  h.add("vary", "y");
  h.set("VARY", "z");
  // "VARY" stands at the place of the first "Vary" with the new spelling, and the later "vary" is
  // gone.
  std::vector<Headers::Field> want{{"A", "1"}, {"VARY", "z"}, {"B", "2"}};
  EXPECT_EQ(fieldsOf(h), want);
  h.set("C", "3");
  // Three fields were left, and a name not yet present is appended as the fourth.
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h.get("c"), "3");
}

TEST(HeadersTest, AddKeepsDuplicatesAndGetReturnsFirst) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  h.erase("Set-cookie");
  EXPECT_EQ(h.size(), 0u);
}

TEST(HeadersTest, ChangingACopyLeavesTheOthersAsTheyWere) {
  Headers made;
  made.add("Content-Type", "application/json");
  made.add("Cache-Control", "no-store");
  const std::vector<Headers::Field> original = fieldsOf(made);
  using Change = void (*)(Headers&);
  const Change changes[] = {
      [](Headers& h) { h.add("X-Seen", "1"); },
      [](Headers& h) { h.set("content-type", "text/plain"); },
      [](Headers& h) { h.erase("Cache-Control"); },
      [](Headers& h) { h.clear(); },
  };
  for (Change change : changes) {
    Headers copy = made;
    const Headers untouched = made;
    change(copy);
    // Without this, a change that did nothing would pass the two checks below.
    EXPECT_NE(fieldsOf(copy), original);
    EXPECT_EQ(fieldsOf(made), original);
    EXPECT_EQ(fieldsOf(untouched), original);
  }
  // The first list changed in place while copies of it live.
  Headers copy = made;
  made.set("Cache-Control", "no-cache");
  EXPECT_EQ(fieldsOf(copy), original);
  EXPECT_EQ(made.get("cache-control"), "no-cache");
}

// Only whole items match, so "keep" is not found in "Keep-Alive". "close" is found in the second
// field, after its blanks are trimmed.
TEST(HeadersTest, FindsTokensInCommaSeparatedLists) {
  Headers headers;
  headers.add("connection", "Keep-Alive, Upgrade");
  headers.add("Connection", " CLOSE ");
  EXPECT_TRUE(headers.hasToken("Connection", "close"));
  EXPECT_TRUE(headers.hasToken("Connection", "upgrade"));
  EXPECT_FALSE(headers.hasToken("Connection", "keep"));
  EXPECT_FALSE(headers.hasToken("Upgrade", "close"));
}

TEST(HeadersTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "ABC", true},
      {"aBc", "AbC", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"a-b", "A_B", false},
      {"\xc3\xa9", "\xc3\x89", false},  // only ASCII letters fold
      {"[", "{", false},  // bytes 0x5B and 0x7B differ by the case bit but are not letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace httpcore
