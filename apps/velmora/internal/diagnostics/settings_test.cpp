/*
 * Checks the reading of the "diagnostics" member from JSON text to settings or an error. The tests
 * hand whole documents to decodeSettings, unknownKeys and checkSettings, and single keys to
 * nearestKey, then compare the results with literal values and exact message texts. Most are
 * tables whose rows are small documents, and withMember and rules build the repetitive ones. The
 * tests share no state, so they can run in any order. The message texts are part of what is
 * checked, so rewording one in the decoder means changing its row here.
 */
#include "diagnostics/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace velmora::diagnostics {
namespace {

using namespace std::chrono_literals;

// withMember is a configuration document whose "diagnostics" member is the given JSON; the other
// members only show that they are left alone.
std::string withMember(const std::string& member) {
  // The member is pasted in as it stands, so it must be a complete JSON value: a string needs its
  // own quotes, as in R"("x")". The closing brace ends the outer object.
  return R"({"identity":{"robotId":"r1"},"httpPort":8080,"diagnostics":)" + member + "}";
}

// An absent document, an absent member and a null value must all give the same defaults. The last
// document shows that null inside the member counts as not given, for a string key and for a word
// from a fixed set alike.
TEST(SettingsTest, Defaults) {
  for (const std::string& doc : {std::string("null"), std::string("{}"), withMember("null"),
                                 withMember("{}"), withMember(R"({"topic":null,"warn":null})")}) {
    SCOPED_TRACE(doc);
    auto got = decodeSettings(doc);
    // The assertion comes first because the value means something only after a successful decode.
    // The streamed text is evaluated only on failure, so the error is not dereferenced when there
    // is none.
    ASSERT_TRUE(got.ok()) << got.error->text();
    EXPECT_EQ(got.value.topics, std::vector<std::string>{"/diagnostics"});
    EXPECT_FALSE(got.value.tls);
    EXPECT_EQ(got.value.caFile, "");
    EXPECT_EQ(got.value.serverName, "");
    EXPECT_EQ(got.value.path, "/");
    EXPECT_EQ(got.value.type, "diagnostic_msgs/DiagnosticArray");
    EXPECT_TRUE(got.value.rules.empty());
    EXPECT_EQ(got.value.others, Others::ownName);
    EXPECT_EQ(got.value.warn, State::ready);
    EXPECT_EQ(got.value.staleAfter, 5s);
    EXPECT_EQ(got.value.writeInterval, 1s);
  }
}

// Each value here differs from its default, so a member that the decoder skipped would show up as
// the default, for example 5s in place of 10s for staleAfter.
TEST(SettingsTest, ReadsEveryMember) {
  auto got = decodeSettings(withMember(
      R"({"topic":"/diagnostics_agg","type":"diagnostic_msgs/msg/DiagnosticArray",)"
      R"("components":[{"component":"controller","match":"^/Robot/Drives"},)"
      R"({"component":"lidar","match":"(?i)laser|lidar"}],)"
      R"("others":"ignore","warn":"offline","staleAfterSeconds":10,"writeIntervalSeconds":2})"));
  ASSERT_TRUE(got.ok()) << got.error->text();
  const Settings& s = got.value;
  EXPECT_EQ(s.topics, std::vector<std::string>{"/diagnostics_agg"});
  EXPECT_EQ(s.type, "diagnostic_msgs/msg/DiagnosticArray");
  // The size is asserted, not just expected, because the lines below index rules[0] and rules[1].
  ASSERT_EQ(s.rules.size(), 2u);
  EXPECT_EQ(s.rules[0].component, "controller");
  EXPECT_EQ(s.rules[0].match->pattern(), "^/Robot/Drives");
  EXPECT_EQ(s.rules[1].component, "lidar");
  EXPECT_EQ(s.others, Others::ignore);
  EXPECT_EQ(s.warn, State::offline);
  EXPECT_EQ(s.staleAfter, 10s);
  EXPECT_EQ(s.writeInterval, 2s);
  // Component names are compared with their letter case, unlike the keys of the document.
  EXPECT_TRUE(s.ruleNames("controller"));
  EXPECT_FALSE(s.ruleNames("Controller"));
}

// Keys match as the agent's configuration reader matches them: exactly, else without regard to
// letter case; a later duplicate wins.
TEST(SettingsTest, KeysFollowTheConfigurationReadingRules) {
  // Two things are traced at once. Inside the first object "Topic" gives "/a" and then "topic"
  // gives "/b", so "/b" stays. The second object, spelled in another case, adds staleAfter 7
  // without resetting the topic and warn read before it.
  auto got = decodeSettings(R"({"DIAGNOSTICS":{"Topic":"/a","topic":"/b","WARN":"offline"},)"
                            R"("diagnostics":{"staleafterseconds":7}})");
  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_EQ(got.value.topics, std::vector<std::string>{"/b"});
  EXPECT_EQ(got.value.warn, State::offline);  // the later object merges into the earlier one
  EXPECT_EQ(got.value.staleAfter, 7s);
}

// The link's members: a scheme, its certificate checks, the request path, one topic or several.
TEST(SettingsTest, LinkMembers) {
  struct Case {
    std::string member;
    std::vector<std::string> topics;
    bool tls;
    std::string caFile;
    std::string serverName;
    std::string path;
  };
  // What topics holds when "topic" is absent or null. A single string and a list both end up in
  // the same vector.
  const std::vector<std::string> standard = {"/diagnostics"};
  // The rows with caFile and serverName also set "wss", since either one without it is refused.
  // The path is kept whole, query included. A list of one topic is as good as a plain string.
  const Case cases[] = {
      {R"({"scheme":"ws"})", standard, false, "", "", "/"},
      {R"({"scheme":"wss"})", standard, true, "", "", "/"},
      {R"({"scheme":"wss","caFile":"/etc/ca.pem","serverName":"robot.local"})", standard, true,
       "/etc/ca.pem", "robot.local", "/"},
      {R"({"path":"/rosbridge/ws?x=1"})", standard, false, "", "", "/rosbridge/ws?x=1"},
      {R"({"topic":["/diagnostics","/diagnostics_agg"]})",
       {"/diagnostics", "/diagnostics_agg"},
       false,
       "",
       "",
       "/"},
      {R"({"topic":["/a"]})", {"/a"}, false, "", "", "/"},
      {R"({"topic":null})", standard, false, "", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto got = decodeSettings(withMember(c.member));
    ASSERT_TRUE(got.ok()) << got.error->text();
    EXPECT_EQ(got.value.topics, c.topics);
    EXPECT_EQ(got.value.tls, c.tls);
    EXPECT_EQ(got.value.caFile, c.caFile);
    EXPECT_EQ(got.value.serverName, c.serverName);
    EXPECT_EQ(got.value.path, c.path);
  }
}

// The bounds are taken at both their ends.
TEST(SettingsTest, BoundsAcceptedAtTheirEdges) {
  struct Case {
    std::string member;
    std::chrono::seconds staleAfter;
    std::chrono::seconds writeInterval;
  };
  // Each row sets one or both limits, and a limit left out must keep its default of 5s or 1s. The
  // first row makes both intervals 1s, so staleAfter may equal writeInterval.
  const Case cases[] = {
      {R"({"staleAfterSeconds":1})", 1s, 1s},
      {R"({"staleAfterSeconds":3600})", 3600s, 1s},
      {R"({"writeIntervalSeconds":1})", 5s, 1s},
      {R"({"writeIntervalSeconds":4})", 5s, 4s},
      {R"({"staleAfterSeconds":3600,"writeIntervalSeconds":4})", 3600s, 4s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto got = decodeSettings(withMember(c.member));
    ASSERT_TRUE(got.ok()) << got.error->text();
    EXPECT_EQ(got.value.staleAfter, c.staleAfter);
    EXPECT_EQ(got.value.writeInterval, c.writeInterval);
  }
  // The rows above use plain numbers, so these two lines tie them to the constants: when a limit
  // changes, the edge rows here and the ranges in the Refused messages must change with it.
  EXPECT_EQ(kMaxStaleAfter, 3600s);
  EXPECT_EQ(kMaxWriteInterval, 4s);
}

// rules is a "components" list of count rules, each naming a component of its own.
std::string rules(std::size_t count, const std::string& component = "c") {
  // For a count of 2 the result is
  // [{"component":"c0","match":"x"},{"component":"c1","match":"x"}], and for 0 it is []. The
  // component text is not escaped, so it must hold no quotes or backslashes.
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    // The std::string around the raw literal is needed: the conditional yields a plain character
    // pointer, and two of those cannot be added. The index makes each name different and lengthens
    // it by its digits.
    out += (i > 0 ? "," : "") + std::string(R"({"component":")") + component + std::to_string(i) +
           R"(","match":"x"})";
  }
  return out + "]";
}

TEST(SettingsTest, RulesBounded) {
  // Exactly kMaxRules rules are still taken; the table below starts one above that.
  auto got = decodeSettings(withMember(R"({"components":)" + rules(kMaxRules) + "}"));
  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_EQ(got.value.rules.size(), kMaxRules);
  // 250 bytes and three digits: 253 fit, a name of 257 does not.
  got = decodeSettings(withMember(R"({"components":)" + rules(1, std::string(255, 'n')) + "}"));
  // The name is 255 letters plus the index 0, so 256 bytes, the longest that is taken. The last
  // row below starts from 256 letters and reaches 257.
  EXPECT_TRUE(got.ok());
  struct Case {
    std::string member;
    std::string error;
  };
  // The message gives the full length of the list, 10000 in the second row, not the point at which
  // the limit was passed.
  const Case cases[] = {
      {R"({"components":)" + rules(kMaxRules + 1) + "}",
       "diagnostics.components holds 257 rules, more than 256"},
      {R"({"components":)" + rules(10000) + "}",
       "diagnostics.components holds 10000 rules, more than 256"},
      {R"({"components":)" + rules(1, std::string(256, 'n')) + "}",
       "diagnostics.components[0].component must be at most 256 bytes long"},
  };
  for (const Case& c : cases) {
    got = decodeSettings(withMember(c.member));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->text(), c.error);
  }
}

TEST(NearestKeyTest, CloseKeysOnly) {
  // The views point at string literals, which outlive the test.
  const std::vector<std::string_view> known = {
      "topic", "type", "components", "others", "warn", "staleAfterSeconds", "writeIntervalSeconds",
      "path"};
  struct Case {
    std::string key;
    std::optional<std::string> want;
  };
  // The number of edits allowed grows with the key: "topik" is one away from "topic" and is
  // matched, while "wran" needs two changes to become "warn" and is not. A key that begins a known
  // one matches however much is missing, as "staleAfter" lacks seven letters. The empty key begins
  // them all, yet must suggest nothing.
  const Case cases[] = {
      {"staleAfter", "staleAfterSeconds"},  // the start of it
      {"stale_after_seconds", "staleAfterSeconds"},
      {"staleAfterSecond", "staleAfterSeconds"},
      {"staleAfterSecondss", "staleAfterSeconds"},
      {"writeIntervalSeconds2", "writeIntervalSeconds"},
      {"writeIntevalSecond", "writeIntervalSeconds"},  // two edits of a long key
      {"topik", "topic"},
      {"compnents", "components"},
      {"other", "others"},
      {"wran", std::nullopt},  // two edits of a short key say nothing
      {"typ", "type"},
      {"level", std::nullopt},
      {"rules", std::nullopt},
      {"", std::nullopt},
      {std::string(100000, 'x'), std::nullopt},
  };
  for (const Case& c : cases) {
    // The key is cut to 40 characters in the failure message, because one row holds 100000 of
    // them.
    EXPECT_EQ(nearestKey(c.key, known), c.want) << c.key.substr(0, 40);
  }
}

// Unknown keys inside "diagnostics" and its rules are errors; top-level keys that neither program
// reads are warnings; keys that differ only in letter case are known, as the reader takes them.
TEST(UnknownKeysTest, Table) {
  struct Case {
    std::string name;
    std::string document;
    // The problems in the order they stand in the document, since the vectors are compared element
    // by element. Each holds the path of the key, the suggested key or nothing, and true when the
    // key is an error, false when it is a warning.
    std::vector<KeyProblem> want;
  };
  // An unknown key is reported once and its value is not searched: "bogus" and "values" give one
  // problem each, and the "x" and "k" inside them none. List positions in paths count from 0, so
  // the second rule is components[1]. The document that breaks off early still yields the key read
  // before the break.
  const std::vector<Case> cases = {
      {"none",
       R"({"identity":{"extra":1},"listenAddress":"a","httpPort":1,"rosbridgeHost":"h",)"
       R"("rosbridgePort":2,"healthSnapshotPath":"p","diagnostics":{"topic":"/d","type":"t",)"
       R"("components":[{"component":"c","match":"m"}],"others":"ignore","warn":"ready",)"
       R"("staleAfterSeconds":5,"writeIntervalSeconds":1,"scheme":"wss","caFile":"f",)"
       R"("serverName":"s","path":"/"}})",
       {}},
      {"letter_case_is_no_mistake",
       R"({"LISTENADDRESS":"a","Diagnostics":{"STALEAFTERSECONDS":5,)"
       R"("Components":[{"Component":"c","MATCH":"m"}]}})",
       {}},
      {"member",
       R"({"diagnostics":{"staleAfter":5,"topic":"/d","bogus":{"x":1}}})",
       {{"diagnostics.staleAfter", "staleAfterSeconds", true}, {"diagnostics.bogus", {}, true}}},
      {"rules",
       R"({"diagnostics":{"components":[{"component":"a","match":"x"},)"
       R"({"component":"b","mach":"y","values":[{"k":1}]}]}})",
       {{"diagnostics.components[1].mach", "match", true},
        {"diagnostics.components[1].values", {}, true}}},
      {"top_level",
       R"({"listenAdress":"a","diagnostic":{},"robot":1})",
       {{"listenAdress", "listenAddress", false},
        {"diagnostic", "diagnostics", false},
        {"robot", {}, false}}},
      // Every "diagnostics" member counts: the reader merges them.
      {"twice",
       R"({"diagnostics":{"x":1},"diagnostics":{"y":2}})",
       {{"diagnostics.x", {}, true}, {"diagnostics.y", {}, true}}},
      // Unknown keys below unknown or mistyped members are no one's: nothing reads them.
      {"nested_elsewhere",
       R"({"identity":{"diagnostics":{"x":1}},"diagnostics":{"warn":{"a":1},)"
       R"("components":{"b":1}}})",
       {}},
      {"not_an_object", R"([{"diagnostics":{"x":1}}])", {}},
      {"not_json", R"({"diagnostics":{"x":1)", {{"diagnostics.x", {}, true}}},
      {"underscore_is_a_different_key",
       R"({"health_snapshot_path":"p"})",
       {{"health_snapshot_path", "healthSnapshotPath", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unknownKeys(c.document), c.want);
  }
}

TEST(UnknownKeysTest, Texts) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((KeyProblem{"diagnostics.staleAfter", "staleAfterSeconds", true}.text()),
            "unknown key diagnostics.staleAfter, did you mean staleAfterSeconds?");
  EXPECT_EQ((KeyProblem{"diagnostics.x", {}, true}.text()), "unknown key diagnostics.x");
  EXPECT_EQ((KeyProblem{"listenAdress", "listenAddress", false}.text()),
            "key listenAdress is ignored by the agent, did you mean listenAddress?");
  // A long key is shown cut.
  const auto problems = unknownKeys(R"({")" + std::string(1000, 'k') + R"(":1})");
  ASSERT_EQ(problems.size(), 1u);
  // Of 1000 letters 64 are kept, followed by the three UTF-8 bytes of an ellipsis.
  EXPECT_EQ(problems[0].key, std::string(64, 'k') + "\xE2\x80\xA6");
}

// The first unknown key of the member stops the load; top-level keys that the agent ignores do
// not.
TEST(UnknownKeysTest, Decoding) {
  // The value "x" for warn is wrong too and stands before "tpic", but the unknown key is what gets
  // reported, so keys are checked before values. Of the two unknown keys, "tpic" and "y", the
  // first one is named.
  auto got = decodeSettings(R"({"listenAdress":"a","diagnostics":{"warn":"x","tpic":"/d","y":1}})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->text(), "unknown key diagnostics.tpic, did you mean topic?");
  got = decodeSettings(R"({"listenAdress":"a","Robot":1,"diagnostics":{"topic":"/d"}})");
  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_EQ(got.value.topics, std::vector<std::string>{"/d"});
}

// Where decodeSettings stops at one error, checkSettings lists the key problems together and then
// adds at most one broken rule. In the second case others and warn are both wrong, and only others
// is listed. The flag is true for an error and false for a warning.
TEST(CheckSettingsTest, EveryProblem) {
  struct Case {
    std::string name;
    std::string document;
    std::vector<Finding> want;
  };
  const std::vector<Case> cases = {
      {"clean", withMember(R"({"topic":"/d"})"), {}},
      {"keys_then_the_first_broken_rule",
       R"({"listenAdress":"a","diagnostics":{"tpic":"/d","warn":"x","others":"y"}})",
       {{false, "key listenAdress is ignored by the agent, did you mean listenAddress?"},
        {true, "unknown key diagnostics.tpic, did you mean topic?"},
        {true, R"(diagnostics.others must be "own-name" or "ignore")"}}},
      {"not_json", R"({"diagnostics":)", {{true, "decode config: "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not const, because the loop below shortens the texts before the comparison.
    std::vector<Finding> got = checkSettings(c.document);
    // A decoding error's own words are the JSON reader's; only their start is checked.
    for (std::size_t i = 0; i < got.size() && i < c.want.size(); ++i) {
      // An expected text that ends in ": " stands for a beginning only. "decode config: " has 15
      // characters, so the found text is cut to 15. Taking the smaller size keeps resize from
      // padding a shorter text. The loop stops at the shorter list, and a difference in length
      // then shows in the comparison of the whole vectors.
      if (c.want[i].text.ends_with(": "))
        got[i].text.resize(std::min(got[i].text.size(), c.want[i].text.size()));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SettingsTest, Refused) {
  struct Case {
    std::string member;
    std::string error;
  };
  // Two kinds of message appear. A value of the wrong JSON type begins with "decode config: ",
  // while a well-typed value that breaks a rule begins with its path. Words such as "WSS" and
  // "Ignore" are refused because values, unlike keys, must match in letter case, and a lone blank
  // counts as empty. Backslashes in the raw strings are JSON escapes: "\\p{Bogus}" reaches the
  // pattern compiler with one backslash, and "\r\n" reaches the path check as real control
  // characters.
  const Case cases[] = {
      {R"("x")", "decode config: diagnostics: expected an object, got a string"},
      {R"({"topic":5})", "decode config: diagnostics.topic: expected a string, got a number"},
      {R"({"topic":" "})", "diagnostics.topic must not be empty"},
      {R"({"type":""})", "diagnostics.type must not be empty"},
      {R"({"topic":[]})", "diagnostics.topic must not be an empty list"},
      {R"({"topic":["/a"," "]})", "diagnostics.topic[1] must not be empty"},
      {R"({"topic":["/a","/b","/a"]})", "diagnostics.topic[2] repeats topic[0]"},
      {R"({"topic":["/a",5]})",
       "decode config: diagnostics.topic[1]: expected a string, got a number"},
      {R"({"topic":{"a":1}})",
       "decode config: diagnostics.topic: expected a string, got an object"},
      {R"({"scheme":"https"})", R"(diagnostics.scheme must be "ws" or "wss")"},
      {R"({"scheme":"WSS"})", R"(diagnostics.scheme must be "ws" or "wss")"},
      {R"({"caFile":"/etc/ca.pem"})", R"(diagnostics.caFile needs scheme "wss")"},
      {R"({"scheme":"wss","caFile":""})", "diagnostics.caFile must not be empty"},
      {R"({"serverName":"robot"})", R"(diagnostics.serverName needs scheme "wss")"},
      {R"({"scheme":"wss","serverName":" "})", "diagnostics.serverName must not be empty"},
      {R"({"path":"ws"})",
       R"(diagnostics.path must begin with "/" and hold no blanks or control characters)"},
      {R"({"path":""})",
       R"(diagnostics.path must begin with "/" and hold no blanks or control characters)"},
      {R"({"path":"/a b"})",
       R"(diagnostics.path must begin with "/" and hold no blanks or control characters)"},
      {R"({"path":"/a\r\nX: y"})",
       R"(diagnostics.path must begin with "/" and hold no blanks or control characters)"},
      {R"({"components":{}})",
       "decode config: diagnostics.components: expected an array, got an object"},
      {R"({"components":[{"match":"x"}]})",
       "diagnostics.components[0].component must not be empty"},
      {R"({"components":[{"component":"a","match":"x"},{"component":"b"}]})",
       "diagnostics.components[1].match must not be empty"},
      {R"({"components":[{"component":"a","match":"(x"}]})",
       "diagnostics.components[0].match: missing ): (x"},
      {R"({"components":[{"component":"a","match":"\\p{Bogus}"}]})",
       "diagnostics.components[0].match: invalid character class range: \\p{Bogus}"},
      {R"({"others":"drop"})", R"(diagnostics.others must be "own-name" or "ignore")"},
      {R"({"others":"Ignore"})", R"(diagnostics.others must be "own-name" or "ignore")"},
      {R"({"warn":"unknown"})", R"(diagnostics.warn must be "ready" or "offline")"},
      {R"({"warn":1})", "decode config: diagnostics.warn: expected a string, got a number"},
      {R"({"staleAfterSeconds":0})", "diagnostics.staleAfterSeconds must be in 1..3600"},
      {R"({"staleAfterSeconds":3601})", "diagnostics.staleAfterSeconds must be in 1..3600"},
      {R"({"staleAfterSeconds":"5"})",
       "decode config: diagnostics.staleAfterSeconds: expected an integer from "
       "-9223372036854775808 to 9223372036854775807, got a string"},
      {R"({"writeIntervalSeconds":5})", "diagnostics.writeIntervalSeconds must be in 1..4"},
      {R"({"writeIntervalSeconds":-1})", "diagnostics.writeIntervalSeconds must be in 1..4"},
      {R"({"writeIntervalSeconds":0.5})",
       "decode config: diagnostics.writeIntervalSeconds: expected an integer from "
       "-9223372036854775808 to 9223372036854775807, got 0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto got = decodeSettings(withMember(c.member));
    // A row that is wrongly accepted must end the test here, since there would be no error to read
    // the text from.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->text(), c.error);
  }
}

}  // namespace
}  // namespace velmora::diagnostics
