// Runs the built agent against loopback clients: start and stop, signals, listener failures,
// connection timeouts, the server's own answers and the shutdown limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "loopback_client.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::e2e::ChildProcess;
using velmora::e2e::HttpAnswer;
using velmora::e2e::LoopbackClient;
using velmora::e2e::Outcome;
using velmora::e2e::request;
using velmora::e2e::TempDir;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr char kBinary[] = VELMORA_BINARY;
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

// Socket is a file descriptor closed with its owner.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// bindLoopback binds a new TCP socket to port 0 of the loopback address of family and returns it
// with the port that the system chose.
std::pair<Socket, std::uint16_t> bindLoopback(int family) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {Socket(), 0};
  }
  const std::uint16_t port =
      ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                              : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return {std::move(s), port};
}

// freePort is a loopback port on which nothing listened a moment ago.
std::uint16_t freePort(int family = AF_INET) { return bindLoopback(family).second; }

// Listener listens on the IPv4 loopback and never accepts.
struct Listener {
  Socket socket;
  std::uint16_t port = 0;
  std::vector<Socket> clients;
};

Listener listenLoopback(int backlog) {
  auto [s, port] = bindLoopback(AF_INET);
  if (s.fd() < 0 || ::listen(s.fd(), backlog) != 0) return {};
  return Listener{std::move(s), port, {}};
}

// hangingListener has a full backlog: a new connection attempt to it waits for an answer that
// does not come, which is what a rosbridge server that hangs looks like to the agent's probe.
std::optional<Listener> hangingListener() {
  Listener l = listenLoopback(0);
  if (l.port == 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(l.port);
  for (int i = 0; i < 16; ++i) {
    Socket c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int result = ::connect(c.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (result != 0 && errno != EINPROGRESS) return std::nullopt;
    pollfd p{c.fd(), POLLOUT, 0};
    const bool connected = result == 0 || ::poll(&p, 1, 200) == 1;
    l.clients.push_back(std::move(c));
    if (!connected) return l;
  }
  return std::nullopt;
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
  std::vector<std::string> env;  // added to the agent's environment
};

// Agent is the binary running on a configuration of its own.
class Agent {
 public:
  explicit Agent(AgentSettings settings) : settings_(std::move(settings)) {
    if (settings_.httpPort == 0) {
      settings_.httpPort =
          freePort(settings_.listenAddress.find(':') == std::string::npos ? AF_INET : AF_INET6);
    }
    if (settings_.rosbridgePort == 0) settings_.rosbridgePort = freePort();
    snapshotPath_ = dir_.write("snapshot.json", freshSnapshot());
    const std::string config =
        R"({"identity":)" + std::string(kIdentityHead) + settings_.displayName + kIdentityTail +
        R"(,"listenAddress":")" + settings_.listenAddress + R"(","httpPort":)" +
        std::to_string(settings_.httpPort) + R"(,"rosbridgeHost":"127.0.0.1","rosbridgePort":)" +
        std::to_string(settings_.rosbridgePort) + R"(,"healthSnapshotPath":")" + snapshotPath_ +
        "\"}";
    child_.emplace(kBinary, std::vector<std::string>{"-config", dir_.write("velmora.json", config)},
                   kBinary, settings_.closeStdout, settings_.stdoutClosedAtStart, settings_.env);
  }

  std::uint16_t port() const { return settings_.httpPort; }
  std::uint16_t rosbridgePort() const { return settings_.rosbridgePort; }
  std::string address() const {
    return settings_.listenAddress + ":" + std::to_string(settings_.httpPort);
  }
  ChildProcess& process() { return *child_; }
  void refreshSnapshot() { dir_.write("snapshot.json", freshSnapshot()); }

  // waitServing waits until GET /healthz on host answers 200, the listener being bound only some
  // time after the start line.
  bool waitServing(const std::string& host = "127.0.0.1") {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (auto c = LoopbackClient::connect(host, port(), 500ms)) {
        if (c->send(request("GET", "/healthz", "Connection: close\r\n"))) {
          const std::optional<HttpAnswer> answer = c->readAnswer(2s);
          c->waitClosed(2s);  // the server has forgotten the connection before the test goes on
          return answer && answer->status == 200;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // connect opens a connection to the agent's port on the IPv4 loopback.
  LoopbackClient connect(int receiveBuffer = 0) {
    std::optional<LoopbackClient> c =
        LoopbackClient::connect("127.0.0.1", port(), 2s, receiveBuffer);
    EXPECT_TRUE(c.has_value()) << "connect to the agent";
    if (!c) std::abort();  // nothing of the test can go on without it
    return std::move(*c);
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
    Listener rosbridge = listenLoopback(64);
    ASSERT_NE(rosbridge.port, 0);
    Agent agent({.rosbridgePort = rosbridge.port});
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
  auto [holder, takenPort] = bindLoopback(AF_INET);
  ASSERT_NE(takenPort, 0);
  ASSERT_EQ(::listen(holder.fd(), 1), 0);
  struct Case {
    std::string name;
    std::string listenAddress;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"port already taken", "127.0.0.1", takenPort},
      {"IPv6 literal without brackets", "::1", freePort()},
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
  if (freePort(AF_INET6) == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Agent agent({.listenAddress = "[::1]"});
  ASSERT_TRUE(agent.waitServing("::1"));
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
  std::optional<Listener> rosbridge = hangingListener();
  ASSERT_TRUE(rosbridge) << "could not fill a loopback listener's backlog";
  Agent agent({.rosbridgePort = rosbridge->port});
  ASSERT_TRUE(agent.waitServing());

  LoopbackClient client = agent.connect();
  const auto sent = Clock::now();
  ASSERT_TRUE(client.send(request("GET", "/api/v1/health")));
  std::this_thread::sleep_for(80ms);  // the probe waits up to 250 ms for the hanging listener
  agent.process().signal(SIGINT);
  std::this_thread::sleep_for(40ms);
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
  std::optional<Listener> rosbridge = hangingListener();
  ASSERT_TRUE(rosbridge) << "could not fill a loopback listener's backlog";
  Agent agent({.rosbridgePort = rosbridge->port});
  ASSERT_TRUE(agent.waitServing());

  // A slow health request keeps the server draining while the other connection asks.
  LoopbackClient slow = agent.connect();
  ASSERT_TRUE(slow.send(request("GET", "/api/v1/health")));
  LoopbackClient open = agent.connect();
  std::this_thread::sleep_for(60ms);
  agent.process().signal(SIGTERM);
  std::this_thread::sleep_for(40ms);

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
  EXPECT_FALSE(LoopbackClient::connect("127.0.0.1", agent.port(), 1s).has_value())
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
    EXPECT_GT(gone.discard(200ms), 0u);
    gone.reset();
  }
  ASSERT_TRUE(agent.waitServing());

  // The connection is accepted before the signal and asks only afterwards, within its 2 s header
  // timeout: its write timeout then ends later than the 5 s shutdown limit.
  LoopbackClient busy = agent.connect(4096);
  std::this_thread::sleep_for(100ms);
  const auto signalled = Clock::now();
  agent.process().signal(SIGTERM);
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(busy.send(request("GET", "/api/v1/identity")));
  std::this_thread::sleep_for(500ms);
  agent.process().signal(SIGINT);  // absorbed

  const Outcome outcome = agent.process().wait(kExitLimit);
  const Millis took = since(signalled);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  expectLines(outcome.out, {startedLine(agent), kShutdownFailedLine});
  EXPECT_GE(took, 4800ms);
  EXPECT_LE(took, 5900ms);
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
    Socket s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd() >= 0 && ::bind(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      socket_.emplace(std::move(s));
    }
  }
  bool bound() const { return socket_.has_value(); }
  const std::string& path() const { return path_; }

  // receive waits for the next datagram, at most for limit.
  std::optional<std::string> receive(Millis limit) {
    pollfd p{socket_->fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(socket_->fd(), buf, sizeof buf, 0);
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
  std::optional<Socket> socket_;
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
  };
  runParallel<Case>(cases, [](const Case& c) {
    TempDir dir;
    NotifySocket notify(dir.path() + "/notify");
    ASSERT_TRUE(notify.bound());
    std::vector<std::string> env = c.watchdogEnv;
    env.push_back("NOTIFY_SOCKET=" + notify.path());
    Agent agent({.env = env});

    int pings = 0;
    EXPECT_EQ(notify.receiveOther(10s, pings), "READY=1");
    // Nothing accepts on the agent's behalf here: a bound listener is what READY=1 promises.
    EXPECT_TRUE(LoopbackClient::connect("127.0.0.1", agent.port(), 1s).has_value())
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
    EXPECT_EQ(notify.receiveOther(10s, pings), "STOPPING=1");
    if (!c.pings) {
      EXPECT_EQ(pings, 0);
    }
    const Outcome outcome = agent.process().wait(kExitLimit);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 0);
    expectLines(outcome.out, {startedLine(agent), kStoppedLine});
  });
}

}  // namespace
