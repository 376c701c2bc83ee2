// Runs the built agent against loopback clients: start and stop, signals, listener failures,
// connection timeouts, the server's own answers and the shutdown limit.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_binary.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/loopback_client.hpp"
#include "testsupport/loopback_listener.hpp"
#include "testsupport/tcp_table.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::fillPipe;
using testsupport::FullBacklogListener;
using testsupport::HttpAnswer;
using testsupport::IdleListener;
using testsupport::LoopbackClient;
using testsupport::Outcome;
using testsupport::request;
using testsupport::TcpState;
using testsupport::TempDir;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr auto kExitLimit = 15s;

Millis since(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

// runParallel runs one call per case on its own thread; the cases of a table are independent and
// most of their time is waiting.
template <class Case>
void runParallel(const std::vector<Case>& cases, const std::function<void(const Case&)>& body) {
  std::vector<std::thread> threads;
  for (const Case& c : cases) {
    threads.emplace_back([&body, &c] {
      SCOPED_TRACE(c.name);
      body(c);
    });
  }
  for (std::thread& t : threads) t.join();
}

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() %
                                                                          std::chrono::seconds(1))
                         .count();
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
  return std::string(text) + fraction + "Z";
}

std::string freshSnapshot() {
  return R"({"schemaVersion":1,"components":{"controller":"ready","lidar":"offline"},)"
         R"("observedAt":")" +
         utcNow() + "\"}";
}

// The identity as configured, and the bytes of the identity route for it.
constexpr char kIdentityHead[] =
    R"({"schemaVersion":1,"protocolVersion":"1.2.0","robotId":"r1","displayName":")";
constexpr char kIdentityTail[] =
    R"(","model":"m","capabilities":["nav","arm <&>"],"rosbridgePort":9091,"isSimulator":true})";
constexpr char kIdentityTailServed[] =
    R"(","model":"m","capabilities":["nav","arm \u003c\u0026\u003e"],"rosbridgePort":9091,)"
    R"("isSimulator":true})"
    "\n";

// AgentSettings are what a test varies in the configuration.
struct AgentSettings {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t httpPort = 0;       // 0: a free port
  std::uint16_t rosbridgePort = 0;  // 0: a free port, so the probe is refused at once
  std::string displayName = "R 1";
  bool closeStdout = false;
  bool stdoutClosedAtStart = false;
  bool stdoutFull = false;
  std::vector<std::string> env;  // added to the agent's environment
};

// Agent is the binary running on a configuration of its own.
class Agent {
 public:
  explicit Agent(AgentSettings settings) : settings_(std::move(settings)) {
    if (settings_.httpPort == 0) {
      settings_.httpPort =
          testsupport::freeLoopbackPort(settings_.listenAddress.find(':') != std::string::npos);
    }
    if (settings_.rosbridgePort == 0) settings_.rosbridgePort = testsupport::freeLoopbackPort();
    snapshotPath_ = dir_.write("snapshot.json", freshSnapshot());
    const std::string config =
        R"({"identity":)" + std::string(kIdentityHead) + settings_.displayName + kIdentityTail +
        R"(,"listenAddress":")" + settings_.listenAddress + R"(","httpPort":)" +
        std::to_string(settings_.httpPort) + R"(,"rosbridgeHost":"127.0.0.1","rosbridgePort":)" +
        std::to_string(settings_.rosbridgePort) + R"(,"healthSnapshotPath":")" + snapshotPath_ +
        "\"}";
    child_.emplace(kBinary, std::vector<std::string>{"-config", dir_.write("velmora.json", config)},
                   kBinary, settings_.closeStdout, settings_.stdoutClosedAtStart,
                   settings_.stdoutFull, settings_.env);
  }

  std::uint16_t port() const { return settings_.httpPort; }
  std::uint16_t rosbridgePort() const { return settings_.rosbridgePort; }
  std::string address() const {
    return settings_.listenAddress + ":" + std::to_string(settings_.httpPort);
  }
  ChildProcess& process() { return *child_; }
  void refreshSnapshot() { dir_.write("snapshot.json", freshSnapshot()); }

  // waitServing waits until the agent listens, the listener being bound only some time after the
  // start line, and GET /healthz answers 200.
  bool waitServing(bool ipv6 = false) {
    if (!waitUntil([&] { return testsupport::listening(port()); }, 10s)) return false;
    LoopbackClient c(port(), {.ipv6 = ipv6});
    if (!c.send(request("GET", "/healthz", "Connection: close\r\n"))) return false;
    const std::optional<HttpAnswer> answer = c.readAnswer(2s);
    c.waitClosed(2s);  // the server has forgotten the connection before the test goes on
    return answer && answer->status == 200;
  }

  // waitListenerClosed waits until the agent no longer listens: its shutdown has begun.
  bool waitListenerClosed() {
    return waitUntil([&] { return !testsupport::listening(port()); }, 5s);
  }

  // waitAccepted waits until the agent has accepted the client's connection and, with allRead,
  // read everything the client sent.
  bool waitAccepted(const LoopbackClient& client, bool allRead = false) {
    return waitUntil(
        [&] {
          const auto end = testsupport::serverEnd(port(), client.localPort());
          return end && end->inode != 0 && (!allRead || end->unread == 0);
        },
        5s);
  }

  // waitConnecting waits until the agent is in the middle of a connection attempt to port.
  bool waitConnecting(std::uint16_t port) {
    return waitUntil(
        [&] {
          const auto held = testsupport::socketInodes(process().pid());
          for (const testsupport::TcpSocket& s : testsupport::tcpSockets()) {
            if (s.remotePort == port && s.in(TcpState::synSent) && held.count(s.inode) != 0) {
              return true;
            }
          }
          return false;
        },
        5s);
  }

  // connect opens a connection to the agent's port on the IPv4 loopback.
  LoopbackClient connect(int receiveBuffer = 0) {
    LoopbackClient c(port(), {.receiveBuffer = receiveBuffer});
    EXPECT_TRUE(c.connected()) << "connect to the agent";
    if (!c.connected()) std::abort();  // nothing of the test can go on without it
    return c;
  }

 private:
  AgentSettings settings_;
  TempDir dir_;
  std::string snapshotPath_;
  std::optional<ChildProcess> child_;
};

// Each log line as a regular expression over the whole line.
std::string logLine(const std::string& level, const std::string& msg, const std::string& attrs) {
  return R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","level":")" + level +
         R"(","msg":")" + msg + "\"" + attrs + R"(\})";
}
std::string startedLine(const Agent& agent) {
  return logLine("INFO", "velmora started",
                 R"(,"address":")" + RE2::QuoteMeta(agent.address()) +
                     R"(","robot_id":"r1","rosbridge_port":)" +
                     std::to_string(agent.rosbridgePort()));
}
const std::string kStoppedLine = logLine("INFO", "velmora stopped", "");
const std::string kUnexpectedLine =
    logLine("ERROR", "velmora stopped unexpectedly", R"(,"error":"(?:[^"\\]|\\.)+")");
const std::string kShutdownFailedLine =
    logLine("ERROR", "velmora graceful shutdown failed", R"(,"error":"context deadline exceeded")");

// expectLines checks that out is exactly one line per pattern, in this order.
void expectLines(const std::string& out, const std::vector<std::string>& patterns) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  EXPECT_EQ(start, out.size()) << "output does not end with a newline: " << out;
  ASSERT_EQ(lines.size(), patterns.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(RE2::FullMatch(lines[i], patterns[i])) << lines[i] << "\n  !~ " << patterns[i];
  }
}

// stop sends sig and waits for the agent to end; it reports how long that took.
Millis stop(Agent& agent, Outcome& outcome, int sig = SIGTERM) {
  const auto start = Clock::now();
  agent.process().signal(sig);
  outcome = agent.process().wait(kExitLimit);
  EXPECT_FALSE(outcome.timedOut);
  return since(start);
}

std::string identityBody(const std::string& displayName) {
  return kIdentityHead + displayName + kIdentityTailServed;
}

TEST(LifecycleE2ETest, ServesTheRoutesAndStopsAtOnceOnSignal) {
  struct Case {
    std::string name;
    int signal;
  };
  const std::vector<Case> cases = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  runParallel<Case>(cases, [](const Case& c) {
    IdleListener rosbridge;
    ASSERT_NE(rosbridge.port(), 0);
    Agent agent({.rosbridgePort = rosbridge.port()});
    ASSERT_TRUE(agent.waitServing());

    LoopbackClient client = agent.connect();
    ASSERT_TRUE(client.send(request("GET", "/api/v1/identity")));
    std::optional<HttpAnswer> identity = client.readAnswer(5s);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->status, 200);
    EXPECT_EQ(identity->body, identityBody("R 1"));
    EXPECT_EQ(identity->header("Content-Type"), "application/json");
    EXPECT_EQ(identity->header("Cache-Control"), "no-store");

    agent.refreshSnapshot();
    ASSERT_TRUE(client.send(request("GET", "/api/v1/health")));
    std::optional<HttpAnswer> health = client.readAnswer(5s);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(RE2::FullMatch(
        health->body,
        R"(\{"schemaVersion":1,"status":"ready",)"
        R"("components":\{"controller":"ready","lidar":"offline","rosbridge":"ready"\},)"
        R"("uptimeSeconds":\d+,"observedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\}\n)"))
        << health->body;

    ASSERT_TRUE(client.send(request("GET", "/healthz")));
    std::optional<HttpAnswer> live = client.readAnswer(5s);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->status, 200);
    EXPECT_EQ(live->body, "ok\n");

    // The idle keep-alive connection stays open: shutting down closes it without waiting.
    Outcome outcome;
    const Millis took = stop(agent, outcome, c.signal);
    EXPECT_LT(took, 2s) << "an idle agent stops at once";
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    expectLines(outcome.out, {startedLine(agent), kStoppedLine});
    EXPECT_TRUE(client.waitClosed(1s));
  });
}

TEST(LifecycleE2ETest, ListenerFailureEndsWithStatusOne) {
  IdleListener holder(1);
  const std::uint16_t takenPort = holder.port();
  ASSERT_NE(takenPort, 0);
  struct Case {
    std::string name;
    std::string listenAddress;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"port already taken", "127.0.0.1", takenPort},
      {"IPv6 literal without brackets", "::1", testsupport::freeLoopbackPort()},
  };
  runParallel<Case>(cases, [](const Case& c) {
    Agent agent({.listenAddress = c.listenAddress, .httpPort = c.port});
    const Outcome outcome = agent.process().wait(kExitLimit);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 1);
    expectLines(outcome.out, {startedLine(agent), kUnexpectedLine, kStoppedLine});
  });
}

TEST(LifecycleE2ETest, ServesOnTheIPv6Loopback) {
  if (testsupport::freeLoopbackPort(/*ipv6=*/true) == 0) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  Agent agent({.listenAddress = "[::1]"});
  ASSERT_TRUE(agent.waitServing(/*ipv6=*/true));
  Outcome outcome;
  stop(agent, outcome);
  EXPECT_EQ(outcome.status, 0);
  expectLines(outcome.out, {startedLine(agent), kStoppedLine});
}

TEST(LifecycleE2ETest, StandardOutputWithoutReaderDoesNotEndTheAgent) {
  Agent agent({.closeStdout = true});
  ASSERT_TRUE(agent.waitServing());
  Outcome outcome;
  stop(agent, outcome);
  EXPECT_EQ(outcome.status, 0);
}

TEST(LifecycleE2ETest, ClosedStandardOutputAtStartIsHeldByDevNull) {
  Agent agent({.stdoutClosedAtStart = true});
  ASSERT_TRUE(agent.waitServing());
  // Otherwise the first descriptor the agent opens becomes descriptor 1 and gets its log lines.
  char target[256] = {};
  const std::string link = "/proc/" + std::to_string(agent.process().pid()) + "/fd/1";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(target, "/dev/null");
  Outcome outcome;
  stop(agent, outcome);
  EXPECT_EQ(outcome.status, 0);
}

TEST(LifecycleE2ETest, SignalWhileHealthRequestInFlight) {
  FullBacklogListener rosbridge;
  ASSERT_TRUE(rosbridge.full()) << "could not fill a loopback listener's backlog";
  Agent agent({.rosbridgePort = rosbridge.port()});
  ASSERT_TRUE(agent.waitServing());

  LoopbackClient client = agent.connect();
  const auto sent = Clock::now();
  ASSERT_TRUE(client.send(request("GET", "/api/v1/health")));
  // The probe waits up to 250 ms for the hanging listener.
  ASSERT_TRUE(agent.waitConnecting(rosbridge.port())) << "the request is not in flight";
  agent.process().signal(SIGINT);
  ASSERT_TRUE(agent.waitListenerClosed());
  agent.process().signal(SIGINT);  // a second signal during the shutdown is absorbed

  const std::optional<HttpAnswer> health = client.readAnswer(5s);
  const Millis answeredAfter = since(sent);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find(R"("rosbridge":"offline")"), std::string::npos) << health->body;
  EXPECT_GE(answeredAfter, 200ms) << "the request was not in flight during the signal";
  EXPECT_EQ(health->header("Connection"), "close");

  const Outcome outcome = agent.process().wait(kExitLimit);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  expectLines(outcome.out, {startedLine(agent), kStoppedLine});
  EXPECT_LT(since(sent), 2s);
}

TEST(LifecycleE2ETest, LivenessFailsOnConnectionOpenedBeforeSignal) {
  FullBacklogListener rosbridge;
  ASSERT_TRUE(rosbridge.full()) << "could not fill a loopback listener's backlog";
  Agent agent({.rosbridgePort = rosbridge.port()});
  ASSERT_TRUE(agent.waitServing());

  // A slow health request keeps the server draining while the other connection asks.
  LoopbackClient slow = agent.connect();
  ASSERT_TRUE(slow.send(request("GET", "/api/v1/health")));
  LoopbackClient open = agent.connect();
  ASSERT_TRUE(agent.waitConnecting(rosbridge.port())) << "the health request is not in flight";
  ASSERT_TRUE(agent.waitAccepted(open));
  agent.process().signal(SIGTERM);
  ASSERT_TRUE(agent.waitListenerClosed());

  ASSERT_TRUE(open.send(request("GET", "/healthz")));
  const std::optional<HttpAnswer> live = open.readAnswer(3s);
  ASSERT_TRUE(live) << "the connection opened before the signal got no answer";
  EXPECT_EQ(live->status, 503);
  EXPECT_EQ(live->body, "");
  EXPECT_EQ(live->header("Content-Length"), "0");
  EXPECT_EQ(live->header("Cache-Control"), "no-store");
  EXPECT_EQ(live->header("Content-Type"), std::nullopt);

  const std::optional<HttpAnswer> health = slow.readAnswer(3s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_FALSE(LoopbackClient(agent.port()).connected())
      << "new connections are refused once the listener is closed";

  const Outcome outcome = agent.process().wait(kExitLimit);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  expectLines(outcome.out, {startedLine(agent), kStoppedLine});
}

TEST(LifecycleE2ETest, ConnectionTimeouts) {
  Agent agent({});
  ASSERT_TRUE(agent.waitServing());
  struct Case {
    std::string name;
    std::string sent;  // what the client sends before it falls silent
    bool answered;     // whether that is a whole request, answered before the wait
    Millis atLeast;
    Millis atMost;
  };
  // Header timeout 2 s (from the accept for a first request), idle timeout 5 s after an answer.
  const std::vector<Case> cases = {
      {"silent new connection", "", false, 1500ms, 3500ms},
      {"half a header", "GET /healthz HTTP/1.1\r\nHost: velmora.test\r\n", false, 1500ms, 3500ms},
      {"silent kept-alive connection", request("GET", "/healthz"), true, 4500ms, 6500ms},
  };
  runParallel<Case>(cases, [&agent](const Case& c) {
    LoopbackClient client = agent.connect();
    auto start = Clock::now();
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.send(c.sent));
    }
    if (c.answered) {
      const std::optional<HttpAnswer> answer = client.readAnswer(5s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      start = Clock::now();
    }
    EXPECT_TRUE(client.waitClosed(c.atMost + 2s));
    const Millis took = since(start);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
  });
  Outcome outcome;
  stop(agent, outcome);
  EXPECT_EQ(outcome.status, 0);
  expectLines(outcome.out, {startedLine(agent), kStoppedLine});
}

TEST(LifecycleE2ETest, AnswersOfTheServerItself) {
  Agent agent({});
  ASSERT_TRUE(agent.waitServing());
  const std::string identityLength = std::to_string(identityBody("R 1").size());
  struct Case {
    std::string name;
    std::string sent;
    bool head;
    int status;
    std::optional<std::string> contentLength;  // unset: not checked
    bool cacheControl;
    bool closed;  // the server closes the connection after the answer
  };
  const std::vector<Case> cases = {
      {"header over 1 MiB",
       request("GET", "/healthz", "X-Big: " + std::string((1 << 20) + 5000, 'a') + "\r\n"), false,
       431, std::nullopt, false, true},
      {"OPTIONS *", request("OPTIONS", "*"), false, 200, "0", false, false},
      {"HEAD identity", request("HEAD", "/api/v1/identity"), true, 200, identityLength, true,
       false},
      {"HEAD liveness", request("HEAD", "/healthz"), true, 200, "3", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client = agent.connect();
    client.send(c.sent);  // the server may answer and close before it has read everything
    const std::optional<HttpAnswer> answer = client.readAnswer(5s, c.head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.contentLength) {
      EXPECT_EQ(answer->header("Content-Length"), c.contentLength);
    }
    EXPECT_EQ(answer->header("Cache-Control").has_value(), c.cacheControl);
    if (c.closed) {
      EXPECT_TRUE(client.waitClosed(3s));
      continue;
    }
    // The next answer on the connection starts right after this one: no stray body bytes.
    ASSERT_TRUE(client.send(request("GET", "/healthz")));
    const std::optional<HttpAnswer> next = client.readAnswer(5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "ok\n");
  }
  Outcome outcome;
  stop(agent, outcome);
  EXPECT_EQ(outcome.status, 0);
}

TEST(LifecycleE2ETest, RequestStillBusyAtTheShutdownLimit) {
  // An identity this large cannot sit in the socket buffers, so an answer to a client that does
  // not read stays in the middle of its write until the write timeout.
  const std::string displayName(16 << 20, 'x');
  Agent agent({.displayName = displayName});
  ASSERT_TRUE(agent.waitServing());

  {
    // A client that goes away in the middle of the answer ends only its own connection.
    LoopbackClient gone = agent.connect();
    ASSERT_TRUE(gone.send(request("GET", "/api/v1/identity")));
    EXPECT_TRUE(gone.waitForInput(5s)) << "the answer did not start";
    gone.reset();
  }
  ASSERT_TRUE(agent.waitServing());

  // The connection is accepted before the signal and asks only afterwards, within its 2 s header
  // timeout: its write timeout then ends later than the 5 s shutdown limit.
  LoopbackClient busy = agent.connect(4096);
  ASSERT_TRUE(agent.waitAccepted(busy));
  const auto signalled = Clock::now();
  agent.process().signal(SIGTERM);
  // The request comes a second after the signal, so that the write timeout that follows it ends
  // well after the shutdown limit.
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(busy.send(request("GET", "/api/v1/identity")));
  ASSERT_TRUE(agent.waitAccepted(busy, /*allRead=*/true));
  agent.process().signal(SIGINT);  // absorbed

  const Outcome outcome = agent.process().wait(kExitLimit);
  const Millis took = since(signalled);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  expectLines(outcome.out, {startedLine(agent), kShutdownFailedLine});
  EXPECT_GE(took, 4800ms);
  EXPECT_LE(took, 5900ms);
}

// A log reader that has stopped reading (a full pipe) costs the agent at most a second at exit:
// the shutdown still ends within its 5-second limit plus that second, with status 0.
TEST(LifecycleE2ETest, StalledStandardOutputDoesNotHoldUpTheShutdown) {
  Agent agent({});
  ASSERT_TRUE(agent.waitServing());
  ASSERT_TRUE(agent.process().waitForOutput("velmora started", 5s));
  ASSERT_GT(fillPipe(agent.process().pid(), STDOUT_FILENO), 0u);

  const auto signalled = Clock::now();
  agent.process().signal(SIGTERM);
  const Outcome outcome = agent.process().waitExit(kExitLimit);
  EXPECT_FALSE(outcome.timedOut) << "stuck writing its last log line";
  EXPECT_EQ(outcome.status, 0);
  EXPECT_LT(since(signalled), 6s);
}

// An agent whose standard output is full from the start still binds and answers.
TEST(LifecycleE2ETest, StartsAndServesOnAFullStandardOutput) {
  Agent agent({.stdoutFull = true});
  ASSERT_TRUE(agent.waitServing());
  LoopbackClient client = agent.connect();
  ASSERT_TRUE(client.send(request("GET", "/api/v1/identity")));
  const std::optional<HttpAnswer> identity = client.readAnswer(5s);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->status, 200);

  agent.process().signal(SIGTERM);
  const Outcome outcome = agent.process().waitExit(kExitLimit);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
}

// lowestFreeDescriptor is the lowest descriptor number that process pid has not open.
int lowestFreeDescriptor(pid_t pid) {
  std::vector<bool> used;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd >= static_cast<int>(used.size())) used.resize(fd + 1);
    used[fd] = true;
  }
  int fd = 0;
  while (fd < static_cast<int>(used.size()) && used[fd]) ++fd;
  return fd;
}

// Out of descriptors, the agent reports each failed accept on standard error. With nobody
// reading standard error those reports must not stop it: a connection it already has keeps
// being answered, and once descriptors are free again the waiting client is served.
TEST(LifecycleE2ETest, StalledStandardErrorDuringAcceptFailures) {
  Agent agent({});
  ASSERT_TRUE(agent.waitServing());
  LoopbackClient kept = agent.connect();
  ASSERT_TRUE(kept.send(request("GET", "/healthz")));
  std::optional<HttpAnswer> live = kept.readAnswer(5s);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->status, 200);

  const pid_t pid = agent.process().pid();
  ASSERT_GT(fillPipe(pid, STDERR_FILENO), 0u);
  rlimit saved{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(pid));
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

  // Each connection now fails its accept and is retried, reported on standard error each time.
  std::vector<LoopbackClient> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(agent.connect());
  // The retries back off from 5 ms to a second; the kept connection is asked across them.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(kept.send(request("GET", "/healthz")));
    live = kept.readAnswer(5s);
    ASSERT_TRUE(live) << "no answer to request " << i << " while accepting fails";
    EXPECT_EQ(live->status, 200);
    std::this_thread::sleep_for(100ms);
  }

  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  ASSERT_TRUE(waiting.front().send(request("GET", "/healthz")));
  live = waiting.front().readAnswer(5s);
  ASSERT_TRUE(live) << "the waiting client was not served once descriptors were free";
  EXPECT_EQ(live->status, 200);

  agent.process().signal(SIGTERM);
  const Outcome outcome = agent.process().waitExit(kExitLimit);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
}

// A client that fills the descriptor table with idle connections does not make the robot look
// faulty: the agent stops accepting while only a reserve of descriptors is left, and the reports
// of connections already open still read the snapshot and check rosbridge.
TEST(LifecycleE2ETest, AFullDescriptorTableIsNotReportedAsRobotFaults) {
  IdleListener rosbridge;
  ASSERT_NE(rosbridge.port(), 0);
  Agent agent({.rosbridgePort = rosbridge.port()});
  ASSERT_TRUE(agent.waitServing());
  LoopbackClient kept = agent.connect();
  const pid_t pid = agent.process().pid();
  rlimit saved{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(pid) + 100);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

  std::vector<LoopbackClient> idle;
  for (int i = 0; i < 150; ++i) idle.push_back(agent.connect());
  const auto open = [pid] {
    return std::distance(
        std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"), {});
  };
  const auto queued = [&agent] {
    for (const testsupport::TcpSocket& s : testsupport::tcpSockets()) {
      if (s.localPort == agent.port() && s.in(TcpState::listen)) return s.unread;
    }
    return std::size_t{0};
  };
  // The agent has taken all it will, and the rest wait in the listen queue.
  ASSERT_TRUE(waitUntil(
      [&] { return open() + 10 >= static_cast<long>(lowered.rlim_cur) && queued() > 0; }, 10s))
      << open() << " descriptors open of " << lowered.rlim_cur << ", " << queued() << " queued";

  agent.refreshSnapshot();
  ASSERT_TRUE(kept.send(request("GET", "/api/v1/health")));
  const std::optional<HttpAnswer> health = kept.readAnswer(5s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find(R"("status":"ready")"), std::string::npos) << health->body;
  EXPECT_NE(health->body.find(R"("rosbridge":"ready")"), std::string::npos) << health->body;
  ASSERT_TRUE(kept.send(request("GET", "/metrics")));
  const std::optional<HttpAnswer> metrics = kept.readAnswer(5s);
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\nvelmora_snapshot_readable 1\n"), std::string::npos);

  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  agent.process().signal(SIGTERM);
  const Outcome outcome = agent.process().waitExit(kExitLimit);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
}

// Short of descriptors, the agent as it runs by default stops accepting while only its reserve is
// left, and says so on standard error at each pause: 5 ms, doubling up to a second, then a second
// each time. The first accept that works starts the series again.
TEST(LifecycleE2ETest, AcceptingHeldByTheReserveIsReportedAtEachPause) {
  Agent agent({});
  ASSERT_TRUE(agent.waitServing());
  const pid_t pid = agent.process().pid();
  rlimit saved{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  // The next connection still gets a descriptor; after it no more than the reserve of 4 is free,
  // so accepting is held. Those few do stay free: a sanitizer's checks need some of their own.
  // The agent counts what it has open, so the limit is set from that count: descriptors inherited
  // above a free one must not leave room for one more.
  rlimit lowered = saved;
  const auto lower = [&] {
    const auto open = std::distance(
        std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"), {});
    lowered.rlim_cur = static_cast<rlim_t>(open + 5);
    return ::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) == 0;
  };
  const auto lines = [&agent] {
    std::vector<std::string> out;
    std::size_t start = 0;
    const std::string& err = agent.process().err();
    for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(err.substr(start, end - start));
    }
    return out;
  };
  // reportOf checks one line and gives its pause and the limit it names.
  const auto reportOf = [](const std::string& line) {
    const RE2 form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: Too many open files )"
                   R"(\((\d+) of (\d+) open, 4 kept in reserve\); retrying in (\w+))");
    long open = 0;
    long limit = 0;
    std::string pause;
    EXPECT_TRUE(RE2::FullMatch(line, form, &open, &limit, &pause)) << line;
    EXPECT_GE(open + 4, limit) << line;
    return std::pair{pause, limit};
  };
  constexpr char kReport[] = "http: Accept error: ";

  ASSERT_TRUE(lower());
  const auto firstLimit = static_cast<long>(lowered.rlim_cur);
  // The connection that takes the last free descriptor is asked once: idle after an answer it is
  // kept for the read timeout of 5 s, where one that never sent a request would be closed after
  // the read-header timeout of 2 s, in the middle of the series.
  LoopbackClient taken = agent.connect();
  ASSERT_TRUE(taken.send(request("GET", "/healthz")));
  ASSERT_TRUE(taken.readAnswer(5s));
  LoopbackClient waiting = agent.connect();
  // Two of the pauses of a second, some 2.3 s after the first report.
  const std::vector<std::string> series = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                           "160ms", "320ms", "640ms", "1s",   "1s"};
  ASSERT_TRUE(agent.process().waitForError(kReport, 10s, series.size())) << agent.process().err();

  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  ASSERT_TRUE(waiting.send(request("GET", "/healthz")));
  std::optional<HttpAnswer> live = waiting.readAnswer(5s);
  ASSERT_TRUE(live) << "the waiting client was not served once descriptors were free";
  EXPECT_EQ(live->status, 200);
  // Served, so accepted: the next time accepting is held, the series starts again.
  ASSERT_TRUE(lower());
  LoopbackClient next = agent.connect();
  ASSERT_TRUE(agent.process().waitForError("retrying in 10ms\n", 10s, 2)) << agent.process().err();

  std::vector<std::pair<std::string, long>> reports;
  for (const std::string& line : lines()) reports.push_back(reportOf(line));
  const auto again = std::find_if(reports.begin() + 1, reports.end(),
                                  [](const auto& r) { return r.first == "5ms"; });
  ASSERT_NE(again, reports.end());
  const auto firstLength = static_cast<std::size_t>(again - reports.begin());
  ASSERT_GE(firstLength, series.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const std::size_t inSeries = i < firstLength ? i : i - firstLength;
    EXPECT_EQ(reports[i].first, inSeries < series.size() ? series[inSeries] : "1s")
        << "report " << i;
    EXPECT_EQ(reports[i].second, i < firstLength ? firstLimit : static_cast<long>(lowered.rlim_cur))
        << "report " << i;
  }

  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  Outcome outcome;
  stop(agent, outcome);
  EXPECT_EQ(outcome.status, 0);
  expectLines(outcome.out, {startedLine(agent), kStoppedLine});
}

// NotifySocket stands in for the service manager: a datagram socket whose path goes to the agent
// in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // fill queues datagrams "x" of its own until the socket takes no more, as when the service
  // manager has stopped reading.
  int fill() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, path_.size());
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int queued = 0;
    while (queued < 100000 && ::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&address),
                                       sizeof address) == 1) {
      ++queued;
    }
    ::close(sender);
    return queued;
  }

  // receive waits for the next datagram, at most for limit.
  std::optional<std::string> receive(Millis limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // receiveOther waits for the next datagram that is not a watchdog ping, counting the pings.
  std::optional<std::string> receiveOther(Millis limit, int& pings) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> message = receive(left);
      if (!message || *message != "WATCHDOG=1") return message;
      ++pings;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(LifecycleE2ETest, TellsTheServiceManagerWhenReadyAndStopping) {
  struct Case {
    std::string name;
    std::vector<std::string> watchdogEnv;
    bool pings;
  };
  // WATCHDOG_PID, when set, names the process meant; the agent's own PID is not known before it
  // starts, so the case that asks the agent leaves it unset.
  const std::vector<Case> cases = {
      {"watchdog asked", {"WATCHDOG_USEC=1000000"}, true},
      {"watchdog meant for another process", {"WATCHDOG_USEC=200000", "WATCHDOG_PID=1"}, false},
      {"no watchdog", {}, false},
      {"infinity", {"WATCHDOG_USEC=18446744073709551615"}, false},
      // Longer than the clock holds: held at the longest, never wrapped into a short period.
      {"period beyond the clock", {"WATCHDOG_USEC=9223372036854775807"}, false},
      {"period beyond the clock in nanoseconds", {"WATCHDOG_USEC=20500000000000000"}, false},
  };
  runParallel<Case>(cases, [](const Case& c) {
    TempDir dir;
    NotifySocket notify(dir.path() + "/notify");
    ASSERT_TRUE(notify.bound());
    std::vector<std::string> env = c.watchdogEnv;
    env.push_back("NOTIFY_SOCKET=" + notify.path());
    Agent agent({.env = env});

    int pings = 0;
    // The status text is what the service manager shows people.
    EXPECT_EQ(notify.receiveOther(10s, pings), "READY=1\nSTATUS=serving on " + agent.address());
    // Nothing accepts on the agent's behalf here: a bound listener is what READY=1 promises.
    EXPECT_TRUE(LoopbackClient(agent.port()).connected())
        << "READY=1 came before the listener was bound";

    if (c.pings) {
      // At half of the asked second five more pings take 2 to 2.5 s, and 4 to 5 s at the full
      // period; the first of them may have been sent a moment before the count starts.
      const auto start = Clock::now();
      int more = 0;
      while (more < 5 && notify.receive(5s) == "WATCHDOG=1") ++more;
      ASSERT_EQ(more, 5) << "the watchdog pings stopped";
      const Millis took = since(start);
      EXPECT_GE(took, 1900ms);
      EXPECT_LE(took, 3800ms);
    } else {
      // Three of the asked periods pass without a ping.
      EXPECT_EQ(notify.receive(600ms), std::nullopt);
    }

    agent.process().signal(SIGTERM);
    EXPECT_EQ(notify.receiveOther(10s, pings), "STOPPING=1\nSTATUS=shutting down");
    if (!c.pings) {
      EXPECT_EQ(pings, 0);
    }
    const Outcome outcome = agent.process().wait(kExitLimit);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 0);
    expectLines(outcome.out, {startedLine(agent), kStoppedLine});
  });
}

// A service manager that has stopped reading its socket holds nothing up: the agent serves, acts
// on SIGTERM at once, and tells readiness as soon as the manager reads again.
TEST(LifecycleE2ETest, AServiceManagerThatStopsReadingHoldsNothingUp) {
  TempDir dir;
  NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.bound());
  ASSERT_GT(notify.fill(), 0);
  Agent agent({.env = {"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=20000"}});
  ASSERT_TRUE(agent.waitServing()) << "the agent does not serve while its notifications wait";
  for (int i = 0; i < 3; ++i) {
    LoopbackClient c = agent.connect();
    ASSERT_TRUE(c.send(request("GET", "/healthz")));
    const std::optional<HttpAnswer> answer = c.readAnswer(2s);
    ASSERT_TRUE(answer) << "request " << i << " was not answered";
    EXPECT_EQ(answer->status, 200);
  }
  // The manager reads again: readiness was owed and comes with a later message.
  std::optional<std::string> ready;
  for (int i = 0; i < 100000 && !ready; ++i) {
    std::optional<std::string> m = notify.receive(5s);
    if (!m) break;
    if (m->find("READY=1") != std::string::npos) ready = m;
  }
  ASSERT_TRUE(ready) << "readiness was lost";
  EXPECT_NE(ready->find("STATUS=serving on " + agent.address()), std::string::npos) << *ready;

  ASSERT_GT(notify.fill(), 0);
  const auto signalled = Clock::now();
  agent.process().signal(SIGTERM);
  const Outcome outcome = agent.process().wait(kExitLimit);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_LT(since(signalled), 6s);
  expectLines(outcome.out, {startedLine(agent), kStoppedLine});
}

}  // namespace
