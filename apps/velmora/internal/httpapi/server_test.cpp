/*
 * Exercises the API server in process, with no socket: a test builds a server with NewServer,
 * passes a hand-made request to ServeHTTP and compares status, headers and body with fixed text.
 * Because ServeHTTP is a coroutine, a helper runs it to the end on an event loop before the answer
 * is looked at. Stub providers supply the health report, so the answers do not depend on a real
 * robot. The sample identity and report go into the server while matching JSON strings say what
 * must come out, so a change to one side needs the same change on the other. Further tests cover
 * the config defaults, a server without a provider, the context handed to the provider, a large
 * report and bodies of undeclared length.
 */
#include "httpapi/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::httpapi {
namespace {

namespace asio = boost::asio;
using httpcore::Request;
using httpcore::Response;
using Headers = std::map<std::string, std::string>;

// Turns a coroutine into an ordinary blocking call. Each call has its own event loop, so nothing
// left over from one request can reach the next.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  // The loop has run out of work by now, so the result is ready. An exception that left the
  // coroutine is thrown again here and fails the test.
  return future.get();
}

// StubProvider returns a fixed report and remembers the context it was asked with.
class StubProvider : public health::Provider {
 public:
  explicit StubProvider(contract::RobotHealth report) : report_(std::move(report)) {}
  asio::awaitable<contract::RobotHealth> Snapshot(std::shared_ptr<cancel::Context> ctx) override {
    lastCtx = ctx;
    // Returning a member copies it, so the same stub gives an equal report to every request; the
    // table test sends many requests to one server.
    co_return report_;
  }
  // Null until the first Snapshot, then replaced by each call. Sharing ownership keeps the context
  // valid for comparison after the request has ended.
  std::shared_ptr<cancel::Context> lastCtx;

 private:
  contract::RobotHealth report_;
};

// ThrowingProvider fails the way no provider should, to show what a failing handler answers.
class ThrowingProvider : public health::Provider {
 public:
  asio::awaitable<contract::RobotHealth> Snapshot(std::shared_ptr<cancel::Context>) override {
    throw std::runtime_error("provider failed");
    // Never reached, but the co_return makes this function a coroutine. Without it the throw would
    // happen at the call itself instead of when the result is awaited.
    co_return contract::RobotHealth{};
  }
};

contract::RobotIdentity identity() {
  contract::RobotIdentity id;
  id.SchemaVersion = 1;
  id.ProtocolVersion = "1.2.0";
  id.RobotID = "rb-01";
  id.DisplayName = "Robot <One> & co";
  id.Model = "m1";
  id.Capabilities = std::vector<std::string>{"nav", "arm"};
  id.RosbridgePort = 9090;
  id.IsSimulator = false;
  return id;
}

// Raw strings keep the backslashes as literal characters of the expected body. The final newline
// stands in a normal string because writeJSON adds one after the encoded value.
const std::string identityJSON =
    R"({"schemaVersion":1,"protocolVersion":"1.2.0","robotId":"rb-01",)"
    R"("displayName":"Robot \u003cOne\u003e \u0026 co","model":"m1","capabilities":["nav","arm"],)"
    R"("rosbridgePort":9090,"isSimulator":false})"
    "\n";

// Only the parts that tests vary are parameters. Year 10000 gives a report that the encoder
// refuses, which is how the table reaches the 500 branch of writeJSON.
contract::RobotHealth report(std::string status, std::string controller, int year) {
  contract::RobotHealth h;
  h.SchemaVersion = 1;
  h.Status = std::move(status);
  // The map sorts its keys, so controller comes before rosbridge in the JSON although it is listed
  // second here.
  h.Components = std::map<std::string, std::string>{{"rosbridge", "ready"},
                                                    {"controller", std::move(controller)}};
  h.UptimeSeconds = 42;
  // The last argument is nanoseconds: 500000000 is half a second, which the expected text shows as
  // "00.5Z" without trailing zeros.
  h.ObservedAt = walltime::Time::fromCivil(year, 5, 1, 12, 0, 0, 500000000);
  return h;
}

const std::string readyJSON =
    R"({"schemaVersion":1,"status":"ready","components":{"controller":"ready","rosbridge":"ready"},)"
    R"("uptimeSeconds":42,"observedAt":"2024-05-01T12:00:00.5Z"})"
    "\n";
const std::string degradedJSON =
    R"({"schemaVersion":1,"status":"degraded","components":{"controller":"offline",)"
    R"("rosbridge":"ready"},"uptimeSeconds":42,"observedAt":"2024-05-01T12:00:00.5Z"})"
    "\n";

// StringBody serves a fixed request body in one piece.
class StringBody : public httpcore::BodyReader {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  asio::awaitable<errors::Result<std::size_t>> readSome(std::span<char> buffer) override {
    // Never more than what remains, so a read after the end yields 0, which readers take as the
    // end of the body. With a 4-byte buffer, "12345678" arrives as 4, 4 and then 0.
    std::size_t n = std::min(buffer.size(), body_.size() - pos_);
    std::copy_n(body_.data() + pos_, n, buffer.data());
    pos_ += n;
    co_return errors::Result<std::size_t>{n, std::nullopt};
  }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

// Fills in the request fields that are otherwise derived from the request line. An absent
// contentLength means an undeclared length, which differs from a declared length of 0.
Request makeRequest(std::string method, std::string target,
                    std::optional<std::uint64_t> contentLength = std::nullopt) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  r.contentLength = contentLength;
  // The target "*" is not a path, so it is not parsed and the path fields stay empty.
  if (target != "*") {
    httpcore::TargetParts parts;
    EXPECT_FALSE(httpcore::parseTarget(target, parts).has_value()) << target;
    r.rawPath = parts.rawPath;
    r.path = parts.path;
    r.rawQuery = parts.rawQuery;
  }
  return r;
}

// Copying into a map makes the comparison independent of header order. A map would also hide a
// repeated header by overwriting it, hence the check before each insertion.
Headers headersOf(const Response& resp) {
  Headers out;
  for (const auto& [name, value] : resp.headers) {
    EXPECT_FALSE(out.contains(name)) << "header " << name << " given twice";
    out[name] = value;
  }
  return out;
}

// Selects which of the prepared servers a table row talks to. A new value needs an entry in the
// servers map as well, since the lookup with at() throws for a missing key.
enum class Kind { Ready, Degraded, NotAlive, Year10000, Throws };

TEST(ServerTest, Answers) {
  const Headers json{{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}};
  const Headers text{{"Cache-Control", "no-store"}, {"Content-Type", "text/plain; charset=utf-8"}};
  // For answers with an empty body, which carry no Content-Type; the cache field is still there
  // because serve adds it to whatever the handler or router produced.
  const Headers bare{{"Cache-Control", "no-store"}};
  const Headers notAllowed{
      {"Cache-Control", "no-store"}, {"Content-Type", "application/json"}, {"Allow", "GET"}};
  auto redirect = [](std::string location) {
    return Headers{{"Cache-Control", "no-store"},
                   {"Content-Type", "text/plain; charset=utf-8"},
                   {"Location", std::move(location)}};
  };
  const std::string notFound = "{\"error\":\"not found\"}\n";
  const std::string methodNotAllowed = "{\"error\":\"method not allowed\"}\n";
  const std::string tooLarge = "{\"error\":\"request body too large\"}\n";
  const std::string redirectNote = "Temporary Redirect\n";

  struct Case {
    Kind kind;
    std::string method, target;
    std::optional<std::uint64_t> contentLength;
    int status;
    Headers headers;
    std::string body;
  };
  // The length rows rely on the default limit of 1 << 20, or 1048576 bytes. The comparison is
  // strictly greater, so 1048576 is served and 1048577 gets 413. As the check runs before the
  // router lookup, "//not/clean" with too large a length gets 413 rather than a redirect.
  const Case cases[] = {
      // The three routes; HEAD runs the handler in full, the HTTP server drops the body.
      {Kind::Ready, "GET", "/api/v1/identity", {}, 200, json, identityJSON},
      {Kind::Ready, "HEAD", "/api/v1/identity", {}, 200, json, identityJSON},
      {Kind::Ready, "GET", "/api/v1/health", {}, 200, json, readyJSON},
      {Kind::Ready, "HEAD", "/api/v1/health", {}, 200, json, readyJSON},
      {Kind::Ready, "GET", "/api/v1/health?verbose=1", {}, 200, json, readyJSON},
      {Kind::Ready, "GET", "/api/v1/%68ealth", {}, 200, json, readyJSON},
      {Kind::Degraded, "GET", "/api/v1/health", {}, 200, json, degradedJSON},
      {Kind::Ready, "GET", "/healthz", {}, 200, text, "ok\n"},
      {Kind::Ready, "HEAD", "/healthz", {}, 200, text, "ok\n"},
      // Once shutdown has begun only the liveness route changes.
      {Kind::NotAlive, "GET", "/healthz", {}, 503, bare, ""},
      {Kind::NotAlive, "HEAD", "/healthz", {}, 503, bare, ""},
      {Kind::NotAlive, "GET", "/api/v1/identity", {}, 200, json, identityJSON},
      {Kind::NotAlive, "GET", "/api/v1/health", {}, 200, json, readyJSON},
      // Other methods on the three paths.
      {Kind::Ready, "POST", "/healthz", {}, 405, notAllowed, methodNotAllowed},
      {Kind::Ready, "PUT", "/api/v1/identity", {}, 405, notAllowed, methodNotAllowed},
      {Kind::Ready, "OPTIONS", "/api/v1/health", {}, 405, notAllowed, methodNotAllowed},
      {Kind::Ready, "DELETE", "/api/v1/health", {}, 405, notAllowed, methodNotAllowed},
      {Kind::Ready, "get", "/healthz", {}, 405, notAllowed, methodNotAllowed},
      {Kind::NotAlive, "POST", "/healthz", {}, 405, notAllowed, methodNotAllowed},
      {Kind::Ready, "POST", "/api/v1/%68ealth", {}, 405, notAllowed, methodNotAllowed},
      // Every other clean path.
      {Kind::Ready, "GET", "/", {}, 404, json, notFound},
      {Kind::Ready, "GET", "/api/v1", {}, 404, json, notFound},
      {Kind::Ready, "POST", "/anything", {}, 404, json, notFound},
      {Kind::Ready, "GET", "/healthz/", {}, 404, json, notFound},
      {Kind::Ready, "GET", "/HEALTHZ", {}, 404, json, notFound},
      {Kind::Ready, "GET", "/api/v1/health/", {}, 404, json, notFound},
      // An encoded slash misses the health route, yet the catch-all sees the decoded path.
      {Kind::Ready, "GET", "/api/v1%2Fhealth", {}, 405, notAllowed, methodNotAllowed},
      {Kind::Ready, "GET", "/api%2Fv1/identitx", {}, 404, json, notFound},
      // Paths not in clean form.
      {Kind::Ready,
       "GET",
       "//api/v1//identity",
       {},
       307,
       redirect("/api/v1/identity"),
       redirectNote},
      {Kind::Ready, "GET", "/./healthz?x=1", {}, 307, redirect("/healthz?x=1"), redirectNote},
      {Kind::Ready,
       "DELETE",
       "/api/v1/../v1/health",
       {},
       307,
       redirect("/api/v1/health"),
       redirectNote},
      // Declared body length against the limit, before routing whatever the method and path.
      {Kind::Ready, "GET", "/api/v1/identity", 1048576, 200, json, identityJSON},
      {Kind::Ready, "GET", "/api/v1/identity", 1048577, 413, json, tooLarge},
      {Kind::Ready, "POST", "/api/v1/health", 1048577, 413, json, tooLarge},
      {Kind::Ready, "POST", "/nowhere", 1u << 30, 413, json, tooLarge},
      {Kind::Ready, "GET", "//not/clean", 1048577, 413, json, tooLarge},
      {Kind::Ready, "POST", "/healthz", 0, 405, notAllowed, methodNotAllowed},
      // A report that cannot be encoded is an internal error, not a success without a body.
      {Kind::Year10000,
       "GET",
       "/api/v1/health",
       {},
       500,
       json,
       "{\"error\":\"internal server error\"}\n"},
      {Kind::Year10000, "GET", "/healthz", {}, 200, text, "ok\n"},
      // A handler that throws gets an internal error answer, still marked as not for caching.
      {Kind::Throws,
       "GET",
       "/api/v1/health",
       {},
       500,
       json,
       "{\"error\":\"internal server error\"}\n"},
      // The target "*" (OPTIONS * never reaches the API server).
      {Kind::Ready,
       "GET",
       "*",
       {},
       400,
       {{"Cache-Control", "no-store"}, {"Connection", "close"}},
       ""},
  };

  // Built once and shared by all rows of a kind. The empty config makes each server take the
  // default limits. Ready and NotAlive start out identical and differ only through the call below.
  std::map<Kind, std::shared_ptr<Server>> servers{
      {Kind::Ready,
       NewServer(identity(), std::make_shared<StubProvider>(report("ready", "ready", 2024)), {})},
      {Kind::Degraded,
       NewServer(identity(), std::make_shared<StubProvider>(report("degraded", "offline", 2024)),
                 {})},
      {Kind::NotAlive,
       NewServer(identity(), std::make_shared<StubProvider>(report("ready", "ready", 2024)), {})},
      {Kind::Year10000,
       NewServer(identity(), std::make_shared<StubProvider>(report("ready", "ready", 10000)), {})},
      {Kind::Throws, NewServer(identity(), std::make_shared<ThrowingProvider>(), {})},
  };
  // NewServer leaves the server alive, so the flag has to be cleared afterwards and before the
  // rows run.
  servers[Kind::NotAlive]->SetAlive(false);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target +
                 (c.contentLength ? " length " + std::to_string(*c.contentLength) : ""));
    // ServeHTTP takes the request by reference and the coroutine uses it until it finishes, so it
    // must be a named object that outlives run.
    Request request = makeRequest(c.method, c.target, c.contentLength);
    Response got = run(servers.at(c.kind)->ServeHTTP(request));
    EXPECT_EQ(got.status, c.status);
    // Compares the complete set, so an unexpected extra header fails just as a missing one does.
    EXPECT_EQ(headersOf(got), c.headers);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(ServerTest, EffectiveConfigDefaults) {
  using std::chrono::nanoseconds;
  struct Case {
    Config in, want;
  };
  const Config defaults{nanoseconds(2000000000), nanoseconds(5000000000), nanoseconds(5000000000),
                        1048576};
  // Anything at or below zero is replaced, down to INT64_MIN, while the smallest positive value,
  // 1, is kept. The last row mixes both to show that fields are treated separately: 0 becomes 2 s,
  // 7 ns stays, -7 ns becomes 5 s and INT64_MAX stays.
  const Case cases[] = {
      {{}, defaults},
      {{nanoseconds(-1), nanoseconds(-5000000000), nanoseconds(INT64_MIN), -1}, defaults},
      {{nanoseconds(1), nanoseconds(1), nanoseconds(1), 1},
       {nanoseconds(1), nanoseconds(1), nanoseconds(1), 1}},
      {{nanoseconds(0), nanoseconds(7), nanoseconds(-7), INT64_MAX},
       {nanoseconds(2000000000), nanoseconds(7), nanoseconds(5000000000), INT64_MAX}},
  };
  for (const Case& c : cases) {
    // The server is destroyed at the end of this statement; the config is returned by value, so it
    // remains usable.
    Config got = NewServer(identity(), nullptr, c.in)->EffectiveConfig();
    EXPECT_EQ(got.ReadHeaderTimeout, c.want.ReadHeaderTimeout);
    EXPECT_EQ(got.ReadTimeout, c.want.ReadTimeout);
    EXPECT_EQ(got.WriteTimeout, c.want.WriteTimeout);
    EXPECT_EQ(got.MaxBodyBytes, c.want.MaxBodyBytes);
  }
}

TEST(ServerTest, WithoutProviderTheReportIsDegraded) {
  auto server = NewServer(identity(), nullptr, {});
  Request request = makeRequest("GET", "/api/v1/health");
  // The report is stamped with the current time, so no fixed text can match it. The two clock
  // readings around the request give the range it must fall in.
  const walltime::Time before = walltime::Time::now();
  Response got = run(server->ServeHTTP(request));
  const walltime::Time after = walltime::Time::now();

  EXPECT_EQ(got.status, 200);
  const std::string prefix =
      R"({"schemaVersion":1,"status":"degraded","components":{"controller":"unknown",)"
      R"("rosbridge":"unknown"},"uptimeSeconds":0,"observedAt":")";
  const std::string suffix = "\"}\n";
  const std::string body = got.body.text();
  // These checks must stop the test on failure: with a body shorter than prefix and suffix
  // together, the unsigned subtraction below would wrap around.
  ASSERT_TRUE(body.starts_with(prefix)) << body;
  ASSERT_TRUE(body.ends_with(suffix)) << body;
  const std::string stamp(body.substr(prefix.size(), body.size() - prefix.size() - suffix.size()));
  ASSERT_TRUE(stamp.ends_with("Z")) << stamp;
  auto observed = walltime::parseRFC3339(stamp);
  ASSERT_TRUE(observed.ok()) << stamp;
  // The lower bound also needs a stamp of full precision; one cut to whole seconds could lie
  // before the first reading.
  EXPECT_GE(observed.value, before);
  EXPECT_LE(observed.value, after);
}

TEST(ServerTest, HealthPassesTheRequestContextToTheProvider) {
  asio::io_context io;
  auto provider = std::make_shared<StubProvider>(report("ready", "ready", 2024));
  auto server = NewServer(identity(), provider, {});
  Request request = makeRequest("GET", "/api/v1/health");
  // The context needs the executor of the loop that runs the request, so this test spawns the
  // coroutine itself instead of using run, which hides its loop.
  request.ctx = std::make_shared<cancel::Context>(io.get_executor());
  auto future = asio::co_spawn(io, server->ServeHTTP(request), asio::use_future);
  io.run();
  EXPECT_EQ(future.get().status, 200);
  // Compares pointers: the provider must receive the very same context object, not a copy or one
  // derived from it.
  EXPECT_EQ(provider->lastCtx, request.ctx);
}

// A report with many components is encoded off the serving thread; the answer is the same.
TEST(ServerTest, LargeReportAnswersInFull) {
  contract::RobotHealth big = report("degraded", "ready", 2024);
  std::string components = R"("components":{)";
  for (int i = 0; i < 3000; ++i) {
    char name[16];
    // Zero padding makes text order equal to number order, c00000 to c02999, so the string built
    // here follows the sorted map. The name takes 6 characters and a terminator, well within the
    // buffer.
    std::snprintf(name, sizeof name, "c%05d", i);
    big.Components->emplace(name, "offline");
    components += "\"" + std::string(name) + R"(":"offline",)";
  }
  // "controller" sorts after the numbered names because a letter follows the digits, so these two
  // entries close the list and the comma left by the loop is correct.
  components += R"("controller":"ready","rosbridge":"ready"})";
  auto server = NewServer(identity(), std::make_shared<StubProvider>(big), {});
  Request request = makeRequest("GET", "/api/v1/health");
  Response got = run(server->ServeHTTP(request));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"schemaVersion":1,"status":"degraded",)" + components +
                          R"(,"uptimeSeconds":42,"observedAt":"2024-05-01T12:00:00.5Z"})"
                          "\n");
  EXPECT_EQ(headersOf(got).at("Content-Type"), "application/json");
}

TEST(ServerTest, UndeclaredBodiesPassAndAreCapped) {
  struct Case {
    std::string body;
    bool wantReadError;
  };
  const Case cases[] = {{"", false}, {"12345678", false}, {"123456789", true}};
  auto server = NewServer(identity(), nullptr, {.MaxBodyBytes = 8});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Request request = makeRequest("POST", "/api/v1/health");
    request.chunked = true;
    request.body = std::make_shared<StringBody>(c.body);
    // The answer is 405 and not 413 because limitBodySize refuses only a declared length, and this
    // request has none.
    EXPECT_EQ(run(server->ServeHTTP(request)).status, 405);

    // The request now carries the capped reader in place of its body.
    auto drain = [](std::shared_ptr<httpcore::BodyReader> body) -> asio::awaitable<std::string> {
      std::string out;
      char buffer[4];
      // Reads in pieces of up to 4 bytes until a read returns 0 or an error. The bound on the loop
      // keeps a reader that never ends from hanging the test.
      for (int i = 0; i < 100; ++i) {
        auto got = co_await body->readSome(buffer);
        // An error replaces the bytes gathered so far, so one string comparison can check either
        // outcome.
        if (!got.ok()) co_return "error: " + got.error->text();
        if (got.value == 0) break;
        out.append(buffer, got.value);
      }
      co_return out;
    };
    std::string read = run(drain(request.body));
    EXPECT_EQ(read, c.wantReadError ? "error: request body exceeds the limit" : c.body);
  }
}

}  // namespace
}  // namespace velmora::httpapi
