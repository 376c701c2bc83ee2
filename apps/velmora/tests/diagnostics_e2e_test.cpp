// Runs the snapshot writer, and the agent beside it, against a rosbridge stand-in on the loopback:
// the subscription it opens, the states it maps, losing and regaining the link, a stop by signal,
// -once, configuration errors, and a server or messages that misbehave.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_binary.hpp"
#include "fake_rosbridge.hpp"
#include "health/snapshot.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/loopback_client.hpp"
#include "testsupport/loopback_listener.hpp"
#include "testsupport/tcp_table.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Outcome;
using testsupport::TempDir;
using velmora::testing::FakeRosbridge;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using States = std::map<std::string, std::string>;

// writeConfig points healthSnapshotPath at this same health.json, so the -check test uses this to
// prove that checking a configuration writes no snapshot. Both places must keep the same file
// name, or the check would look at a path that the writer does not use.
bool robotSnapshotExists(const TempDir& dir) {
  return std::filesystem::exists(dir.file("health.json"));
}

constexpr char kWriter[] = VELMORA_DIAGNOSTICS_BINARY;
// The bound on a writer's exit, not a time it promises: it keeps a hung process from blocking the
// suite. It is not passed through limit, so it is the same 20 s in an emulated run.
constexpr auto kExitLimit = 20s;

// limit stretches a time that the writer promises by the slowdown of an emulated run.
Millis limit(Millis native) {
  // Only the presence of the variable counts, whatever its value: limit(5s) is then 25 s. Use it
  // on upper bounds; lower bounds such as the 9 s in SilenceIsTold stay as they are, since a slow
  // run only makes them easier to meet.
  return std::getenv("CROSSCOMPILING_EMULATOR") != nullptr ? native * 5 : native;
}

struct Level {
  std::string name;
  // Spliced into the message without quoting, so a text level must bring its own quotes: "0" gives
  // the number 0, while "\"Ag==\"" gives a JSON string. This lets one helper produce both the
  // integer and the text form of a level.
  std::string level;  // JSON text: 0, "AQ==", ...
};

// diagnostics is a publish of a status array in the form a ROS 1 server sends it.
std::string diagnostics(const std::vector<Level>& statuses,
                        const std::string& topic = "\\/diagnostics") {
  // The topic is raw JSON text too. The default's escaped slash, \/diagnostics, is the same JSON
  // string as /diagnostics, so a writer that compared the undecoded text would miss these
  // messages.
  std::string out = R"({"op":"publish","topic":")" + topic +
                    R"(","msg":{"header":{"seq":7,"stamp":{"secs":1798764289,)"
                    R"("nsecs":538814067},"frame_id":""},"status":[)";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) out += ",";
    // The name goes through the JSON serializer, which adds the quotes and escapes what lies
    // inside. Tests can therefore pass names with quotes, newlines or control characters and still
    // send well-formed JSON.
    out += R"({"level":)" + statuses[i].level + R"(,"name":)" +
           boost::json::serialize(boost::json::value(statuses[i].name)) +
           R"(,"message":"m","hardware_id":"h","values":[{"key":"k","value":"v"}]})";
  }
  return out + "]}}";
}

constexpr char kIdentity[] =
    R"({"schemaVersion":1,"protocolVersion":"1.2.0","robotId":"r1","displayName":"R 1",)"
    R"("model":"m","capabilities":[],"rosbridgePort":9090,"isSimulator":false})";
// Statuses whose names start with "motor_driver: " are folded into controller, while other names
// become components of their own. A staleAfterSeconds of 2 lets the tests see states age into
// unknown within about 3 s.
constexpr char kRules[] = R"({"components":[{"component":"controller","match":"^motor_driver: "}],)"
                          R"("staleAfterSeconds":2})";

// Robot is one configuration file shared by the writer and the agent.
class Robot {
 public:
  // With agentValid false the file breaks one of the agent's own rules (httpPort 0).
  explicit Robot(std::uint16_t rosbridgePort, const std::string& member = kRules,
                 bool agentValid = true)
      : httpPort_(agentValid ? testsupport::freeLoopbackPort() : 0),
        snapshot_(dir_.file("health.json")) {
    // The member text is pasted in as it is, so a case can pass any "diagnostics" value, including
    // one of the wrong kind. Paths are pasted unescaped as well and must hold nothing that JSON
    // would need to escape.
    config_ = dir_.write(
        "velmora.json",
        R"({"identity":)" + std::string(kIdentity) + R"(,"listenAddress":"127.0.0.1","httpPort":)" +
            std::to_string(httpPort_) + R"(,"rosbridgeHost":"127.0.0.1","rosbridgePort":)" +
            std::to_string(rosbridgePort) + R"(,"healthSnapshotPath":")" + snapshot_ +
            R"(","diagnostics":)" + member + "}");
  }

  const std::string& config() const { return config_; }
  const std::string& snapshotPath() const { return snapshot_; }
  std::uint16_t httpPort() const { return httpPort_; }

  // The extra arguments follow -config, and env holds NAME=value entries. The reference stays good
  // until the next startWriter call, which replaces the process object in place, or until the
  // Robot ends.
  ChildProcess& startWriter(std::vector<std::string> extra = {},
                            const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"-config", config_};
    args.insert(args.end(), extra.begin(), extra.end());
    return writer_.emplace(kWriter, args, kWriter, false, false, false, env);
  }
  ChildProcess& startAgent() {
    agent_.emplace(kBinary, std::vector<std::string>{"-config", config_}, kBinary);
    // This is an EXPECT because the fatal ASSERT form can't be used in a function that returns a
    // value: a late agent fails the test, yet the caller still gets its process. The wait needs a
    // real httpPort_, so the Robot must have been made with agentValid true.
    EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::listening(httpPort_); }, 10s));
    return *agent_;
  }

  // snapshotStates are the states of the snapshot file as the agent's reader reads it.
  std::optional<States> snapshotStates() const {
    // A file that is absent, can't be read or has no components gives nullopt alike, so a polling
    // caller just tries again. Going through the agent's own reader also shows that the writer's
    // output is acceptable to its consumer.
    auto read = velmora::health::readSnapshot(snapshot_);
    if (!read.ok() || !read.value.Components) return std::nullopt;
    return *read.value.Components;
  }

  // healthStates are the components of the agent's health route.
  std::optional<States> healthStates() const {
    // Each call opens a connection of its own and asks the agent to close it, so no poll depends
    // on the state that an earlier one left. A refused connection, a late answer, a status other
    // than 200 or a body that is no JSON object gives nullopt.
    testsupport::LoopbackClient client(httpPort_);
    if (!client.send(testsupport::request("GET", "/api/v1/health", "Connection: close\r\n"))) {
      return std::nullopt;
    }
    auto answer = client.readAnswer(2s);
    if (!answer || answer->status != 200) return std::nullopt;
    States out;
    boost::system::error_code ec;
    const boost::json::value body = boost::json::parse(answer->body, ec);
    if (ec || !body.is_object()) return std::nullopt;
    for (const auto& [name, state] : body.at("components").as_object()) {
      out[std::string(name)] = std::string(state.as_string());
    }
    return out;
  }

  // waitSnapshot waits until the snapshot file holds want; waitHealth until the health route does.
  bool waitSnapshot(const States& want, Millis within) const {
    // The comparison is of the whole map: a surplus component fails it just as a missing one does,
    // and an absent result equals no map. The expected states here must not list rosbridge, which
    // shows up in the health route's answer but not in the file.
    return testsupport::waitUntil([&] { return snapshotStates() == want; }, within);
  }
  bool waitHealth(const States& want, Millis within) const {
    return testsupport::waitUntil([&] { return healthStates() == want; }, within);
  }

 private:
  // Declared first because snapshot_ and config_ are built from it in the constructor. Members are
  // destroyed in reverse order, so the two process objects below go before the directory that
  // holds their files.
  TempDir dir_;
  std::uint16_t httpPort_;
  std::string snapshot_;
  std::string config_;
  std::optional<ChildProcess> writer_;
  std::optional<ChildProcess> agent_;
};

// Text that does not parse becomes a JSON null, which lets a caller test is_object and print the
// raw text instead of handling an error code.
boost::json::value parsed(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  return ec ? boost::json::value() : v;
}

// logLine matches one whole log line of the writer.
std::string logLine(const std::string& level, const std::string& msg, const std::string& attrs) {
  // The message is quoted for RE2 but attrs is a pattern, so callers must quote literal text in it
  // themselves and start it with a comma. As the closing brace follows directly, an extra, missing
  // or reordered attribute makes the line fail to match.
  return R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","level":")" + level +
         R"(","msg":")" + RE2::QuoteMeta(msg) + "\"" + attrs + R"(\})";
}

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> got;
  std::size_t start = 0;
  // Only text ended by a newline counts as a line: "a\nb\n" gives a and b, but "a\nb" gives a
  // alone. An output whose last line was cut short therefore shows up as a missing line in the
  // tests.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    got.push_back(out.substr(start, end - start));
  }
  return got;
}

// countLines is how many lines of out match pattern.
std::size_t countLines(const std::string& out, const std::string& pattern) {
  std::size_t n = 0;
  // The pattern must cover the whole line, so a search for a part needs ".*" at both ends. One
  // line counts once, however often the text occurs in it.
  for (const std::string& line : lines(out)) n += RE2::FullMatch(line, pattern) ? 1 : 0;
  return n;
}

// Follows one writer through its whole life in order: subscribe, map, lose the link, age,
// reconnect, stop. Later steps rest on the earlier ones, as the components seen before the loss
// must still be listed after it and the final log counts cover both links.
TEST(DiagnosticsE2ETest, HealthFollowsTheRobotsDiagnostics) {
  FakeRosbridge rosbridge;
  ASSERT_NE(rosbridge.port(), 0);
  Robot robot(rosbridge.port());
  ChildProcess& writer = robot.startWriter();
  robot.startAgent();

  // The subscription names the topic and its type and carries an id.
  ASSERT_TRUE(rosbridge.waitReceived(1, limit(5s)));
  // Kept for the end of the test, where the unsubscribe sent over the second link must carry the
  // id that this first subscription used.
  const boost::json::value subscribe = parsed(rosbridge.received()[0]);
  ASSERT_TRUE(subscribe.is_object()) << rosbridge.received()[0];
  EXPECT_EQ(subscribe.at("op"), "subscribe");
  EXPECT_EQ(subscribe.at("topic"), "/diagnostics");
  EXPECT_EQ(subscribe.at("type"), "diagnostic_msgs/DiagnosticArray");
  ASSERT_TRUE(subscribe.as_object().contains("id"));
  ASSERT_TRUE(writer.waitForOutput(R"("msg":"rosbridge connected")", limit(5s)));

  // Two statuses feed controller here, at levels 0 and 1, and it is expected ready: without a
  // "warn" setting, a warning does not take a component down. Level 2 makes camera offline, and
  // the text level given for imu makes it unknown.
  rosbridge.publish(diagnostics({{"motor_driver: Motor temperature", "0"},
                                 {"motor_driver: Voltage", "1"},
                                 {"camera", "2"},
                                 {"imu", "\"Aw==\""}}));
  EXPECT_TRUE(robot.waitHealth(
      {{"controller", "ready"}, {"camera", "offline"}, {"imu", "unknown"}, {"rosbridge", "ready"}},
      limit(2s)));
  // A change follows; another publisher's statuses do not erase the first one's.
  rosbridge.publish(diagnostics({{"motor_driver: Voltage", "\"Ag==\""}}));
  // This message names neither controller nor camera, as one from a separate publisher would. If
  // each message replaced the whole board, both would vanish from the states awaited next.
  rosbridge.publish(diagnostics({{"lidar", "0"}}));
  // Controller is offline although Motor temperature was last reported at level 0, because the
  // Voltage status under the same rule has turned bad. One bad status is enough to decide the
  // component.
  EXPECT_TRUE(robot.waitHealth({{"controller", "offline"},
                                {"camera", "offline"},
                                {"imu", "unknown"},
                                {"lidar", "ready"},
                                {"rosbridge", "ready"}},
                               limit(2s)));

  // rosbridge goes away: the writer says so, and the states age into unknown.
  const auto lost = Clock::now();
  rosbridge.stop();
  ASSERT_TRUE(writer.waitForOutput(R"("msg":"rosbridge connection lost")", limit(5s)));
  // The time already spent waiting for the log line is taken off, so the limit runs from the loss
  // itself. If that line took 0.5 s, 2.5 s are left natively for the states to pass their 2 s of
  // freshness.
  EXPECT_TRUE(robot.waitSnapshot(
      {{"controller", "unknown"}, {"camera", "unknown"}, {"imu", "unknown"}, {"lidar", "unknown"}},
      limit(3s) - std::chrono::duration_cast<Millis>(Clock::now() - lost)));
  // The agent goes on serving the aged states and reports rosbridge itself as offline. The
  // components remain listed as unknown rather than disappearing, so a client can tell a silent
  // part from one that does not exist.
  EXPECT_TRUE(robot.waitHealth({{"controller", "unknown"},
                                {"camera", "unknown"},
                                {"imu", "unknown"},
                                {"lidar", "unknown"},
                                {"rosbridge", "offline"}},
                               limit(2s)));

  // It comes back on the same port: the writer subscribes again within the backoff cap.
  FakeRosbridge back(rosbridge.port());
  ASSERT_NE(back.port(), 0);
  ASSERT_TRUE(back.waitReceived(1, limit(6s)));
  EXPECT_EQ(parsed(back.received()[0]).at("op"), "subscribe");
  back.publish(diagnostics({{"motor_driver: Voltage", "0"}, {"camera", "0"}}));
  // Only controller and camera were reported over the new link. The components imu and lidar stay
  // unknown: reconnecting alone must not revive a state seen before the loss.
  EXPECT_TRUE(robot.waitHealth({{"controller", "ready"},
                                {"camera", "ready"},
                                {"imu", "unknown"},
                                {"lidar", "unknown"},
                                {"rosbridge", "ready"}},
                               limit(2s)));

  // SIGTERM: the subscription is ended, the link closed, and the writer stops cleanly.
  writer.signal(SIGTERM);
  const Outcome outcome = writer.wait(kExitLimit);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  // Without -once the log goes to standard output, so standard error must stay empty. The -once
  // test below expects the reverse, since there standard output is reserved for the snapshot.
  EXPECT_EQ(outcome.err, "");
  ASSERT_TRUE(back.waitReceived(2, 2s));
  const boost::json::value unsubscribe = parsed(back.received()[1]);
  EXPECT_EQ(unsubscribe.at("op"), "unsubscribe");
  EXPECT_EQ(unsubscribe.at("id"), subscribe.at("id"));
  EXPECT_TRUE(back.waitClientClosed(1, 2s));

  const std::string address = R"(127\.0\.0\.1:)" + std::to_string(rosbridge.port());
  const std::vector<std::string> all = lines(outcome.out);
  // The five are the start, the first connection, its loss, the second connection and the stop.
  // Other lines, such as those for changed states, may lie between them, hence a lower bound
  // rather than an exact count.
  ASSERT_GE(all.size(), 5u) << outcome.out;
  EXPECT_TRUE(RE2::FullMatch(
      all.front(),
      logLine("INFO", "velmora-diagnostics started",
              R"(,"config":")" + RE2::QuoteMeta(robot.config()) + R"(","rosbridge":"ws://)" +
                  address + R"(/","topic":"/diagnostics")")))
      << all.front();
  EXPECT_TRUE(RE2::FullMatch(all.back(), logLine("INFO", "velmora-diagnostics stopped", "")))
      << all.back();
  EXPECT_EQ(countLines(outcome.out,
                       logLine("INFO", "rosbridge connected", R"(,"address":")" + address + "\"")),
            2u)
      << outcome.out;
  // Attempts that fail while the port is closed are logged under another message, "rosbridge
  // connection failed", so exactly one loss is expected however many retries ran.
  EXPECT_EQ(countLines(outcome.out, logLine("ERROR", "rosbridge connection lost",
                                            R"(,"error":"[^"]+","address":")" + address + "\"")),
            1u)
      << outcome.out;
  // No rule-less start-up hint: a rule names controller.
  EXPECT_EQ(outcome.out.find("no diagnostics rule names controller"), std::string::npos);
}

// Checks that -once picks the right message and ends without a signal. The first publish would
// give drives as offline if its topic were not checked; the second gives ready, and Battery is
// left out because "others" is "ignore" and no rule matches it.
TEST(DiagnosticsE2ETest, OncePrintsTheFirstSnapshot) {
  FakeRosbridge rosbridge;
  ASSERT_NE(rosbridge.port(), 0);
  Robot robot(rosbridge.port(),
              R"({"topic":"/diagnostics_agg","others":"ignore",)"
              R"("components":[{"component":"drives","match":"^/Robot/Drives"}]})");
  ChildProcess& writer = robot.startWriter({"-once"});
  ASSERT_TRUE(rosbridge.waitReceived(1, limit(5s)));
  EXPECT_EQ(parsed(rosbridge.received()[0]).at("topic"), "/diagnostics_agg");
  // A message on another topic does not count.
  rosbridge.publish(diagnostics({{"/Robot/Drives/Left", "2"}}, "/diagnostics"));
  rosbridge.publish(
      diagnostics({{"/Robot/Drives/Left", "0"}, {"/Robot/Battery", "2"}}, "/diagnostics_agg"));
  const Outcome outcome = writer.wait(kExitLimit);
  EXPECT_EQ(outcome.status, 0);
  // The whole of standard output is decoded, so a log line straying into it would break the parse.
  // This is what lets a script pipe the output of -once straight into a JSON reader.
  auto snapshot = velmora::health::decodeSnapshot(outcome.out);
  ASSERT_TRUE(snapshot.ok()) << outcome.out;
  EXPECT_EQ(snapshot.value.Components, (States{{"drives", "ready"}}));
  EXPECT_EQ(lines(outcome.out).size(), 1u) << "standard output holds the snapshot alone";
  EXPECT_NE(outcome.err.find("no diagnostics rule names controller"), std::string::npos);
  EXPECT_NE(outcome.err.find(R"("msg":"velmora-diagnostics stopped")"), std::string::npos);
  // Nothing was written to the snapshot file.
  EXPECT_FALSE(robot.snapshotStates());
  EXPECT_TRUE(rosbridge.waitClientClosed(1, 2s));
}

TEST(DiagnosticsE2ETest, CommandLineAndConfiguration) {
  const std::string usage =
      std::string("Usage of ") + kWriter +
      ":\n  -check\n    \tcheck the configuration, print each problem on "
      "one line, then exit\n  -config string\n    \tpath to the velmora JSON configuration "
      "(default \"/etc/quorvane/velmora.json\")\n  -once\n    \tprint the "
      "snapshot made from the first message received, then exit\n  -timeout string\n    \twith "
      "-once, the seconds to wait for the first message (default \"10\")\n";
  // A case with an empty member tests the command line alone and is run with its own args. One
  // with a member gets a configuration file, and its args are then replaced by -config and that
  // path.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string member;  // the "diagnostics" member, when a configuration is written
    int status;
    std::string err;
    std::string error;  // the "error" of the ERROR line, when one is written
  };
  // Help exits with 0, while a bad flag or configuration exits with 2. The backslashes in expected
  // errors such as \"ws\" are literal, as the logger escapes quotes inside its JSON text. The
  // agent_rules_first case breaks two rules at once and expects the agent's one to be reported.
  const std::vector<Case> cases = {
      {"help", {"-h"}, "", 0, usage, ""},
      {"unknown_flag", {"-x"}, "", 2, "flag provided but not defined: -x\n" + usage, ""},
      {"missing_value", {"-config"}, "", 2, "flag needs an argument: -config\n" + usage, ""},
      {"bad_switch",
       {"-once=2"},
       "",
       2,
       "invalid boolean value \"2\" for -once: parse error\n" + usage,
       ""},
      {"bad_timeout",
       {"-timeout", "0"},
       "",
       2,
       "invalid value \"0\" for -timeout: whole seconds from 1 to 86400\n" + usage,
       ""},
      {"timeout_not_a_number",
       {"-timeout=1.5"},
       "",
       2,
       "invalid value \"1.5\" for -timeout: whole seconds from 1 to 86400\n" + usage,
       ""},
      {"agent_rules_first", {}, R"({"warn":"x"})", 2, "", "httpPort must be in 1..65535"},
      {"bad_scheme",
       {},
       R"({"scheme":"http"})",
       2,
       "",
       R"(diagnostics.scheme must be \"ws\" or \"wss\")"},
      {"missing_ca_file",
       {},
       R"({"scheme":"wss","caFile":"/nonexistent/ca.pem"})",
       2,
       "",
       "diagnostics.caFile: /nonexistent/ca.pem: no such file or directory"},
      {"bad_warn",
       {},
       R"({"warn":"x"})",
       2,
       "",
       R"(diagnostics.warn must be \"ready\" or \"offline\")"},
      {"bad_pattern",
       {},
       R"({"components":[{"component":"c","match":"("}]})",
       2,
       "",
       "diagnostics.components[0].match: missing ): ("},
      {"bad_kind",
       {},
       R"({"staleAfterSeconds":true})",
       2,
       "",
       "decode config: diagnostics.staleAfterSeconds: expected an integer from "
       "-9223372036854775808 to 9223372036854775807, got a boolean"},
      {"interval_too_long",
       {},
       R"({"writeIntervalSeconds":5})",
       2,
       "",
       "diagnostics.writeIntervalSeconds must be in 1..4"},
      {"unknown_key",
       {},
       R"({"staleAfter":2})",
       2,
       "",
       "unknown key diagnostics.staleAfter, did you mean staleAfterSeconds?"},
      {"unknown_rule_key",
       {},
       R"({"components":[{"component":"c","match":"x","level":2}]})",
       2,
       "",
       "unknown key diagnostics.components[0].level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Robot> robot;
    std::vector<std::string> args = c.args;
    if (!c.member.empty()) {
      // Port 9 merely fills the field: these configurations are refused while loading, before any
      // link would be opened.
      robot.emplace(9, c.member, /*agentValid=*/c.name != "agent_rules_first");
      args = {"-config", robot->config()};
    }
    const std::string path = robot ? robot->config() : "";
    const Outcome outcome = testsupport::run(kWriter, args, kWriter, kExitLimit);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    if (c.error.empty()) {
      EXPECT_EQ(outcome.out, "");
    } else {
      // The pattern spans the whole output with its newline, so a bad configuration must give this
      // one line and nothing more, not even a start line. Usage mistakes differ: they go to
      // standard error and leave standard output empty.
      EXPECT_TRUE(
          RE2::FullMatch(outcome.out, logLine("ERROR", "failed to load velmora configuration",
                                              R"(,"error":")" + RE2::QuoteMeta(c.error) +
                                                  R"(","path":")" + RE2::QuoteMeta(path) + "\"") +
                                          "\n"))
          << outcome.out;
    }
  }
}

// Each case meets a writer with a server or a message that misbehaves. The writer logs it, keeps
// a valid snapshot, and follows the next good message, over a new link where the old one had to
// close.
TEST(DiagnosticsE2ETest, HostileRosbridge) {
  using Greeting = FakeRosbridge::Greeting;
  // About 28 bytes a status make this just under 2.8 million bytes, below the 4 MiB message limit.
  // The message is thus refused for its 100000 statuses, more than 4096, and not for its size;
  // longer entries could make the case test the wrong limit.
  std::string hugeArray = "[";
  for (int i = 0; i < 100000; ++i) {
    hugeArray +=
        (i > 0 ? "," : "") + std::string(R"({"level":0,"name":"s)") + std::to_string(i) + "\"}";
  }
  hugeArray += "]";
  const std::string huge =
      R"({"op":"publish","topic":"/diagnostics","msg":{"status":)" + hugeArray + "}}";
  struct Case {
    std::string name;
    Greeting greeting;
    std::function<void(FakeRosbridge&)> act;  // once subscribed; nothing for a bad greeting
    std::string line;                         // the log line it gives
    bool reconnects;                          // the link is closed and opened again
    States after;                             // the snapshot after the good message
  };
  // Controller is listed although no status ever matched its rule: a component named by a rule
  // appears from the start as unknown. Camera comes from the good message that every case ends
  // with.
  const States good = {{"controller", "unknown"}, {"camera", "ready"}};
  const std::string lost = "rosbridge connection lost";
  const std::string dropped = "dropped unusable rosbridge messages";
  auto droppedLine = [&](const std::string& reason) {
    return logLine("ERROR", dropped, R"(,"dropped":1,"reason":")" + reason + "\"");
  };
  auto lostLine = [&](const std::string& error) {
    return logLine("ERROR", lost, R"(,"error":")" + error + R"(","address":"[^"]+")");
  };
  auto failedLine = [&](const std::string& error) {
    return logLine("ERROR", "rosbridge connection failed",
                   R"(,"error":")" + error + R"(","address":"[^"]+")");
  };
  // Raw frames are built with an explicit length because they contain zero bytes, at which a plain
  // string literal would end. The oversized message has 4194305 bytes, one more than 4 MiB, so it
  // tests the limit exactly. An empty line means that the writer must take the input without
  // logging an error.
  const std::vector<Case> cases = {
      {"not_json", Greeting::websocket, [](FakeRosbridge& r) { r.publish("{not json"); },
       droppedLine("not JSON: [^\"]+"), false, good},
      {"binary_message", Greeting::websocket,
       [](FakeRosbridge& r) { r.sendBinary(std::string("\x00\x01\xff", 3)); },
       droppedLine(R"(a binary message \(the server may run in its binary BSON mode\))"), false,
       good},
      {"message_over_4_mib", Greeting::websocket,
       [](FakeRosbridge& r) { r.publish(std::string((4 << 20) + 1, ' ')); },
       lostLine("a message larger than 4 MiB"), true, good},
      // Refused as soon as the header is read, not once the peer's close is awaited.
      {"frame_declaring_2^62_bytes", Greeting::websocket,
       [](FakeRosbridge& r) { r.sendRaw(std::string("\x81\x7f\x40\0\0\0\0\0\0\0", 10)); },
       lostLine("a message larger than 4 MiB"), true, good},
      {"100000_statuses", Greeting::websocket, [&](FakeRosbridge& r) { r.publish(huge); },
       droppedLine("a message of 100000 statuses, more than 4096"), false, good},
      {"wrong_members", Greeting::websocket,
       [](FakeRosbridge& r) {
         // The first status has a number for a name and the second has none, which gives the count
         // of 2; the third has an array for a level, which gives the 1. Its name is usable, so odd
         // still appears, as unknown: a flawed message is not thrown away whole.
         r.publish(R"({"op":"publish","topic":"/diagnostics","msg":{"status":[)"
                   R"({"name":5,"level":0},{"level":0},{"name":"odd","level":[1]}]}})");
       },
       droppedLine("statuses without a name text: 2, without a level integer or text: 1"), false,
       States{{"controller", "unknown"}, {"camera", "ready"}, {"odd", "unknown"}}},
      {"no_status_array", Greeting::websocket,
       [](FakeRosbridge& r) {
         r.publish(R"({"op":"publish","topic":"/diagnostics","msg":{"status":"ok"}})");
       },
       droppedLine("a message without a status array"), false, good},
      {"control_characters_in_names", Greeting::websocket,
       [](FakeRosbridge& r) {
         // The name must come back byte for byte after being parsed, written to the snapshot and
         // read again. Its newline and its line separator are the characters most likely to be
         // mangled on the way.
         r.publish(diagnostics({{"bell\x07 \"quoted\"\n\xe2\x80\xa8", "2"}}));
       },
       "", false,
       States{{"controller", "unknown"},
              {"camera", "ready"},
              {"bell\x07 \"quoted\"\n\xe2\x80\xa8", "offline"}}},
      // A text message must be UTF-8: the link is refused by the WebSocket layer itself.
      {"invalid_utf8_in_names", Greeting::websocket,
       [](FakeRosbridge& r) {
         r.publish(diagnostics({{"bad \xff\xfe byte", "0"}}));
       },
       lostLine("read: [^\"]+"), true, good},
      {"handshake_never_finishes", Greeting::silent, nullptr,
       failedLine("websocket upgrade: [^\"]+"), false, good},
      {"upgrade_answered_with_503", Greeting::httpError, nullptr,
       failedLine("websocket upgrade refused: 503 Service Unavailable"), false, good},
      {"closed_mid_frame", Greeting::websocket,
       [](FakeRosbridge& r) { r.sendRawAndClose(std::string("\x81\x7e\x01\x00partial", 11)); },
       lostLine("read: [^\"]+"), true, good},
      {"ping_flood", Greeting::websocket, [](FakeRosbridge& r) { r.ping(20000); }, "", false, good},
  };
  std::vector<std::thread> threads;
  for (const Case& c : cases) {
    threads.emplace_back([&c, &good] {
      SCOPED_TRACE(c.name);
      FakeRosbridge rosbridge(0, c.greeting);
      ASSERT_NE(rosbridge.port(), 0);
      Robot robot(rosbridge.port());
      ChildProcess& writer = robot.startWriter();
      if (c.greeting != Greeting::websocket) {
        ASSERT_TRUE(rosbridge.waitConnections(1, limit(5s)));
        // The failure is logged once the attempt ends: the upgrade's limit is 5 s.
        ASSERT_TRUE(writer.waitForOutput(R"("msg":"rosbridge connection failed")", limit(8s)));
        // Switched only after the failure is logged. Done earlier, the first attempt might already
        // succeed and the case would show no failure; the writer's next attempt now gets a proper
        // upgrade.
        rosbridge.setGreeting(Greeting::websocket);
      } else {
        ASSERT_TRUE(rosbridge.waitReceived(1, limit(5s)));
        c.act(rosbridge);
      }
      if (c.reconnects) {
        ASSERT_TRUE(writer.waitForOutput(R"("msg":"rosbridge connection lost")", limit(5s)));
      }
      // After a reconnect, the second message received is the new subscription. Publishing before
      // it arrived could send the good message to a link that is gone, and the wait below would
      // then fail for no fault of the writer.
      ASSERT_TRUE(rosbridge.waitReceived(c.reconnects ? 2 : 1, limit(8s)));
      rosbridge.publish(diagnostics({{"camera", "0"}}));
      EXPECT_TRUE(robot.waitSnapshot(c.after, limit(3s)))
          << testing::PrintToString(robot.snapshotStates());
      writer.signal(SIGTERM);
      const Outcome outcome = writer.wait(kExitLimit);
      EXPECT_FALSE(outcome.timedOut);
      EXPECT_EQ(outcome.status, 0);
      if (!c.line.empty()) {
        EXPECT_EQ(countLines(outcome.out, c.line), 1u) << c.line << "\n" << outcome.out;
      }
      // Nothing else went wrong: no other error line but the one of the case.
      std::size_t errors = countLines(outcome.out, R"(.*"level":"ERROR".*)");
      // Counts ERROR lines of any message, so one failure must give exactly one line: a repeated
      // report, or a second error caused by the first, fails the case even when the expected line
      // is there.
      EXPECT_EQ(errors, c.line.empty() ? 0u : 1u) << outcome.out;
    });
  }
  for (std::thread& t : threads) t.join();
  (void)good;
}

// Each case meets the writer with a link of another shape: over TLS, on another path, on two
// topics, from a ROS 2 server. A link that can open maps the next message; one that cannot is
// refused with its reason, once, and tried again.
TEST(DiagnosticsE2ETest, LinkShapes) {
  using Options = FakeRosbridge::Options;
  using Tls = FakeRosbridge::Tls;
  const velmora::testing::TestCertificates good =
      velmora::testing::makeCertificates({"localhost"}, {"127.0.0.1"});
  // A second authority made in the same way as the first. A server that presents this certificate
  // to a writer trusting only good's authority differs in the signer alone, which isolates that
  // one reason for refusal.
  const velmora::testing::TestCertificates other =
      velmora::testing::makeCertificates({"localhost"}, {"127.0.0.1"});
  const velmora::testing::TestCertificates expired =
      velmora::testing::makeCertificates({"localhost"}, {"127.0.0.1"}, true);
  ASSERT_FALSE(good.certPem.empty() || other.certPem.empty() || expired.certPem.empty());
  TempDir pki;
  const std::string ca = pki.write("ca.pem", good.caPem);
  // Left without its closing brace on purpose: each case appends either "}" or further members
  // such as serverName and then the brace.
  const std::string wss = R"({"scheme":"wss","caFile":")" + ca + "\"";
  // The ROS 2 header has sec and nanosec in its stamp and no seq, unlike the ROS 1 form that
  // diagnostics writes. The status array is what the writer must still find in it.
  const std::string ros2 =
      R"({"op":"publish","topic":"\/diagnostics","msg":{"header":{"stamp":{"sec":1798764289,)"
      R"("nanosec":538814067},"frame_id":""},"status":[{"level":0,"name":"camera",)"
      R"("message":"","hardware_id":"","values":[]}]}})";
  struct Case {
    std::string name;
    Options server;
    std::string member;
    std::string failure;  // the reason of the one failed line; empty when the link opens
    std::vector<std::string> publishes;
    States after;
  };
  const Tls tls{good.certPem, good.keyPem, 0};
  // The server options are given in order: port, greeting, path and TLS; {} is a plain server. The
  // expired case trusts its own authority, so that expiry is the only reason left to refuse it. A
  // failure is a pattern, which is why the parentheses in one of them are escaped.
  const std::vector<Case> cases = {
      {"wss",
       {0, FakeRosbridge::Greeting::websocket, "/", tls},
       wss + "}",
       "",
       {diagnostics({{"camera", "0"}})},
       {{"camera", "ready"}}},
      {"wss_server_name",
       {0, FakeRosbridge::Greeting::websocket, "/", tls},
       wss + R"(,"serverName":"localhost"})",
       "",
       {diagnostics({{"camera", "2"}})},
       {{"camera", "offline"}}},
      {"wss_wrong_server_name",
       {0, FakeRosbridge::Greeting::websocket, "/", tls},
       wss + R"(,"serverName":"robot.example"})",
       "TLS handshake: certificate refused: hostname mismatch",
       {},
       {}},
      {"wss_untrusted",
       {0, FakeRosbridge::Greeting::websocket, "/", Tls{other.certPem, other.keyPem, 0}},
       wss + "}",
       "TLS handshake: certificate refused: unable to get local issuer certificate",
       {},
       {}},
      {"wss_expired",
       {0, FakeRosbridge::Greeting::websocket, "/", Tls{expired.certPem, expired.keyPem, 0}},
       R"({"scheme":"wss","caFile":")" + pki.write("expired-ca.pem", expired.caPem) + "\"}",
       "TLS handshake: certificate refused: certificate has expired",
       {},
       {}},
      {"wss_on_a_plain_port",
       {},
       wss + "}",
       "TLS handshake: [^\"]+ \\(the port may not serve TLS\\)",
       {},
       {}},
      {"wss_handshake_stalls",
       {0, FakeRosbridge::Greeting::silent, "/", tls},
       wss + "}",
       "TLS handshake: no answer within 5000 ms",
       {},
       {}},
      // A chain of over a megabyte: OpenSSL refuses it before it is checked.
      {"wss_chain_of_a_megabyte",
       {0, FakeRosbridge::Greeting::websocket, "/", Tls{good.certPem, good.keyPem, 2500}},
       wss + "}",
       "TLS handshake: [^\"]+",
       {},
       {}},
      {"another_path",
       {0, FakeRosbridge::Greeting::websocket, "/rosbridge", std::nullopt},
       R"({"path":"/rosbridge"})",
       "",
       {diagnostics({{"camera", "0"}})},
       {{"camera", "ready"}}},
      {"wrong_path",
       {0, FakeRosbridge::Greeting::websocket, "/rosbridge", std::nullopt},
       "{}",
       "websocket upgrade refused: 404 Not Found",
       {},
       {}},
      {"two_topics",
       {},
       R"({"topic":["/diagnostics","/diagnostics_agg"]})",
       "",
       {diagnostics({{"camera", "0"}}), diagnostics({{"/Robot/Base", "2"}}, "\\/diagnostics_agg")},
       {{"camera", "ready"}, {"/Robot/Base", "offline"}}},
      {"ros2_server",
       {},
       R"({"type":"diagnostic_msgs/msg/DiagnosticArray"})",
       "",
       {ros2},
       {{"camera", "ready"}}},
  };
  std::vector<std::thread> threads;
  for (const Case& c : cases) {
    threads.emplace_back([&c] {
      SCOPED_TRACE(c.name);
      FakeRosbridge rosbridge(c.server);
      ASSERT_NE(rosbridge.port(), 0);
      Robot robot(rosbridge.port(), c.member);
      ChildProcess& writer = robot.startWriter();
      if (c.failure.empty()) {
        // The writer opens one subscription per topic, so with two topics both must have arrived
        // before anything is published.
        const std::size_t topics = c.name == "two_topics" ? 2 : 1;
        ASSERT_TRUE(rosbridge.waitReceived(topics, limit(5s)));
        ASSERT_TRUE(writer.waitForOutput(R"("msg":"rosbridge connected")", limit(5s)));
        for (const std::string& text : c.publishes) rosbridge.publish(text);
        EXPECT_TRUE(robot.waitSnapshot(c.after, limit(3s)))
            << testing::PrintToString(robot.snapshotStates());
      } else {
        // Refused, then tried again after the backoff.
        ASSERT_TRUE(writer.waitForOutput(R"("msg":"rosbridge connection failed")", limit(8s)));
        // A second connection proves that the writer keeps trying after a refusal. The count of
        // failed lines below must still be 1, so the repeated failure with the same reason is not
        // logged again.
        EXPECT_TRUE(rosbridge.waitConnections(2, limit(8s)));
      }
      writer.signal(SIGTERM);
      const Outcome outcome = writer.wait(kExitLimit);
      EXPECT_EQ(outcome.status, 0);
      const bool tlsLink = c.member.find("wss") != std::string::npos;
      EXPECT_NE(outcome.out.find(std::string(R"("rosbridge":")") + (tlsLink ? "wss" : "ws") +
                                 "://127.0.0.1:" + std::to_string(rosbridge.port()) +
                                 (c.name == "another_path" ? "/rosbridge\"" : "/\"")),
                std::string::npos)
          << outcome.out;
      if (!c.failure.empty()) {
        EXPECT_EQ(countLines(outcome.out,
                             logLine("ERROR", "rosbridge connection failed",
                                     R"(,"error":")" + c.failure + R"(","address":"[^"]+")")),
                  1u)
            << outcome.out;
      }
      if (c.name == "two_topics") {
        // Read after the writer has exited, when nothing more can be added. The expected order is
        // two subscriptions, the second for the second topic, and then one unsubscription for
        // each.
        const auto sent = rosbridge.received();
        ASSERT_GE(sent.size(), 4u);
        EXPECT_EQ(parsed(sent[1]).at("topic"), "/diagnostics_agg");
        EXPECT_EQ(parsed(sent[2]).at("op"), "unsubscribe");
        EXPECT_EQ(parsed(sent[3]).at("op"), "unsubscribe");
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// A topic that delivers nothing is told once, after 10 s, and its return once.
TEST(DiagnosticsE2ETest, SilenceIsTold) {
  FakeRosbridge rosbridge;
  ASSERT_NE(rosbridge.port(), 0);
  Robot robot(rosbridge.port());
  ChildProcess& writer = robot.startWriter();
  ASSERT_TRUE(rosbridge.waitReceived(1, limit(5s)));
  const auto subscribed = Clock::now();
  ASSERT_TRUE(writer.waitForOutput(R"("msg":"no messages on the rosbridge topic")", limit(12s)));
  EXPECT_GE(Clock::now() - subscribed, 9s);
  rosbridge.publish(diagnostics({{"camera", "0"}}));
  ASSERT_TRUE(writer.waitForOutput(R"("msg":"messages on the rosbridge topic again")", limit(3s)));
  writer.signal(SIGTERM);
  const Outcome outcome = writer.wait(kExitLimit);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(
      countLines(outcome.out,
                 logLine("WARN", "no messages on the rosbridge topic",
                         R"(,"topic":"/diagnostics","type":"diagnostic_msgs/DiagnosticArray",)"
                         R"("silent_seconds":10,"likely_causes":"[^"]+")")),
      1u)
      << outcome.out;
  EXPECT_EQ(countLines(outcome.out, logLine("INFO", "messages on the rosbridge topic again",
                                            R"(,"topic":"/diagnostics")")),
            1u)
      << outcome.out;
}

// loggedAt is the time that the log line with message msg carries, as nanoseconds since the
// epoch; absent when no line carries msg.
std::optional<std::int64_t> loggedAt(const std::string& log, const std::string& msg) {
  // Finds the first line with this message. The closing quote is part of the search, so a message
  // that merely begins with msg does not match.
  const std::size_t at = log.find(R"("msg":")" + msg + '"');
  if (at == std::string::npos) return std::nullopt;
  const std::size_t previousEnd = log.rfind('\n', at);
  const std::size_t begin = previousEnd == std::string::npos ? 0 : previousEnd + 1;
  const RE2 form(R"("time":"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?Z")");
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;
  // Only the text from the start of the line to the message is searched, since the time stands
  // before it. A time from a neighbouring line can't be picked up by mistake.
  if (!RE2::PartialMatch(log.substr(begin, at - begin), form, &year, &month, &day, &hour, &minute,
                         &second, &fraction)) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // The fraction is padded on the right to nine digits to make nanoseconds: "25" becomes
  // 250000000, and an absent fraction becomes zero. Padding on the left would turn a quarter of a
  // second into 25 ns.
  fraction.resize(9, '0');
  // The logged time ends in Z, so it is converted with timegm as UTC; mktime would apply the
  // machine's time zone.
  return static_cast<std::int64_t>(::timegm(&parts)) * 1000000000 + std::stoll(fraction);
}

// -once gives up after -timeout, saying what it saw: no link, or a link and no message.
TEST(DiagnosticsE2ETest, OnceGivesUp) {
  struct Case {
    std::string name;
    bool serve;
    std::string saw;
  };
  const Case cases[] = {
      {"nothing_listens", false, "not connected: [^\"]+"},
      {"silent_topic", true, "connected, nothing received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeRosbridge> rosbridge;
    std::uint16_t port = testsupport::freeLoopbackPort();
    if (c.serve) port = rosbridge.emplace().port();
    Robot robot(port);
    ChildProcess& writer = robot.startWriter({"-once", "-timeout", "2"});
    const Outcome outcome = writer.wait(kExitLimit);
    // Timed by the writer's own log, from its start line to its giving up, so that a slow start
    // or exit of a sanitized build under load does not count.
    const std::optional<std::int64_t> started =
        loggedAt(outcome.err, "velmora-diagnostics started");
    const std::optional<std::int64_t> gaveUp =
        loggedAt(outcome.err, "no diagnostics message within the time limit");
    ASSERT_TRUE(started && gaveUp) << outcome.err;
    EXPECT_GE(std::chrono::nanoseconds(*gaveUp - *started), 2s);
    EXPECT_LT(std::chrono::nanoseconds(*gaveUp - *started), limit(3s));
    // Giving up exits with 1, apart from the 2 for a bad command line or configuration, so a
    // caller can tell a quiet robot from a wrong setup. Standard output stays empty, and no
    // half-made snapshot can be taken for a real one.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(countLines(outcome.err,
                         logLine("ERROR", "no diagnostics message within the time limit",
                                 R"(,"waited_for":"a publish on /diagnostics","timeout_seconds":2,)"
                                 R"("saw":")" +
                                     c.saw + "\"")),
              1u)
        << outcome.err;
  }
}

// NotifySocket stands in for the service manager: a datagram socket whose path goes to the
// writer in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At least one byte must stay free so that the zeroed address ends the path. A longer path
    // leaves fd_ at -1, which bound() reports, rather than binding to a shortened name.
    if (path.size() >= sizeof address.sun_path) return;
    path.copy(address.sun_path, path.size());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor. A copy would close the same number a second time, by when it
  // may belong to another open file.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return fd_ >= 0; }

  // next waits for the next datagram that is not a watchdog ping, counting the pings.
  std::optional<std::string> next(Millis limit, int& pings) {
    // The deadline is fixed once, before the loop. With a fresh timeout for each datagram, a
    // steady stream of pings would keep this call from ever returning.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return std::nullopt;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return std::nullopt;
      std::string message(buf, static_cast<std::size_t>(n));
      if (message != "WATCHDOG=1") return message;
      // Added to the caller's count and never reset here, so a test takes the count before a call
      // and compares it afterwards.
      ++pings;
    }
  }

 private:
  int fd_ = -1;
};

// Ready once the first file is out, pings while it runs, stopping at the signal.
TEST(DiagnosticsE2ETest, TellsTheServiceManager) {
  FakeRosbridge rosbridge;
  ASSERT_NE(rosbridge.port(), 0);
  Robot robot(rosbridge.port());
  TempDir dir;
  const std::string path = dir.file("notify");
  NotifySocket notify(path);
  ASSERT_TRUE(notify.bound());
  // The watchdog time is 200000 microseconds, 200 ms, and the writer pings a little more often
  // than twice in it. That is short enough to see several pings within the one second watched
  // below.
  ChildProcess& writer = robot.startWriter({}, {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=200000"});
  int pings = 0;
  EXPECT_EQ(notify.next(limit(10s), pings), "READY=1\nSTATUS=writing " + robot.snapshotPath());
  // Looked at right after the ready message: services that start after the writer rely on the file
  // being there by then.
  EXPECT_TRUE(robot.snapshotStates()) << "READY=1 came before the first file";
  ASSERT_TRUE(rosbridge.waitReceived(1, limit(5s)));
  // At a little under 100 ms apart, pings keep coming while the writer runs.
  const int before = pings;
  // Nothing but pings may arrive in this second, so running into the timeout is the expected
  // result. About ten pings fit in; asking for two leaves room for a heavily loaded machine.
  EXPECT_EQ(notify.next(1s, pings), std::nullopt);
  EXPECT_GE(pings - before, 2);
  writer.signal(SIGTERM);
  EXPECT_EQ(notify.next(limit(5s), pings), "STOPPING=1\nSTATUS=closing the rosbridge link");
  const Outcome outcome = writer.wait(kExitLimit);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find(R"("msg":"velmora-diagnostics stopped")"), std::string::npos);
}

// writeConfig writes a configuration file whose top level is the agent's valid one with extra
// members (each "key":value, comma first) and the given "diagnostics" member.
std::string writeConfig(const TempDir& dir, std::uint16_t rosbridgePort, const std::string& extra,
                        const std::string& member) {
  // The extra members come after httpPort, so a case can repeat that key: with ,"httpPort":0 the
  // later value takes effect and the agent's rule is broken. The member is pasted raw, and a lone
  // "{" makes the whole file malformed.
  return dir.write("velmora.json", R"({"identity":)" + std::string(kIdentity) +
                                       R"(,"listenAddress":"127.0.0.1","httpPort":8080,)"
                                       R"("rosbridgeHost":"127.0.0.1","rosbridgePort":)" +
                                       std::to_string(rosbridgePort) +
                                       R"(,"healthSnapshotPath":")" + dir.file("health.json") +
                                       "\"" + extra + R"(,"diagnostics":)" + member + "}");
}

// -check prints every problem of the file on a line of its own, then "ok" when none is an error,
// and never connects.
TEST(DiagnosticsE2ETest, CheckPrintsEveryProblem) {
  FakeRosbridge rosbridge;
  ASSERT_NE(rosbridge.port(), 0);
  struct Case {
    std::string name;
    std::string extra;   // more top-level members
    std::string member;  // "diagnostics"
    std::string out;     // a pattern of the whole of standard output
    int status;
  };
  // Warnings alone still end in "ok" and status 0; an error leaves out the "ok" and gives 2.
  // Problems in the agent's part are listed before those in the diagnostics member, and keys that
  // differ only in letter case are accepted.
  const std::vector<Case> cases = {
      {"clean", "", kRules, "ok\n", 0},
      {"ignored_top_level_key", R"(,"listenAdres":"x","robot":1)", R"({"warn":"offline"})",
       "warning: key listenAdres is ignored by the agent, did you mean listenAddress\\?\n"
       "warning: key robot is ignored by the agent\n"
       "ok\n",
       0},
      {"every_problem_in_the_member", "",
       R"({"tpic":"/d","components":[{"component":"c","mach":"x"}],"warn":"x"})",
       "error: unknown key diagnostics.tpic, did you mean topic\\?\n"
       "error: unknown key diagnostics.components\\[0\\].mach, did you mean match\\?\n"
       "error: diagnostics.components\\[0\\].match must not be empty\n",
       2},
      {"the_agents_rules_too", R"(,"httpPort":0)", R"({"x":1})",
       "error: httpPort must be in 1..65535\n"
       "error: unknown key diagnostics.x\n",
       2},
      {"letter_case_is_no_mistake", R"(,"HTTPPORT":8081)", R"({"StaleAfterSeconds":2})", "ok\n", 0},
      {"not_json", "", "{", "error: decode config: [^\n]+\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string config = writeConfig(dir, rosbridge.port(), c.extra, c.member);
    const Outcome outcome =
        testsupport::run(kWriter, {"-config", config, "-check"}, kWriter, kExitLimit);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(RE2::FullMatch(outcome.out, c.out)) << outcome.out;
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(robotSnapshotExists(dir));
  }
  const Outcome missing = testsupport::run(
      kWriter, {"-check", "-config", "/nonexistent/velmora.json"}, kWriter, kExitLimit);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out,
            "error: read config: open /nonexistent/velmora.json: no such file or directory\n");
  // A wait of 0 ms just looks at what has happened so far. That suffices because every -check
  // process has already exited, so none can still connect.
  EXPECT_FALSE(rosbridge.waitConnections(1, 0ms)) << "-check connected";
}

// The reason in the log: a line for each change of a component's state, naming the status that
// decided it and its message; a flapping component gives at most one line a write.
TEST(DiagnosticsE2ETest, TellsWhyAComponentChanged) {
  FakeRosbridge rosbridge;
  ASSERT_NE(rosbridge.port(), 0);
  TempDir dir;
  const std::string config = writeConfig(dir, rosbridge.port(), R"(,"listenAdress":"x")", kRules);
  // Started directly rather than through Robot, because the misspelt top-level key has to come
  // from writeConfig. The directory is declared first and so outlives the process.
  ChildProcess writer(kWriter, {"-config", config}, kWriter, false, false, false, {});
  ASSERT_TRUE(writer.waitForOutput(R"("msg":"velmora-diagnostics started")", limit(5s)));
  ASSERT_TRUE(rosbridge.waitReceived(1, limit(5s)));
  // Builds its own message because diagnostics gives every status the same message text, and here
  // the text is what the log must repeat. The level is raw JSON and the message is serialized, so
  // quotes and newlines in it arrive intact.
  auto publish = [&](const std::string& level, const std::string& message) {
    rosbridge.publish(R"({"op":"publish","topic":"/diagnostics","msg":{"status":[{"level":)" +
                      level + R"(,"name":"motor_driver: Motor temperature","message":)" +
                      boost::json::serialize(boost::json::value(message)) + "}]}}");
  };
  publish("0", "Motors nominal");
  ASSERT_TRUE(writer.waitForOutput(R"("msg":"component state changed")", limit(3s)));
  const std::string hot = "too \"hot\"\n" + std::string(300, 'x');
  publish("2", hot);
  // The 2 asks for a second occurrence of the line; without it the wait would be met at once by
  // the line from the first change.
  ASSERT_TRUE(writer.waitForOutput(R"("msg":"component state changed")", limit(3s), 2));
  // Flapping: many changes in a row, bounded in count.
  const auto flapStart = Clock::now();
  // Even rounds send level 0 and odd ones 2, so the last of the 200 leaves the component offline.
  // The settled message that follows brings it back to ready.
  for (int i = 0; i < 200; ++i) publish(i % 2 == 0 ? "0" : "2", "flap");
  publish("0", "settled");
  ASSERT_TRUE(writer.waitForOutput(R"("message":"settled")", limit(4s)));
  const auto flapSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flapStart).count();
  writer.signal(SIGTERM);
  const Outcome outcome = writer.wait(kExitLimit);
  EXPECT_EQ(outcome.status, 0);

  EXPECT_EQ(
      countLines(outcome.out, logLine("WARN", "configuration key ignored by the agent",
                                      R"(,"key":"listenAdress","did_you_mean":"listenAddress")")),
      1u)
      << outcome.out;
  auto changed = [](const std::string& from, const std::string& to, const std::string& status,
                    const std::string& message) {
    return logLine("INFO", "component state changed",
                   R"(,"component":"controller","from":")" + from + R"(","to":")" + to +
                       R"(","status":")" + status + R"(","message":")" + message + "\"");
  };
  EXPECT_EQ(countLines(outcome.out, changed("unknown", "ready", "motor_driver: Motor temperature",
                                            "Motors nominal")),
            1u)
      << outcome.out;
  // The message as the logger quotes it, cut at 200 bytes.
  const std::string quoted = R"(too \\"hot\\"\\n)" + std::string(200 - 10, 'x');
  EXPECT_EQ(countLines(outcome.out,
                       changed("ready", "offline", "motor_driver: Motor temperature", quoted)),
            1u)
      << outcome.out;
  const std::size_t lines = countLines(outcome.out, R"(.*"msg":"component state changed".*)");
  // Two lines come from the first two changes, then about one for each second of flapping, with
  // two to spare. If the flapping took 1 s, at most 5 lines are allowed, against 201 messages sent
  // in that time.
  EXPECT_LE(lines, static_cast<std::size_t>(2 + flapSeconds + 2)) << outcome.out;
}

// One status with a name of a million escapes per message, sixty times over: the snapshot stays
// small, the agent keeps reading it, and controller stays ready.
TEST(DiagnosticsE2ETest, LongStatusNamesKeepTheSnapshotSmall) {
  FakeRosbridge rosbridge;
  ASSERT_NE(rosbridge.port(), 0);
  Robot robot(rosbridge.port());
  ChildProcess& writer = robot.startWriter();
  robot.startAgent();
  ASSERT_TRUE(rosbridge.waitReceived(1, limit(5s)));
  for (int i = 0; i < 60; ++i) {
    // The names differ only in the digits at their very end, so a writer that shortened them by
    // simply cutting would merge them into one. Voltage is sent along each time to keep controller
    // fresh past its 2 s.
    rosbridge.publish(diagnostics(
        {{std::string(1000000, '<') + std::to_string(i), "0"}, {"motor_driver: Voltage", "0"}}));
  }
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        auto states = robot.healthStates();
        // The 62 are the 60 long names, controller and the agent's own rosbridge entry. Reaching
        // that number shows that the shortened names stay distinct and that the agent still
        // accepts the file.
        return states && states->size() == 62 && states->at("controller") == "ready";
      },
      limit(10s)));
  std::error_code ec;
  const auto size = std::filesystem::file_size(robot.snapshotPath(), ec);
  EXPECT_FALSE(ec);
  // The bound is 108000 bytes, while the names received add up to over 60 million characters.
  // Writing the names out in full would exceed it with the first one.
  EXPECT_LT(size, 60u * 300 * 6);
  // Names beyond the board's 1024 components are left out and counted; controller stays.
  std::vector<Level> many;
  // The board already holds 61 components, the 60 long names and controller. Of these 1100 new
  // names 1024 - 61 = 963 fit, and the other 137 are what the warning must count.
  for (int i = 0; i < 1100; ++i) many.push_back({"x" + std::to_string(i), "0"});
  rosbridge.publish(diagnostics(many));
  ASSERT_TRUE(writer.waitForOutput(R"("msg":"diagnostics statuses left out")", limit(5s)));
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        auto states = robot.healthStates();
        // The board's components and rosbridge.
        return states && states->size() == 1024 + 1 && states->at("controller") == "ready";
      },
      limit(5s)));
  writer.signal(SIGTERM);
  const Outcome outcome = writer.wait(kExitLimit);
  EXPECT_EQ(outcome.status, 0);
  // 61 components before: 963 more fit.
  EXPECT_EQ(countLines(outcome.out, logLine("WARN", "diagnostics statuses left out",
                                            R"(,"statuses":137,"reason":"[^"]+")")),
            1u)
      << outcome.out;
}

// The file is rewritten at the configured interval: over four rewrites the observation times lie
// at least three intervals apart, less a generous allowance for a late first one. A new file that a
// killed writer left is gone once the writer runs again.
TEST(DiagnosticsE2ETest, RewritesAtTheConfiguredInterval) {
  FakeRosbridge rosbridge;
  ASSERT_NE(rosbridge.port(), 0);
  Robot robot(rosbridge.port(), R"({"writeIntervalSeconds":2})");
  // Lies beside the snapshot and is named after it, with a leading dot and a suffix. The writer
  // has to recognise such a file by its name alone, as the process that made it is gone.
  const std::string leftover =
      std::filesystem::path(robot.snapshotPath()).parent_path() / ".health.json.Ab12Cd";
  { std::ofstream(leftover) << "{"; }
  ChildProcess& writer = robot.startWriter();
  std::vector<walltime::Time> seen;
  const bool four = testsupport::waitUntil(
      [&] {
        auto read = velmora::health::readSnapshot(robot.snapshotPath());
        // Polling sees the same file many times over, so a reading is kept only when its
        // observation time differs from the last one kept. A read that fails is skipped and tried
        // again at the next poll.
        if (read.ok() && (seen.empty() || seen.back() != read.value.ObservedAt)) {
          seen.push_back(read.value.ObservedAt);
        }
        return seen.size() >= 4;
      },
      limit(6s) + 10s);
  ASSERT_TRUE(four) << seen.size() << " rewrites";
  const auto span = std::chrono::nanoseconds(seen[3].sub(seen[0]));
  // Four observations span three intervals of 2 s, so 6 s less the allowance gives 4.5 s. A writer
  // that ignored the setting and wrote once a second would span about 3 s and fail.
  EXPECT_GE(span, 6s - 1500ms);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  writer.signal(SIGTERM);
  const Outcome outcome = writer.wait(kExitLimit);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(countLines(outcome.out, logLine("INFO", "removed leftover snapshot files",
                                            R"(,"files":1,"path":")" +
                                                RE2::QuoteMeta(robot.snapshotPath()) + "\"")),
            1u)
      << outcome.out;
}

}  // namespace
