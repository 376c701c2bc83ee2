/*
 * Checks the reports that a file provider makes from three inputs: a snapshot file in a temporary
 * directory, a clock set by the test, and a probe that is either stubbed or dials loopback. A test
 * makes a provider, replaces its clock, probe or limits before the first report, writes the file,
 * runs a report to its end and compares status, components, times or uptime. The providers here
 * have no worker, so their snapshot files are read on the thread that runs the report. Several
 * clocks capture locals by reference, so a report has to finish while those locals are alive.
 */
#include "health/file_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "health/test_support.hpp"
#include "json/writer.hpp"
#include "testsupport/localhost.hpp"
#include "testsupport/loopback_listener.hpp"
#include "testsupport/tcp_table.hpp"
#include "testsupport/temp_dir.hpp"

namespace velmora::health {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::report;
using testing::reportJSON;
using testing::runFor;
using testing::snapshotJSON;
using testsupport::FullBacklogListener;
using testsupport::TempDir;
using testsupport::writeFile;
using walltime::Time;
using Components = std::map<std::string, std::string>;

// The half second shows whether fractions survive: this is the same instant as 09:05:03.5 at
// +02:00, which the JSON test parses and expects back as 07:05:03.5Z.
const Time kNow = Time::fromCivil(2024, 3, 9, 7, 5, 3, 500'000'000);

// The text of the error plays no part in the result: judge only asks whether an error is present.
asio::awaitable<errors::MaybeError> probeResult(bool ok) {
  if (ok) co_return std::nullopt;
  co_return errors::Error("dial tcp x: connection refused");
}

// stubProbe answers at once without touching the network.
ProbeFunc stubProbe(bool ok) {
  // ok is captured by value and handed on as a parameter, so the coroutine keeps its own copy in
  // its frame and does not depend on this lambda while it is suspended.
  return
      [ok](std::shared_ptr<cancel::Context>, std::string, std::string) { return probeResult(ok); };
}

// provider is a provider at a fixed clock whose snapshot file lies in dir.
std::shared_ptr<FileProvider> provider(const TempDir& dir, Time now = kNow) {
  auto p = NewFileProvider(dir.file("snapshot.json"), "", 9090);
  // The start time was already taken from the default clock when NewFileProvider ran; replacing
  // Now afterwards changes only the readings made by reports. With a fixed reading, two reports
  // from one provider get the same time and uptime, which lets Outcomes compare their texts.
  p->Now = [now] { return walltime::Reading{now, {}}; };
  p->Probe = stubProbe(true);
  return p;
}

// startedProvider is provider() whose uptime counts from started.
std::shared_ptr<FileProvider> startedProvider(const TempDir& dir, walltime::Reading started) {
  // Passing the clock to NewFileProvider is what sets the start of the uptime. The same function
  // stays as Now until the test replaces it, and until then the uptime is 0.
  auto p =
      NewFileProvider(dir.file("snapshot.json"), "", 9090, nullptr, [started] { return started; });
  p->Probe = stubProbe(true);
  return p;
}

// The two clocks start at unrelated values, so mixing them up would show in the results. The
// monotonic start is well above zero, which leaves room for a reading just before it.
const walltime::Reading kStart{kNow.add(-1h), 1000s};

// encoded is the JSON form of h, as the health route sends it.
std::string encoded(const contract::RobotHealth& h) {
  // The newline is added here because the JSON answer ends in one after its closing brace, while
  // json::encode of a report does not write it.
  std::string body;
  EXPECT_FALSE(json::encode(body, h).has_value());
  return body + "\n";
}

// One snapshot file and probe result with the report they must lead to. wantComponents is the
// whole map, so a component too many fails the case as much as a missing one.
struct OutcomeCase {
  const char* name;
  std::optional<std::string> file;  // none: no file at all
  bool probeOK;
  Components wantComponents;
  const char* wantStatus;
};

// Status is "ready" only when the snapshot is fresh, its controller is exactly "ready" and the
// probe passed; other components never change it. States other than "ready" and "offline" become
// "unknown", and the file's own rosbridge entry gives way to the probe's result.
TEST(SnapshotTest, Outcomes) {
  // One second old is well inside the default limit of 5 s, so the cases built with file() are
  // never degraded because of their age.
  const std::string fresh = walltime::formatRFC3339(kNow.add(-1s));
  const auto file = [&](const std::string& components) {
    return R"({"schemaVersion":1,"components":)" + components + R"(,"observedAt":")" + fresh +
           "\"}";
  };
  // Six seconds is past the default limit of 5 s. The names from such a file are kept but their
  // states are lost, unlike a failed read, which leaves only controller and rosbridge.
  const std::string stale = snapshotJSON(R"({"controller":"ready","arm":"ready"})", kNow.add(-6s));
  const OutcomeCase cases[] = {
      {"fresh, controller ready, rosbridge answers",
       file(R"({"controller":"ready"})"),
       true,
       {{"controller", "ready"}, {"rosbridge", "ready"}},
       "ready"},
      {"rosbridge refuses",
       file(R"({"controller":"ready"})"),
       false,
       {{"controller", "ready"}, {"rosbridge", "offline"}},
       "degraded"},
      {"no controller entry",
       file(R"({"arm":"ready"})"),
       true,
       {{"controller", "unknown"}, {"arm", "ready"}, {"rosbridge", "ready"}},
       "degraded"},
      {"controller Ready",
       file(R"({"controller":"Ready"})"),
       true,
       {{"controller", "unknown"}, {"rosbridge", "ready"}},
       "degraded"},
      {"controller ok",
       file(R"({"controller":"ok"})"),
       true,
       {{"controller", "unknown"}, {"rosbridge", "ready"}},
       "degraded"},
      {"controller with a blank",
       file(R"({"controller":"ready "})"),
       true,
       {{"controller", "unknown"}, {"rosbridge", "ready"}},
       "degraded"},
      {"controller null",
       file(R"({"controller":null})"),
       true,
       {{"controller", "unknown"}, {"rosbridge", "ready"}},
       "degraded"},
      {"controller offline",
       file(R"({"controller":"offline"})"),
       true,
       {{"controller", "offline"}, {"rosbridge", "ready"}},
       "degraded"},
      {"third component offline leaves status alone",
       file(R"({"controller":"ready","arm":"offline","cam":"unknown","x":"READY"})"),
       true,
       {{"controller", "ready"},
        {"arm", "offline"},
        {"cam", "unknown"},
        {"x", "unknown"},
        {"rosbridge", "ready"}},
       "ready"},
      {"file's rosbridge entry replaced",
       file(R"({"controller":"ready","rosbridge":"offline"})"),
       true,
       {{"controller", "ready"}, {"rosbridge", "ready"}},
       "ready"},
      {"file's rosbridge entry replaced when offline",
       file(R"({"controller":"ready","rosbridge":"ready"})"),
       false,
       {{"controller", "ready"}, {"rosbridge", "offline"}},
       "degraded"},
      {"empty components",
       file("{}"),
       true,
       {{"controller", "unknown"}, {"rosbridge", "ready"}},
       "degraded"},
      {"stale",
       stale,
       true,
       {{"controller", "unknown"}, {"arm", "unknown"}, {"rosbridge", "ready"}},
       "degraded"},
      {"stale, rosbridge refuses",
       stale,
       false,
       {{"controller", "unknown"}, {"arm", "unknown"}, {"rosbridge", "offline"}},
       "degraded"},
      {"no file",
       std::nullopt,
       true,
       {{"controller", "unknown"}, {"rosbridge", "ready"}},
       "degraded"},
      {"rejected file",
       R"({"schemaVersion":2,"components":{"controller":"ready"},"observedAt":")" + fresh + "\"}",
       true,
       {{"controller", "unknown"}, {"rosbridge", "ready"}},
       "degraded"},
      {"undecodable file",
       file(R"({"controller":"ready","arm":1})"),
       false,
       {{"controller", "unknown"}, {"rosbridge", "offline"}},
       "degraded"},
      {"names on both sides of rosbridge, escapes in names",
       file(R"({"controller":"ready","z<&>":"offline","Rb\"x":"ready","\u2028":"ready"})"),
       false,
       {{"controller", "ready"},
        {"z<&>", "offline"},
        {"Rb\"x", "ready"},
        {"\u2028", "ready"},
        {"rosbridge", "offline"}},
       "degraded"},
      {"stale with names on both sides of rosbridge",
       snapshotJSON(R"({"controller":"ready","zeta":"ready","arm":"offline"})", kNow.add(-6s)),
       true,
       {{"controller", "unknown"}, {"zeta", "unknown"}, {"arm", "unknown"}, {"rosbridge", "ready"}},
       "degraded"},
  };
  // A new directory for each case keeps the file of one case from being found by the next, which
  // matters for the case that has no file at all.
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto p = provider(dir);
    p->Probe = stubProbe(c.probeOK);
    if (c.file) writeFile(p->Path, *c.file);
    const contract::RobotHealth h = report(*p);
    EXPECT_EQ(h.SchemaVersion, 1);
    EXPECT_EQ(h.Status, c.wantStatus);
    EXPECT_EQ(h.Components, c.wantComponents);
    // The report carries the time of its own clock, not that of the snapshot, which in the fresh
    // cases is a second earlier.
    EXPECT_EQ(h.ObservedAt, kNow);
    // The answer of the health route, put together from shared parts, is the same report.
    EXPECT_EQ(reportJSON(*p), encoded(h));
  }
}

// Both ends of the window are inclusive: the age may be at most MaxAge, and the stamp at most 2 s
// ahead of the clock. A stamp from the future has a negative age, which passes the first test
// whatever MaxAge is, so only the second can turn it down.
TEST(SnapshotTest, FreshnessWindow) {
  struct Case {
    const char* name;
    Time observedAt;
    std::chrono::nanoseconds maxAge;
    bool fresh;
  };
  // From 1601 to kNow is about 423 years, more than the 292 or so that a signed 64-bit count of
  // nanoseconds can hold. A difference that wrapped round to a negative would look fresh, which
  // the 5 s case rules out; under the largest MaxAge the same stamp has to count as fresh.
  const Case cases[] = {
      {"now", kNow, 5s, true},
      {"exactly MaxAge old", kNow.add(-5s), 5s, true},
      {"one nanosecond older", kNow.add(-5s - 1ns), 5s, false},
      {"exactly 2 s ahead", kNow.add(2s), 5s, true},
      {"one nanosecond further ahead", kNow.add(2s + 1ns), 5s, false},
      {"another MaxAge, exactly", kNow.add(-60s), 60s, true},
      {"another MaxAge, older", kNow.add(-60s - 1ns), 60s, false},
      {"centuries old", Time::fromCivil(1601, 1, 1, 0, 0, 0, 0), 5s, false},
      {"year 1, just after the zero instant", Time().add(1ns), 5s, false},
      {"far future", Time::fromCivil(9999, 12, 31, 23, 59, 59, 0), 5s, false},
      {"centuries old with the largest MaxAge", Time::fromCivil(1601, 1, 1, 0, 0, 0, 0),
       walltime::Duration::max(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto p = provider(dir);
    p->MaxAge = c.maxAge;
    writeFile(p->Path, snapshotJSON(R"({"controller":"ready","arm":"offline"})", c.observedAt));
    const contract::RobotHealth h = report(*p);
    EXPECT_EQ(h.Status, c.fresh ? "ready" : "degraded");
    EXPECT_EQ(h.Components->at("controller"), c.fresh ? "ready" : "unknown");
    // "offline" turning into "unknown" shows that a stale snapshot loses its bad states as well as
    // its good ones.
    EXPECT_EQ(h.Components->at("arm"), c.fresh ? "offline" : "unknown");
  }
}

// Uptime is cut to whole seconds, not rounded: 61500 ms gives 61 and 1999 ms gives 1. A monotonic
// reading earlier than the start leaves it at 0 instead of going negative.
TEST(SnapshotTest, Uptime) {
  struct Case {
    const char* name;
    walltime::Duration sinceStart;  // on both clocks
    std::int64_t want;
  };
  const Case cases[] = {
      {"right after construction", 0ns, 0},
      {"1.999 s", 1999ms, 1},
      {"61.5 s", 61500ms, 61},
      {"a monotonic reading before the start", -1ns, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const walltime::Reading started = kStart;
    auto p = startedProvider(dir, started);
    // The clock refers to the loop's locals, which is sound because report returns before the
    // iteration ends.
    p->Now = [&] {
      return walltime::Reading{started.wall.add(c.sinceStart), started.monotonic + c.sinceStart};
    };
    EXPECT_EQ(report(*p).UptimeSeconds, c.want);
  }
  FileProvider bare;  // not made by NewFileProvider: no start time
  // If a missing start were taken as zero on the monotonic clock, this reading would give 3600
  // instead of 0.
  bare.Now = [] { return walltime::Reading{kNow, 1h}; };
  EXPECT_EQ(report(bare).UptimeSeconds, 0);
}

// Uptime is elapsed time: a wall clock that is set forward or back (a robot without a real-time
// clock whose time NTP corrects) moves the report's time, never its uptime.
TEST(SnapshotTest, WallClockStepsLeaveUptimeAlone) {
  TempDir dir;
  const walltime::Reading started = kStart;
  auto p = startedProvider(dir, started);
  struct Step {
    const char* name;
    walltime::Duration elapsed;    // on the monotonic clock since the start
    walltime::Duration wallShift;  // how far the wall clock has been set since the start
    std::int64_t wantUptime;
  };
  const Step steps[] = {
      {"before any step", 10s, 0s, 10},
      {"set forward a day", 20s, 24h, 20},
      {"then back an hour", 30s, 23h, 30},
      {"set back before the start", 40s, -1h, 40},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // In the third step this is 23 h and 30 s after the start, so an uptime taken from the wall
    // clock would be 82830 instead of 30. In the last step it lies 59 min 20 s before the start.
    const Time wall = started.wall.add(step.elapsed + step.wallShift);
    p->Now = [&] { return walltime::Reading{wall, started.monotonic + step.elapsed}; };
    // The file is stamped anew at each step: a snapshot left from the step before would be about a
    // day old, or about an hour ahead, and the report would be degraded.
    writeFile(p->Path, snapshotJSON(R"({"controller":"ready"})", wall));
    const contract::RobotHealth h = report(*p);
    EXPECT_EQ(h.UptimeSeconds, step.wantUptime);
    EXPECT_EQ(h.ObservedAt, wall);
    EXPECT_EQ(h.Status, "ready") << "freshness follows the wall clock";
  }
}

TEST(SnapshotTest, DefaultsAndClock) {
  const Time before = Time::now();
  // The blanks around the host must come back untouched, as nothing trims it.
  auto p = NewFileProvider("/nonexistent/s.json", " host ", 11311);
  EXPECT_EQ(p->Path, "/nonexistent/s.json");
  EXPECT_EQ(p->RosbridgeHost, " host ");
  EXPECT_EQ(p->RosbridgePort, 11311);
  EXPECT_EQ(p->MaxAge, 5s);
  EXPECT_EQ(p->DialTimeout, 250ms);
  EXPECT_TRUE(p->Probe);
  ASSERT_TRUE(p->Now);
  // The default clock is the system's, and the uptime counts from construction.
  EXPECT_LE(before, p->Now().wall);
  // Without a probe the report does not try to look up or dial the odd host above.
  p->Probe = nullptr;
  EXPECT_LT(report(*p).UptimeSeconds, 60);

  // Without Now the wall clock serves.
  p->Now = nullptr;
  p->Probe = nullptr;
  // Taking the time on both sides of the report brackets its own reading, which cannot be known
  // exactly.
  const Time t0 = Time::now();
  const Time observed = report(*p).ObservedAt;
  EXPECT_LE(t0, observed);
  EXPECT_LE(observed, Time::now());
}

// The instant "now" is taken once, before the file is read.
TEST(SnapshotTest, NowTakenOnceBeforeReading) {
  TempDir dir;
  auto p = provider(dir);
  int calls = 0;
  // Set after construction, so the reading that NewFileProvider takes for the start is not counted
  // in calls. If the file were read before the clock, there would be no file yet and the report
  // would be degraded.
  p->Now = [&] {
    ++calls;
    // The file is written only once the clock has been read.
    writeFile(p->Path, snapshotJSON(R"({"controller":"ready"})", kNow));
    return walltime::Reading{kNow, {}};
  };
  const contract::RobotHealth h = report(*p);
  // One reading has to serve for freshness, the report's time and the uptime, so that they cannot
  // disagree within a report.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h.Status, "ready");
}

// What a probe was called with. It is held by shared pointer, so the test can read it after the
// probe's coroutine has ended.
struct ProbeLog {
  int calls = 0;
  std::string host;
  std::string port;
  bool hadContext = false;
  bool cancelled = false;
};

// The parameters are taken by value, so they live in the coroutine's frame. Whether the context is
// cancelled is noted at the moment of the call, not later.
asio::awaitable<errors::MaybeError> recordProbe(std::shared_ptr<ProbeLog> log,
                                                std::shared_ptr<cancel::Context> ctx,
                                                std::string host, std::string port) {
  ++log->calls;
  log->host = host;
  log->port = port;
  log->hadContext = ctx != nullptr;
  log->cancelled = ctx && ctx->done();
  co_return std::nullopt;
}

TEST(SnapshotTest, ProbeArguments) {
  struct Case {
    std::string host;
    std::uint16_t port;
    const char* wantHost;
    const char* wantPort;
  };
  const Case cases[] = {
      {"", 9090, "127.0.0.1", "9090"},
      {"robot.local", 80, "robot.local", "80"},
      {"  ", 1, "  ", "1"},
      {"::1", 65535, "::1", "65535"},
      {"", 0, "127.0.0.1", "0"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto p = provider(dir);
    p->RosbridgeHost = c.host;
    p->RosbridgePort = c.port;
    auto log = std::make_shared<ProbeLog>();
    p->Probe = [log](std::shared_ptr<cancel::Context> ctx, std::string h, std::string port) {
      return recordProbe(log, std::move(ctx), std::move(h), std::move(port));
    };
    // A caller without a context still hands the probe one that is never cancelled.
    (void)report(*p, nullptr);
    EXPECT_EQ(log->calls, 1);
    EXPECT_EQ(log->host, c.wantHost);
    EXPECT_EQ(log->port, c.wantPort);
    EXPECT_TRUE(log->hadContext);
    EXPECT_FALSE(log->cancelled);
  }
}

// With no probe set, judge leaves reachable at its starting value of true, so rosbridge is
// reported "ready" without any check.
TEST(SnapshotTest, ProbeAbsentCountsAsPassed) {
  TempDir dir;
  auto p = provider(dir);
  p->Probe = nullptr;
  p->RosbridgePort = 1;  // nothing listens there; no connection is attempted
  writeFile(p->Path, snapshotJSON(R"({"controller":"ready"})", kNow));
  const contract::RobotHealth h = report(*p);
  EXPECT_EQ(h.Status, "ready");
  EXPECT_EQ(h.Components, (Components{{"controller", "ready"}, {"rosbridge", "ready"}}));
}

TEST(SnapshotTest, ReportAsJSON) {
  TempDir dir;
  // A clock that reads in another zone: the report carries the same instant, written in UTC.
  const auto local = walltime::parseRFC3339("2024-03-09T09:05:03.5+02:00");
  ASSERT_TRUE(local.ok());
  const walltime::Reading started{local.value, 1000s};
  auto p = startedProvider(dir, started);
  p->Now = [started] {
    return walltime::Reading{started.wall.add(61500ms), started.monotonic + 61500ms};
  };
  // The snapshot is stamped 61 s after the start and the clock reads 61.5 s, so it is half a
  // second old and fresh.
  writeFile(p->Path, snapshotJSON(R"({"controller":"ready","zeta":"offline","Arm":"ready"})",
                                  started.wall.add(61s)));
  contract::RobotHealth h = report(*p);
  h.ObservedAt = local.value;  // keep the uptime of the replaced clock, but a fixed time
  std::string body;
  ASSERT_FALSE(json::encode(body, h).has_value());
  // The whole text is compared, so the order of members counts too. Components are sorted by
  // bytes, which puts the capital "Arm" before "controller", and "zeta" after "rosbridge". The
  // 61.5 s of elapsed time appear as 61.
  EXPECT_EQ(body,
            R"({"schemaVersion":1,"status":"ready","components":{"Arm":"ready",)"
            R"("controller":"ready","rosbridge":"ready","zeta":"offline"},"uptimeSeconds":61,)"
            R"("observedAt":"2024-03-09T07:05:03.5Z"})");

  // Here the time is encoded just as the report holds it, without the replacement made above, so
  // the change to UTC cannot come from the test itself.
  p = provider(dir, local.value);
  std::string direct;
  ASSERT_FALSE(json::encode(direct, report(*p).ObservedAt).has_value());
  EXPECT_EQ(direct, R"("2024-03-09T07:05:03.5Z")");
}

// LoopbackListener accepts connections on a loopback address of an io_context of its own thread.
class LoopbackListener {
 public:
  // A failure to open, bind or listen is not thrown: port_ stays 0, no thread is started and ok()
  // returns false, so a machine without IPv6 can still run the other cases.
  explicit LoopbackListener(const asio::ip::address& address) : acceptor_(io_) {
    boost::system::error_code ec;
    acceptor_.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    // Port 0 lets the system choose a free one, which is read back below once the socket is bound.
    if (!ec) acceptor_.bind({address, 0}, ec);
    if (!ec) acceptor_.listen(16, ec);
    if (ec) return;
    port_ = acceptor_.local_endpoint().port();
    // The first accept has to be pending before the thread starts, since run() returns at once
    // when there is nothing to wait for. port_ is also set before that, so reading it needs no
    // lock.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackListener() {
    // The acceptor is closed on the thread that uses it. That ends the pending accept with an
    // error, no new one is started, run() is out of work and the join returns. Where no thread was
    // started, the posted handler is never run.
    asio::post(io_, [this] { acceptor_.close(); });
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  // Accepts one connection, counts it and asks for the next, until an error such as the close ends
  // the chain. The socket is not kept, so the connection is closed when the handler returns.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket) {
      if (ec) return;
      ++accepted_;
      accept();
    });
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  // Atomic because it is raised on the listener's thread and read by the test's.
  std::atomic<int> accepted_{0};
};

// Keeps the provider's own probe, so reports really dial. The snapshot is fresh with a ready
// controller, which leaves the status to depend on the probe alone.
std::shared_ptr<FileProvider> probingProvider(const TempDir& dir, std::string host,
                                              std::uint16_t port) {
  auto p = NewFileProvider(dir.file("snapshot.json"), std::move(host), port);
  p->Now = [] { return walltime::Reading{kNow, {}}; };
  writeFile(p->Path, snapshotJSON(R"({"controller":"ready"})", kNow));
  return p;
}

TEST(ProbeTest, LoopbackTargets) {
  ASSERT_TRUE(testsupport::localhostResolves());
  LoopbackListener v4(asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(v4.ok());
  // Not asserted like the IPv4 one: if it fails, its port is 0 and the cases marked needsV6 are
  // passed over.
  LoopbackListener v6(asio::ip::make_address("::1"));
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    bool needsV6;
    const char* want;
  };
  // A host with a colon is put in brackets whatever it holds, so "[::1]" is dialled as "[[::1]]"
  // and a host that carries its own port becomes one bracketed name. Neither reaches the listener,
  // although the port given is the right one.
  const Case cases[] = {
      {"listener on 127.0.0.1", "127.0.0.1", v4.port(), false, "ready"},
      {"empty host means 127.0.0.1", "", v4.port(), false, "ready"},
      {"localhost by name", "localhost", v4.port(), false, "ready"},
      {"closed port", "127.0.0.1", testsupport::freeLoopbackPort(), false, "offline"},
      {"::1 written in brackets", "::1", v6.port(), true, "ready"},
      {"[::1] gets a second pair of brackets", "[::1]", v6.port(), true, "offline"},
      {"host with its own port", "127.0.0.1:" + std::to_string(v4.port()), v4.port(), false,
       "offline"},
      {"host of blanks used as is", " ", v4.port(), false, "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsV6 && !v6.ok()) {
      RecordProperty("skipped", std::string(c.name) + ": no IPv6 loopback on this machine");
      continue;
    }
    TempDir dir;
    auto p = probingProvider(dir, c.host, c.port);
    const contract::RobotHealth h = report(*p);
    EXPECT_EQ(h.Components->at("rosbridge"), c.want);
    EXPECT_EQ(h.Components->at("controller"), "ready");
    EXPECT_EQ(h.Status, std::string(c.want) == "ready" ? "ready" : "degraded");
  }
  // Each successful probe opened exactly one connection; the listener may see the last late.
  testsupport::waitUntil([&] { return v4.accepted() >= 3; }, 2s);
  EXPECT_EQ(v4.accepted(), 3);
}

// The peer's backlog is full, so a connection attempt gets no answer and only the dial limit can
// end it.
TEST(ProbeTest, SilentPeerTimesOut) {
  FullBacklogListener peer;
  if (!peer.full()) GTEST_SKIP() << "could not fill a loopback backlog";
  TempDir dir;
  auto p = probingProvider(dir, "127.0.0.1", peer.port());
  const auto start = std::chrono::steady_clock::now();
  const contract::RobotHealth h = report(*p);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(h.Components->at("rosbridge"), "offline");
  EXPECT_EQ(h.Status, "degraded");
  // The default limit is 250 ms; the lower bound, with 10 ms of slack, shows that the attempt
  // waited for it instead of failing at once. The upper bound is wide, to allow for a slow
  // machine.
  EXPECT_GE(elapsed, 240ms);
  EXPECT_LT(elapsed, 3s);
}

// Starts a report and cancels its context after delay, on the same executor. p is held by
// reference, so the caller must keep the provider until the coroutine has ended.
asio::awaitable<contract::RobotHealth> cancelAfter(FileProvider& p,
                                                   std::shared_ptr<cancel::Context> ctx,
                                                   std::chrono::milliseconds delay) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, delay);
  // The handler holds the timer as well as the context, so the timer stays alive even if the
  // report finishes first.
  timer->async_wait([ctx, timer](boost::system::error_code) { ctx->cancel(); });
  co_return co_await p.Snapshot(ctx);
}

TEST(ProbeTest, Cancellation) {
  FullBacklogListener peer;
  if (!peer.full()) GTEST_SKIP() << "could not fill a loopback backlog";
  LoopbackListener live(asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(live.ok());
  struct Case {
    const char* name;
    std::uint16_t port;
    bool cancelFirst;
  };
  const Case cases[] = {
      {"cancelled before, live server", live.port(), true},
      {"cancelled before, silent peer", peer.port(), true},
      {"cancelled during", peer.port(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto p = probingProvider(dir, "127.0.0.1", c.port);
    // A limit long enough that only the cancellation can end the attempt in time.
    p->DialTimeout = 30s;
    asio::io_context io;
    auto ctx = std::make_shared<cancel::Context>(io.get_executor());
    if (c.cancelFirst) ctx->cancel();
    const auto start = std::chrono::steady_clock::now();
    const contract::RobotHealth h = runFor(io, cancelAfter(*p, ctx, 50ms));
    // With a dial limit of 30 s, ending within 5 s can only be the work of the cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The report is complete all the same.
    EXPECT_EQ(h.SchemaVersion, 1);
    // Cancelling affects the probe only: without a worker the file is read on the spot and does
    // not look at the context, so the controller stays "ready" while rosbridge becomes "offline".
    EXPECT_EQ(h.Status, "degraded");
    EXPECT_EQ(h.Components, (Components{{"controller", "ready"}, {"rosbridge", "offline"}}));
    EXPECT_EQ(h.ObservedAt, kNow);
  }
  // A context that is cancelled beforehand has to stop the probe before it connects, even to a
  // server that would answer.
  EXPECT_EQ(live.accepted(), 0);
}

// Plain integers are enough, as both probes run on the one thread that runs the io_context.
struct Overlap {
  int inFlight = 0;
  int maxInFlight = 0;
};

// The wait of 100 ms holds the first probe open while the second starts: the count goes to 1, then
// to 2, and maxInFlight keeps the peak after both have left.
asio::awaitable<errors::MaybeError> slowProbe(std::shared_ptr<Overlap> o) {
  ++o->inFlight;
  o->maxInFlight = std::max(o->maxInFlight, o->inFlight);
  asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
  co_await t.async_wait(asio::use_awaitable);
  --o->inFlight;
  co_return std::nullopt;
}

TEST(ProbeTest, ConcurrentReportsProbeConcurrently) {
  TempDir dir;
  auto p = provider(dir);
  writeFile(p->Path, snapshotJSON(R"({"controller":"ready"})", kNow));
  auto overlap = std::make_shared<Overlap>();
  p->Probe = [overlap](std::shared_ptr<cancel::Context>, std::string, std::string) {
    return slowProbe(overlap);
  };
  asio::io_context io;
  // Neither report runs until run_for below, so they start together. If reports took turns, the
  // second probe would begin only after the first had left and the peak would stay at 1.
  auto a = asio::co_spawn(io, p->Snapshot(nullptr), asio::use_future);
  auto b = asio::co_spawn(io, p->Snapshot(nullptr), asio::use_future);
  // Returns as soon as both reports are done; the 10 s are only a cap in case one hangs.
  io.run_for(10s);
  // Checked before get(), which would block for good on an unfinished report, since nothing runs
  // the io_context any more.
  ASSERT_EQ(a.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(a.get().Status, "ready");
  EXPECT_EQ(b.get().Status, "ready");
  EXPECT_EQ(overlap->maxInFlight, 2);
}

TEST(ProbeTest, Address) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", "9090", "127.0.0.1:9090"},
      {"robot.local", "80", "robot.local:80"},
      {"::1", "1", "[::1]:1"},
      {"[::1]", "1", "[[::1]]:1"},  // already bracketed: unreachable, as documented
      {"host:9090", "1", "[host:9090]:1"},
      {"  ", "1", "  :1"},
  };
  // This only joins text, so hosts that could never be reached can be checked here without a
  // connection.
  for (const Case& c : cases) EXPECT_EQ(probeAddress(c.host, c.port), c.want) << c.host;
}

}  // namespace
}  // namespace velmora::health
