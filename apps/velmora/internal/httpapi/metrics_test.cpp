/*
 * Checks how request counters, health reports and snapshot files become Prometheus text. The first
 * tests call the label, counter and rendering functions directly on hand-made values; the later
 * ones send requests through a server, mostly over a snapshot file in a temporary folder with a
 * fixed clock, so that ages come out exact. The helpers split the text and compare whole lines.
 * The last tests hand a worker to both provider and server and run several requests at once on one
 * io_context, to see that large answers are complete and share memory.
 */
#include "httpapi/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <string>
#include <vector>

#include "health/file_provider.hpp"
#include "httpapi/server.hpp"
#include "testsupport/temp_dir.hpp"
#include "worker/worker.hpp"

namespace velmora::httpapi {
namespace metrics_test {
namespace {

namespace asio = boost::asio;
using httpcore::Request;
using httpcore::Response;
using namespace std::chrono_literals;

template <class T>
T runTask(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // Returns as soon as the context runs out of work, so the ten seconds are a ceiling and not a
  // wait.
  io.run_for(10s);
  EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "the task did not finish";
  return future.get();
}

// A closing line feed adds no empty entry, because pos then equals the size, but an empty line in
// the middle is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    // Without a further line feed end is npos, the count becomes huge, and substr cuts it to what
    // is left of the text.
    out.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

// Compares whole lines, so a search for "velmora_ready 1" is not met by "velmora_ready 10" or by a
// line that merely contains it.
bool hasLine(const std::string& text, const std::string& line) {
  const auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// samples lists the sample lines of a family, comments left out.
std::vector<std::string> samples(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& l : lines(text)) {
    // The brace or space after the name keeps out families whose names only begin the same way;
    // HELP and TYPE lines start with "#" and never match.
    if (l.starts_with(name + "{") || l.starts_with(name + " ")) out.push_back(l);
  }
  return out;
}

contract::RobotIdentity robot() {
  contract::RobotIdentity id;
  id.SchemaVersion = 1;
  id.ProtocolVersion = "1.2.0";
  id.RobotID = "rb-01";
  id.Model = "m1";
  id.IsSimulator = true;
  return id;
}

// The uptime of 42 is what the state set test looks for in velmora_uptime_seconds. The status is
// passed separately and not worked out from the components, so a test can make the two disagree.
contract::RobotHealth healthOf(std::map<std::string, std::string> components,
                               std::string status = "degraded") {
  contract::RobotHealth h;
  h.SchemaVersion = 1;
  h.Status = std::move(status);
  h.Components = std::move(components);
  h.UptimeSeconds = 42;
  h.ObservedAt = walltime::Time::fromCivil(2024, 5, 1, 12, 0, 0, 0);
  return h;
}

// Fills in only the report, so the text is made without a server, a file or request counts. The
// version label is the literal passed here, which keeps expected lines independent of the build.
std::string render(contract::RobotHealth report, const contract::RobotIdentity& id = robot()) {
  Scrape s;
  s.observation.report = std::move(report);
  return exposition(s, id, "9.9.9");
}

// The match is byte for byte, with no decoding, case folding or slash merging. The case of nine
// bytes is "/healthz" plus a NUL, which must not be cut short at the NUL. A path that is literally
// "other" shares the label of the unknown ones.
TEST(RouteLabelTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/identity", "/api/v1/identity"},
      {"/api/v1/health", "/api/v1/health"},
      {"/healthz", "/healthz"},
      {"/metrics", "/metrics"},
      {"", "other"},
      {"/", "other"},
      {"/metrics/", "other"},
      {"/METRICS", "other"},
      {"/api/v1//identity", "other"},
      {"/healthz?x=1", "other"},
      {std::string("/healthz\0", 9), "other"},
      {"other", "other"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(routeLabel(path), want) << path;
}

// Covers both stores of the counters: 418 is not in the fixed code table, so it goes through the
// locked map, while the other codes use the atomics. The unknown paths /a and /b fall together
// into "other" with a count of 2 for 418.
TEST(RequestCountersTest, CountsByRouteAndCode) {
  RequestCounters counters;
  EXPECT_TRUE(counters.counts().empty());
  const std::pair<std::string, int> requests[] = {
      {"/healthz", 200}, {"/healthz", 200}, {"/healthz", 503}, {"/nope", 404}, {"/x/y", 404},
      {"/metrics", 405}, {"/metrics", 418}, {"/a", 418},       {"/b", 418},    {"/healthz", 200},
  };
  for (const auto& [path, status] : requests) counters.count(path, status);
  // The order is that of the route table, then the code, with both stores merged: /metrics lists
  // 405 from the atomics before 418 from the map.
  const std::vector<RequestCount> want = {
      {"/healthz", 200, 3}, {"/healthz", 503, 1}, {"/metrics", 405, 1},
      {"/metrics", 418, 1}, {"other", 404, 2},    {"other", 418, 2},
  };
  EXPECT_EQ(counters.counts(), want);
}

// Component names come from a file outside the agent; whatever they hold, each stays one label
// value of one line.
TEST(ExpositionTest, HostileComponentNamesAreEscaped) {
  // Only backslash, quote and line feed are escaped, so tab, carriage return and NUL pass
  // unchanged. In the last but one case 0xff can start no sequence and 0xc3 lacks its second byte,
  // so each becomes its own U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"back\\slash", "back\\\\slash"},
      {"quo\"te", "quo\\\"te"},
      {"line\nfeed", "line\\nfeed"},
      {"\\n", "\\\\n"},
      {"\"}\n evil 1", "\\\"}\\n evil 1"},
      {"tab\tcr\r", "tab\tcr\r"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"brace} =,", "brace} =,"},
      {"r\xc3\xa9sum\xc3\xa9", "r\xc3\xa9sum\xc3\xa9"},
      {"bad\xff\xc3", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& [name, escaped] : cases) {
    const std::string text = render(healthOf({{name, "offline"}}));
    SCOPED_TRACE(name);
    EXPECT_TRUE(
        hasLine(text, "velmora_component_state{component=\"" + escaped + "\",state=\"offline\"} 1"))
        << text;
    // An unescaped line feed would split the sample: the name holding " evil 1" would then leave a
    // line that starts with a space, which has none of these prefixes.
    for (const std::string& l : lines(text)) {
      EXPECT_TRUE(l.starts_with("#") || l.starts_with("velmora_") || l.starts_with("process_"))
          << "a name broke out of its line: " << l;
    }
  }
}

TEST(ExpositionTest, IdentityLabelsAreEscaped) {
  contract::RobotIdentity id = robot();
  id.RobotID = "rb\"01\\\n";
  id.Model = "m\xfe";
  // An identity that does not say whether it is a simulator is shown as simulator="false"; the
  // label is not dropped.
  id.IsSimulator = std::nullopt;
  const std::string text = render(healthOf({}), id);
  EXPECT_EQ(
      samples(text, "velmora_info"),
      std::vector<std::string>{"velmora_info{robot_id=\"rb\\\"01\\\\\\n\",model=\"m\xef\xbf\xbd\","
                               "protocol_version=\"1.2.0\",simulator=\"false\",version="
                               "\"9.9.9\"} 1"});
}

TEST(ExpositionTest, EveryComponentIsAStateSet) {
  // States are compared with their case, so "Ready" equals none of the three known states and the
  // component "odd" gets three zeros. The components come out in the map's key order, which puts
  // "arm" first although it is given third.
  const std::string text = render(healthOf(
      {{"controller", "ready"}, {"rosbridge", "offline"}, {"arm", "unknown"}, {"odd", "Ready"}},
      "ready"));
  const std::vector<std::string> want = {
      R"(velmora_component_state{component="arm",state="ready"} 0)",
      R"(velmora_component_state{component="arm",state="offline"} 0)",
      R"(velmora_component_state{component="arm",state="unknown"} 1)",
      R"(velmora_component_state{component="controller",state="ready"} 1)",
      R"(velmora_component_state{component="controller",state="offline"} 0)",
      R"(velmora_component_state{component="controller",state="unknown"} 0)",
      R"(velmora_component_state{component="odd",state="ready"} 0)",
      R"(velmora_component_state{component="odd",state="offline"} 0)",
      R"(velmora_component_state{component="odd",state="unknown"} 0)",
      R"(velmora_component_state{component="rosbridge",state="ready"} 0)",
      R"(velmora_component_state{component="rosbridge",state="offline"} 1)",
      R"(velmora_component_state{component="rosbridge",state="unknown"} 0)",
  };
  EXPECT_EQ(samples(text, "velmora_component_state"), want);
  EXPECT_TRUE(hasLine(text, "velmora_ready 1")) << text;
  EXPECT_TRUE(hasLine(text, "velmora_uptime_seconds 42")) << text;
  EXPECT_TRUE(hasLine(text, "# TYPE velmora_component_state gauge")) << text;
  EXPECT_TRUE(hasLine(text, "# TYPE velmora_http_requests_total counter")) << text;
  // The text format wants a line feed after the last line as well.
  EXPECT_TRUE(text.ends_with("\n"));

  // The gauge follows the report's overall status alone: a ready controller in a degraded report
  // still gives 0.
  EXPECT_TRUE(hasLine(render(healthOf({{"controller", "ready"}}, "degraded")), "velmora_ready 0"));
}

// SnapshotFixture is a file provider over a snapshot in a temporary folder, with a fixed clock and
// a rosbridge check that always passes.
struct SnapshotFixture {
  // Must stay declared before provider, whose initializer asks it for the snapshot's path.
  testsupport::TempDir dir;
  walltime::Time now = walltime::Time::fromCivil(2024, 5, 1, 12, 0, 0, 0);
  std::shared_ptr<health::FileProvider> provider =
      health::NewFileProvider(dir.file("snapshot.json"), "", 9);

  SnapshotFixture() {
    // The clock captures this, so a fixture must not be copied or moved once built, and must
    // outlive each use of its provider.
    provider->Now = [this] { return walltime::Reading{now, 0s}; };
    provider->Probe = [](std::shared_ptr<cancel::Context>, std::string,
                         std::string) -> asio::awaitable<errors::MaybeError> {
      co_return std::nullopt;
    };
  }

  std::string scrape(std::shared_ptr<Server> server) {
    // The target is not parsed here, so all three path fields are set by hand. Going through
    // ServeHTTP means that this request is counted like any other.
    Request request;
    request.method = "GET";
    request.target = request.rawPath = request.path = "/metrics";
    const Response got = runTask(server->ServeHTTP(request));
    EXPECT_EQ(got.status, 200);
    return got.body.text();
  }
};

TEST(MetricsRouteTest, SnapshotAgeAndReadability) {
  SnapshotFixture f;
  auto server = NewServer(robot(), f.provider, {});
  // No snapshot has been written yet. The age has no value and its family is left out, but the
  // rosbridge check still runs and reports its duration.
  std::string text = f.scrape(server);
  EXPECT_TRUE(hasLine(text, "velmora_snapshot_readable 0")) << text;
  EXPECT_TRUE(samples(text, "velmora_snapshot_age_seconds").empty()) << text;
  EXPECT_EQ(samples(text, "velmora_rosbridge_probe_duration_seconds").size(), 1u) << text;

  // A stale file is readable: its age shows why every component is unknown.
  const std::pair<walltime::Duration, std::string> ages[] = {
      {1500ms, "1.5"}, {-2s, "-2"}, {3600s, "3600"}};
  // The file's time is the clock minus the age, so -2s puts it two seconds in the future and the
  // gauge goes negative; it is not clamped to zero. One provider serves all three rewrites, so an
  // answer made from an earlier read would show the wrong age.
  for (const auto& [age, shown] : ages) {
    f.dir.write("snapshot.json", R"({"schemaVersion":1,"components":{"controller":"ready"},)"
                                 R"("observedAt":")" +
                                     walltime::formatRFC3339(f.now.add(-age)) + "\"}");
    text = f.scrape(server);
    EXPECT_TRUE(hasLine(text, "velmora_snapshot_readable 1")) << text;
    EXPECT_TRUE(hasLine(text, "velmora_snapshot_age_seconds " + shown)) << text;
  }
}

TEST(MetricsRouteTest, AnswersAndCounts) {
  SnapshotFixture f;
  auto server = NewServer(robot(), f.provider, {});
  struct Case {
    std::string method, target;
    int status;
  };
  // The doubled slash is answered with a redirect and counted under "other", because the label is
  // looked up by exact path. HEAD counts like GET.
  const Case cases[] = {
      {"GET", "/healthz", 200},        {"GET", "/healthz", 200},       {"HEAD", "/metrics", 200},
      {"POST", "/metrics", 405},       {"GET", "/metrics/", 404},      {"GET", "/no/such", 404},
      {"GET", "//api/v1/health", 307}, {"GET", "/api/v1/health", 200},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    httpcore::TargetParts parts;
    // parseTarget returns an optional error, so no value means that the target was split.
    ASSERT_FALSE(httpcore::parseTarget(c.target, parts).has_value());
    request.rawPath = parts.rawPath;
    request.path = parts.path;
    const Response got = runTask(server->ServeHTTP(request));
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    // Expected on every answer in the table, the redirect and the errors included.
    EXPECT_EQ(got.headers.get("Cache-Control"), "no-store") << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(got.headers.get("Allow"), "GET");
    }
    if (c.status == 200 && c.target == "/metrics") {
      EXPECT_EQ(got.headers.get("Content-Type"), kMetricsContentType);
    }
  }
  const std::vector<std::string> want = {
      R"(velmora_http_requests_total{route="/api/v1/health",code="200"} 1)",
      R"(velmora_http_requests_total{route="/healthz",code="200"} 2)",
      R"(velmora_http_requests_total{route="/metrics",code="200"} 1)",
      R"(velmora_http_requests_total{route="/metrics",code="405"} 1)",
      R"(velmora_http_requests_total{route="other",code="307"} 1)",
      R"(velmora_http_requests_total{route="other",code="404"} 2)",
  };
  // The scrape that reads the counters is not yet in them: /metrics shows a single 200, which
  // comes from the HEAD request above.
  EXPECT_EQ(samples(f.scrape(server), "velmora_http_requests_total"), want);
}

TEST(MetricsRouteTest, ProcessMetrics) {
  SnapshotFixture f;
  const std::string text = f.scrape(NewServer(robot(), nullptr, {}));
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    // A reading that could not be taken leaves its family out, so exactly one sample also shows
    // that the value was obtained.
    EXPECT_EQ(samples(text, name).size(), 1u) << name << "\n" << text;
  }
  // Without a provider the report is the degraded one and nothing was read or checked.
  EXPECT_TRUE(hasLine(text, "velmora_snapshot_readable 0")) << text;
  EXPECT_TRUE(samples(text, "velmora_rosbridge_probe_duration_seconds").empty()) << text;
  EXPECT_TRUE(hasLine(text, R"(velmora_component_state{component="rosbridge",state="unknown"} 1)"));
}

// ReportOnly is a provider that gives reports without their sources.
class ReportOnly : public health::Provider {
 public:
  // Only Snapshot is overridden, so a scrape goes through the base class's ObserveShared. The test
  // below expects that to pass the report on with no snapshot time and no probe duration.
  asio::awaitable<contract::RobotHealth> Snapshot(std::shared_ptr<cancel::Context>) override {
    co_return healthOf({{"controller", "ready"}, {"rosbridge", "ready"}}, "ready");
  }
};

TEST(MetricsRouteTest, ProviderWithoutSources) {
  SnapshotFixture f;
  const std::string text = f.scrape(NewServer(robot(), std::make_shared<ReportOnly>(), {}));
  EXPECT_TRUE(hasLine(text, "velmora_ready 1")) << text;
  EXPECT_TRUE(hasLine(text, R"(velmora_component_state{component="controller",state="ready"} 1)"));
  EXPECT_TRUE(hasLine(text, "velmora_snapshot_readable 0")) << text;
  EXPECT_TRUE(samples(text, "velmora_rosbridge_probe_duration_seconds").empty()) << text;
}

// A scrape of a report with many components is built off the serving thread; it is complete.
TEST(MetricsRouteTest, LargeReportAnswersInFull) {
  SnapshotFixture f;
  std::string components = R"({"controller":"ready")";
  for (int i = 0; i < 3000; ++i) components += ",\"c" + std::to_string(i) + "\":\"offline\"";
  f.dir.write("snapshot.json", R"({"schemaVersion":1,"components":)" + components +
                                   R"(},"observedAt":")" + walltime::formatRFC3339(f.now) + "\"}");
  const std::string text = f.scrape(NewServer(robot(), f.provider, {}));
  // The 3002 components are "controller", c0 to c2999, and "rosbridge", which the file does not
  // name and the scrape adds itself. Each has three state lines, 9006 in all.
  EXPECT_EQ(samples(text, "velmora_component_state").size(), 3u * 3002);
  EXPECT_TRUE(hasLine(text, R"(velmora_component_state{component="c2999",state="offline"} 1)"));
}

// LargeSnapshot is a file provider that reads large snapshots on a worker of its own, and the
// server over it.
struct LargeSnapshot : SnapshotFixture {
  worker::Worker worker;
  std::shared_ptr<Server> server;

  // Writes a fresh snapshot of "controller" and count "offline" components named by name(i).
  template <class Name>
  LargeSnapshot(int count, Name name) {
    // Takes the place of the provider built by the base fixture, whose hooks go with it, so the
    // clock has to be set again.
    provider = health::NewFileProvider(dir.file("snapshot.json"), "", 9, &worker);
    provider->Now = [this] { return walltime::Reading{now, 0s}; };
    provider->Probe = nullptr;
    std::string components = R"({"controller":"ready")";
    // Names go into the JSON as they are, so name(i) must give nothing that JSON would need
    // escaped. They must also differ from each other, or the component counts checked by the tests
    // would not hold.
    for (int i = 0; i < count; ++i) components += ",\"" + name(i) + "\":\"offline\"";
    dir.write("snapshot.json", R"({"schemaVersion":1,"components":)" + components +
                                   R"(},"observedAt":")" + walltime::formatRFC3339(now) + "\"}");
    // The server needs the worker as well as the provider: the provider uses it for reading, the
    // server for making the component lines of large scrapes.
    server = NewServer(robot(), provider, {}, &worker);
  }

  // serveAtOnce asks for path n times at once and gives the answers.
  std::vector<Response> serveAtOnce(const std::string& path, int n) {
    asio::io_context io;
    // Gets its full size before the first request starts, so that no element moves while a
    // coroutine may still refer to it.
    std::vector<Request> requests(static_cast<std::size_t>(n));
    std::vector<std::future<Response>> answers;
    for (Request& request : requests) {
      request.method = "GET";
      request.target = request.rawPath = request.path = path;
      // Only queues the coroutine. None runs before run_for below, so all n requests are pending
      // together and take turns on this one thread wherever they wait.
      answers.push_back(asio::co_spawn(io, server->ServeHTTP(request), asio::use_future));
    }
    io.run_for(60s);
    std::vector<Response> out;
    for (auto& answer : answers) {
      EXPECT_EQ(answer.wait_for(0s), std::future_status::ready) << "a request did not finish";
      // An answer that is not ready is left out, since get would block on it; callers notice
      // because they check the number of answers.
      if (answer.wait_for(0s) == std::future_status::ready) out.push_back(answer.get());
    }
    return out;
  }
};

// Concurrent scrapes of a snapshot above every size limit, with a worker to build them on: each
// answer is whole (under the sanitizers, no scrape touches memory another has freed).
TEST(MetricsRouteTest, ConcurrentLargeScrapesOnTheWorker) {
  // The state lines are estimated at 192 bytes a component plus three times the snapshot's byte
  // count. For 2000 components the first part alone is 384000, above the 262144 up to which lines
  // are made in place, so the worker makes them.
  const std::string pad(200, 'x');
  LargeSnapshot f(2000, [&pad](int i) { return "c" + std::to_string(i) + pad; });
  const std::vector<Response> answers = f.serveAtOnce("/metrics", 8);
  ASSERT_EQ(answers.size(), 8u);
  for (const Response& got : answers) {
    ASSERT_EQ(got.status, 200);
    const std::string text = got.body.text();
    // 2002 is the 2000 generated names plus "controller" and the "rosbridge" that the scrape adds.
    EXPECT_EQ(samples(text, "velmora_component_state").size(), 3u * 2002);
    EXPECT_TRUE(hasLine(
        text, R"(velmora_component_state{component="c1999)" + pad + R"(",state="offline"} 1)"));
  }
}

// Answers made from a large snapshot share its large part, whichever route, however many: one
// copy in memory for every client that has not read its answer yet, even across reads of the
// unchanged file.
TEST(MetricsRouteTest, AnswersShareTheLargePartOfASnapshot) {
  // Few components with long names: large in bytes, not in number.
  LargeSnapshot f(100, [](int i) { return std::to_string(i) + std::string(4000, 'n'); });
  // Here the byte count decides: 100 names of 4000 bytes are 400000 bytes, while the fixed share
  // of 192 a component would come to only about 19000.
  for (const std::string path : {"/metrics", "/api/v1/health"}) {
    SCOPED_TRACE(path);
    std::vector<Response> held = f.serveAtOnce(path, 4);
    // The first four answers are still held when the second batch is asked for, and their pieces
    // keep the read alive, which is what lets later answers find and share it.
    for (Response& again : f.serveAtOnce(path, 4)) held.push_back(std::move(again));
    ASSERT_EQ(held.size(), 8u);
    for (const Response& got : held) {
      ASSERT_EQ(got.status, 200);
      // Guards the calls to piece(1) below. For /metrics, piece 0 is the head and piece 1 the
      // lines of names sorting before "rosbridge"; digits and "controller" both do, so every
      // component from the file is in piece 1.
      ASSERT_GT(got.body.pieces(), 1u);
      // The large piece is the same memory in every answer, and the answers are whole.
      EXPECT_EQ(got.body.piece(1).data(), held.front().body.piece(1).data());
      // The bound is each long name once, which has to suit both routes; the /metrics piece
      // repeats every name in three lines and is about three times as large.
      EXPECT_GT(got.body.piece(1).size(), 100u * 4000);
      // Looks for the last generated name, index 99, at its full length, so an answer cut short
      // would fail.
      EXPECT_TRUE(got.body.text().find("99" + std::string(4000, 'n')) != std::string::npos);
    }
  }
}

}  // namespace
}  // namespace metrics_test
}  // namespace velmora::httpapi
