/*
 * Checks how levels map to states, how long or damaged text is bounded, and how a received text
 * becomes statuses, mostly with tables of cases. The message cases run JSON text through
 * readMessage and compare the names, states, problem and publish flag that come out. Accepted
 * messages may still carry a problem with single entries, while refused ones must give no status
 * at all. The tests share only the publish helper and constant bounds, so they can run in any
 * order.
 */
#include "diagnostics/message.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace velmora::diagnostics {
namespace {

// Both arguments go in as raw JSON text without escaping, so a case can pass entries of a wrong
// kind, and a quote in the topic would end its string early. The header is there so that the
// reader meets members it has no use for.
std::string publish(const std::string& statuses, const std::string& topic = "/diagnostics") {
  return R"({"op":"publish","topic":")" + topic +
         R"(","msg":{"header":{"seq":1,"stamp":{"secs":1,"nsecs":2},"frame_id":""},"status":)" +
         statuses + "}}";
}

TEST(LevelTest, Levels) {
  struct Case {
    long long level;
    State warn;
    State want;
  };
  // Level 1 appears with two warn values because it alone follows warn; level 2 stays offline even
  // when warn is ready. 256 guards against narrowing to a byte, which would turn it into 0 and so
  // into ready.
  const Case cases[] = {
      {0, State::ready, State::ready},     {1, State::ready, State::ready},
      {1, State::offline, State::offline}, {2, State::ready, State::offline},
      {3, State::ready, State::unknown},   {4, State::ready, State::unknown},
      {-1, State::ready, State::unknown},  {256, State::ready, State::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levelState(c.level, c.warn), c.want) << c.level;
  }
}

TEST(LevelTest, Base64Levels) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  // One byte takes two base64 characters and two "=". "/w==" is 63 * 4 + 48 / 16 = 255. "AB==" is
  // refused because the low four bits of its second character are not zero, "AAA=" because it
  // holds two bytes, and "A*==" because "*" is not in the alphabet.
  const Case cases[] = {
      {"AA==", 0},
      {"AQ==", 1},
      {"Ag==", 2},
      {"Aw==", 3},
      {"/w==", 255},
      {"AB==", std::nullopt},
      {"AA=", std::nullopt},
      {"AAA=", std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"A*==", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Level(c.text), c.want) << c.text;
  }
}

TEST(ReadMessageTest, Statuses) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, State>> want;
    bool problem;
  };
  // The problem flag stands for the whole message, so a case with several bad entries proves only
  // that at least one was told. 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit
  // level. The 0xff byte sits in an ordinary literal between raw ones, since raw literals do not
  // process escapes.
  const std::vector<Case> cases = {
      {"integer_levels",
       publish(R"([{"level":0,"name":"motor","message":"ok","hardware_id":"m","values":[]},)"
               R"({"level":1,"name":"battery"},{"level":2,"name":"camera"},)"
               R"({"level":3,"name":"imu"}])"),
       {{"motor", State::ready},
        {"battery", State::offline},
        {"camera", State::offline},
        {"imu", State::unknown}},
       false},
      {"base64_levels",
       publish(R"([{"level":"AA==","name":"a"},{"level":"Ag==","name":"b"},)"
               R"({"level":"AQ==","name":"c"},{"level":"Aw==","name":"d"}])"),
       {{"a", State::ready}, {"b", State::offline}, {"c", State::offline}, {"d", State::unknown}},
       false},
      {"other_levels_are_unknown",
       publish(R"([{"level":9,"name":"a"},{"level":1.0,"name":"b"},{"level":"x","name":"c"},)"
               R"({"level":18446744073709551615,"name":"d"}])"),
       {{"a", State::unknown}, {"b", State::unknown}, {"c", State::unknown}, {"d", State::unknown}},
       true},
      {"missing_level",
       publish(R"([{"name":"a"},{"name":"b","level":null}])"),
       {{"a", State::unknown}, {"b", State::unknown}},
       true},
      {"entries_without_a_name_are_left_out",
       publish(R"([{"level":0},{"level":0,"name":7},{"level":0,"name":""},5,)"
               R"({"level":2,"name":"kept"}])"),
       {{"kept", State::offline}},
       true},
      // The server writes "/" as "\/"; the name keeps any character, repaired to valid UTF-8.
      {"escapes_and_bytes",
       R"({"op":"publish","topic":"\/diagnostics","msg":{"status":[)"
       R"({"level":0,"name":"a\/b\u0001\n"},{"level":0,"name":"x)"
       "\xff"
       R"(y"}]}})",
       {{"a/b\x01\n", State::ready}, {"x\xEF\xBF\xBDy", State::ready}},
       false},
      {"empty_array", publish("[]"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message got = readMessage(c.text, "/diagnostics", State::offline);
    // This holds for the cases with a problem too: a bad entry does not turn the publish into a
    // refused message.
    EXPECT_TRUE(got.publish);
    EXPECT_EQ(got.problem.has_value(), c.problem) << got.problem.value_or("");
    // Name and state are copied into pairs so that one comparison covers values, count and order;
    // the message text is checked in a test of its own.
    std::vector<std::pair<std::string, State>> states;
    for (const Status& s : got.statuses) states.emplace_back(s.name, s.state);
    EXPECT_EQ(states, c.want);
  }
}

TEST(BoundedTextTest, CutAtACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // "a" and the euro are four bytes together. A limit of 3 falls inside the euro, so only "a"
  // stays, and a limit of 5 on two euros keeps one, three bytes long.
  const Case cases[] = {
      {"abc", 3, "abc"},           {"abcd", 3, "abc"},     {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro}, {euro + euro, 5, euro}, {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutText(c.text, c.max), c.want) << c.text << " " << c.max;
  }
}

// A long name keeps its start, a visible mark and a hash of the whole; the result is valid UTF-8
// within the bound, the same for the same name, different for names that differ only at the end.
TEST(BoundedTextTest, LongNames) {
  // The mark is four bytes, three for the ellipsis and one for "#". With eight hash digits the
  // tail takes 12 bytes, which leaves 256 - 12 = 244 for the start of the name.
  const std::string mark = "\xE2\x80\xA6#";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string label;
    std::string name;
    std::string keptStart;  // empty: the name is kept whole
  };
  const std::string fits(kMaxNameBytes, 'a');
  // The first two cases sit on either side of the bound: 256 bytes stay whole, 257 become 244 + 12
  // = 256. The 200 bad bytes grow to 600 when repaired, so 81 replacement characters remain and
  // the result has 243 + 12 = 255 bytes.
  const Case cases[] = {
      {"fits", fits, ""},
      {"one_byte_over", fits + "b", std::string(kMaxNameBytes - 12, 'a')},
      {"a_megabyte_of_escapes", std::string(1000000, '<'), std::string(kMaxNameBytes - 12, '<')},
      // A character across the cut goes whole: 81 euros are 243 bytes, the 82nd would pass 244.
      {"multibyte",
       [&] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += euro;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += euro;
         return s;
       }()},
      // Bad bytes become U+FFFD, three bytes each, which can push a fitting name over.
      {"repaired_over", std::string(200, '\xff'),
       [] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "\xEF\xBF\xBD";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = boundedName(c.name);
    EXPECT_LE(got.size(), kMaxNameBytes);
    if (c.keptStart.empty()) {
      EXPECT_EQ(got, c.name);
      continue;
    }
    // The exact length is asserted first because the substr calls below count from both ends, and
    // size() - 8 would wrap around on a shorter text.
    ASSERT_EQ(got.size(), c.keptStart.size() + mark.size() + 8);
    EXPECT_EQ(got.substr(0, c.keptStart.size() + mark.size()), c.keptStart + mark);
    EXPECT_TRUE(RE2::FullMatch(got.substr(got.size() - 8), "[0-9a-f]{8}")) << got;
    EXPECT_EQ(boundedName(c.name), got);
    // The added "x" lies beyond the cut, so the kept start is the same and only the hash can tell
    // the two names apart.
    EXPECT_NE(boundedName(c.name + "x"), got);
  }
}

// What a status keeps: its message, repaired and cut; names bounded as above.
TEST(ReadMessageTest, KeepsBoundedNamesAndMessages) {
  const std::string longName(5000, 'n');
  const std::string longMessage(100000, 'm');
  // The last two entries have a message that is a number and no message at all. Both must give an
  // empty text without counting as a problem.
  Message got =
      readMessage(publish(R"([{"level":0,"name":")" + longName + R"(","message":")" + longMessage +
                          R"("},)"
                          R"({"level":2,"name":"camera","message":"No frames\nreceived"},)"
                          R"({"level":0,"name":"odd","message":5},{"level":0,"name":"none"}])"),
                  "/diagnostics", State::ready);
  ASSERT_FALSE(got.problem) << *got.problem;
  // An assertion, not an expectation, since the lines below index four entries.
  ASSERT_EQ(got.statuses.size(), 4u);
  EXPECT_EQ(got.statuses[0].name, boundedName(longName));
  EXPECT_EQ(got.statuses[0].message, std::string(kMaxStatusMessageBytes, 'm'));
  EXPECT_EQ(got.statuses[1].message, "No frames\nreceived");
  EXPECT_EQ(got.statuses[2].message, "");
  EXPECT_EQ(got.statuses[3].message, "");
}

TEST(ReadMessageTest, RefusedWhole) {
  std::string many = "[";
  // The loop includes kMaxStatuses itself, so it writes 4097 entries, one more than is allowed.
  for (std::size_t i = 0; i <= kMaxStatuses; ++i) {
    many += (i ? "," : "") + std::string(R"({"level":0,"name":"s)") + std::to_string(i) + "\"}";
  }
  many += "]";
  struct Case {
    std::string name;
    std::string text;
    std::string problem;
  };
  // Each problem is the start of the expected text, since what follows "not JSON: " is the
  // parser's own wording. The 100000 nested arrays must end as such an error, not exhaust the
  // stack.
  const std::vector<Case> cases = {
      {"not_json", "{\"op\":", "not JSON: "},
      {"array", "[1]", "not a JSON object but an array"},
      {"no_op", R"({"topic":"/diagnostics"})", R"(no "op" text)"},
      {"other_op", R"({"op":"status","level":"error","msg":"x"})",
       R"(operation "status" is not a publish)"},
      {"other_topic", publish("[]", "/rosout"), "a publish on another topic"},
      {"no_msg", R"({"op":"publish","topic":"/diagnostics"})",
       R"(a publish without a "msg" object)"},
      {"status_not_array", R"({"op":"publish","topic":"/diagnostics","msg":{"status":{}}})",
       "a message without a status array"},
      {"too_many", publish(many), "a message of 4097 statuses, more than 4096"},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), "not JSON: "},
      {"trailing", publish("[]") + " x", "not JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message got = readMessage(c.text, "/diagnostics", State::ready);
    EXPECT_FALSE(got.publish);
    EXPECT_TRUE(got.statuses.empty());
    ASSERT_TRUE(got.problem.has_value());
    EXPECT_EQ(got.problem->substr(0, c.problem.size()), c.problem);
  }
}

}  // namespace
}  // namespace velmora::diagnostics
