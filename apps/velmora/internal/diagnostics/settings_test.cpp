#include "diagnostics/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::diagnostics {
namespace {

using namespace std::chrono_literals;

// withMember is a configuration document whose "diagnostics" member is the given JSON; the other
// members only show that they are left alone.
std::string withMember(const std::string& member) {
  return R"({"identity":{"robotId":"r1"},"httpPort":8080,"diagnostics":)" + member + "}";
}

TEST(SettingsTest, Defaults) {
  for (const std::string& doc : {std::string("null"), std::string("{}"), withMember("null"),
                                 withMember("{}"), withMember(R"({"topic":null,"warn":null})")}) {
    SCOPED_TRACE(doc);
    auto got = decodeSettings(doc);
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
  ASSERT_EQ(s.rules.size(), 2u);
  EXPECT_EQ(s.rules[0].component, "controller");
  EXPECT_EQ(s.rules[0].match->pattern(), "^/Robot/Drives");
  EXPECT_EQ(s.rules[1].component, "lidar");
  EXPECT_EQ(s.others, Others::ignore);
  EXPECT_EQ(s.warn, State::offline);
  EXPECT_EQ(s.staleAfter, 10s);
  EXPECT_EQ(s.writeInterval, 2s);
  EXPECT_TRUE(s.ruleNames("controller"));
  EXPECT_FALSE(s.ruleNames("Controller"));
}

// Keys match as the agent's configuration reader matches them: exactly, else without regard to
// letter case; a later duplicate wins; unknown keys are ignored.
TEST(SettingsTest, KeysFollowTheConfigurationReadingRules) {
  auto got =
      decodeSettings(R"({"DIAGNOSTICS":{"Topic":"/a","topic":"/b","WARN":"offline","extra":[1,2]},)"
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
  const std::vector<std::string> standard = {"/diagnostics"};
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

TEST(SettingsTest, Refused) {
  struct Case {
    std::string member;
    std::string error;
  };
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
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->text(), c.error);
  }
}

}  // namespace
}  // namespace velmora::diagnostics
