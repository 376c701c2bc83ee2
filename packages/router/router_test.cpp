/*
 * Sends built requests through a real Router and compares status, body and headers with expected
 * values. The routes come from one shared builder, and their handlers echo a route name and the
 * decoded path, so a response body shows both which pattern won and what path its handler saw. A
 * target is first parsed into a request, then passed to find; the chosen handler's coroutine is
 * run to its end, or the router's own answer is taken as it is. Further tests cover the escaping
 * of redirect locations, the error texts of rejected patterns and the independence of copied
 * routers.
 */
#include "router/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <string>

namespace router {
namespace {

namespace asio = boost::asio;
using httpcore::Request;
using httpcore::Response;

// named answers with the route's name and the decoded path it was given.
httpcore::Handler named(std::string name) {
  // The name is captured by value and lives in the closure, not in the coroutine's frame, so the
  // stored handler must outlive each awaitable it returns. Here the router holds it until serve
  // has finished the run.
  return [name](Request& r) -> asio::awaitable<Response> {
    Response resp;
    resp.body = name + " " + r.path;
    co_return resp;
  };
}

// The two /static/ patterns name no method and so take any, while the others test method matching.
// With catchAll false, a request such as PUT /healthz has no route left and gets the router's 404.
Router buildRouter(bool catchAll) {
  Router r;
  const char* patterns[][2] = {
      {"GET /api/v1/identity", "identity"},
      {"GET /healthz", "healthz"},
      {"POST /items", "items-post"},
      {"GET /doc", "doc-get"},
      {"HEAD /doc", "doc-head"},
      {"/static/", "static-tree"},
      {"/static/deep/", "deep-tree"},
      {"GET /static/file", "static-file"},
  };
  for (const auto& [pattern, name] : patterns) {
    // handle returns an optional error, so an empty result means the pattern was registered.
    EXPECT_FALSE(r.handle(pattern, named(name)).has_value()) << pattern;
  }
  if (catchAll) {
    // "/" is a subtree with no segments and no method, which gives it rank {0, 0}: any other route
    // that matches the request wins over it.
    EXPECT_FALSE(r.handle("/", named("root")).has_value());
  }
  return r;
}

// Returns what a client would get. The handler takes the request by reference, so the request has
// to live until the coroutine is done, which holds because the coroutine finishes before this
// returns.
Response serve(const Router& router, Request& request) {
  Response answer;
  const httpcore::Handler* handler = router.find(request, answer);
  if (handler == nullptr) return answer;
  asio::io_context io;
  auto future = asio::co_spawn(io, (*handler)(request), asio::use_future);
  // Nothing runs until the context does: without this call the future would never become ready and
  // get would block. run returns once the coroutine has finished, and get rethrows anything it
  // threw.
  io.run();
  return future.get();
}

Request makeRequest(std::string method, std::string target, unsigned minor = 1) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  // The minor version decides whether a 400 carries "Connection: close": 1.1 gets it, 1.0 does
  // not.
  r.versionMinor = minor;
  // "*" is not a path, so the path fields stay empty and find recognises the target itself.
  if (target != "*") {
    httpcore::TargetParts parts;
    // An ASSERT macro needs a function returning void, so a target that fails to parse is reported
    // here and the test goes on.
    EXPECT_FALSE(httpcore::parseTarget(target, parts).has_value()) << target;
    // The router matches and redirects on rawPath, while the handlers echo path. For
    // "/api%2Fv1/identity" the two differ, which is why that row expects the body "root
    // /api/v1/identity" although the identity route did not match.
    r.rawPath = parts.rawPath;
    r.path = parts.path;
    r.rawQuery = parts.rawQuery;
  }
  return r;
}

TEST(RouterTest, Routing) {
  struct Case {
    bool catchAll;
    std::string method, target;
    int status;
    std::string body;
    std::map<std::string, std::string> headers;  // exact set of headers
    // Last and with a default, so that rows may leave it out; only the HTTP/1.0 row sets it.
    unsigned minor = 1;
  };
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> text{{"Content-Type", "text/plain; charset=utf-8"}};
  auto redirectTo = [&](std::string location) {
    auto h = text;
    h["Location"] = std::move(location);
    return h;
  };
  // Two rows traced: HEAD /doc matches "GET /doc" with method rank 1 and "HEAD /doc" with rank 2
  // on the same exact path, so doc-head answers. "/a//?" has an empty query, so its location is
  // "/a/" without the question mark.
  const Case cases[] = {
      // Exact patterns; GET also serves HEAD; methods are case-sensitive.
      {true, "GET", "/api/v1/identity", 200, "identity /api/v1/identity", none},
      {true, "HEAD", "/api/v1/identity", 200, "identity /api/v1/identity", none},
      {true, "GET", "/healthz?x=1", 200, "healthz /healthz", none},
      {true, "get", "/healthz", 200, "root /healthz", none},
      {true, "POST", "/healthz", 200, "root /healthz", none},
      {true, "GET", "/healthz/", 200, "root /healthz/", none},
      {true, "GET", "/HEALTHZ", 200, "root /HEALTHZ", none},
      {true, "GET", "/", 200, "root /", none},
      {true, "GET", "/api/v1", 200, "root /api/v1", none},
      {true, "GET", "/x?%zz", 200, "root /x", none},
      // An exact method beats GET serving HEAD.
      {true, "HEAD", "/doc", 200, "doc-head /doc", none},
      {true, "GET", "/doc", 200, "doc-get /doc", none},
      {true, "POST", "/items", 200, "items-post /items", none},
      {true, "PUT", "/items", 200, "root /items", none},
      // Segments are compared decoded; an encoded slash stays inside its segment.
      {true, "GET", "/api/v1/%69dentity", 200, "identity /api/v1/identity", none},
      {true, "GET", "/api%2Fv1/identity", 200, "root /api/v1/identity", none},
      {true, "GET", "/api/v1%2Fidentity", 200, "root /api/v1/identity", none},
      // Subtrees: the longest wins, an exact path beats them, a bare name is not its subtree.
      {true, "GET", "/static/file", 200, "static-file /static/file", none},
      {true, "HEAD", "/static/file", 200, "static-file /static/file", none},
      {true, "POST", "/static/file", 200, "static-tree /static/file", none},
      {true, "GET", "/static/", 200, "static-tree /static/", none},
      {true, "GET", "/static/deep", 200, "static-tree /static/deep", none},
      {true, "DELETE", "/static/deep/a/b", 200, "deep-tree /static/deep/a/b", none},
      {true, "GET", "/static", 200, "root /static", none},
      // A name that begins with a dot is no dot segment: clean as it stands.
      {true, "GET", "/.well-known/x", 200, "root /.well-known/x", none},
      {true, "GET", "/static/.a", 200, "static-tree /static/.a", none},
      // Paths not in clean form are redirected, the query kept, and no handler runs.
      {true, "GET", "//api/v1//identity", 307, "Temporary Redirect\n",
       redirectTo("/api/v1/identity")},
      {true, "GET", "/./healthz?x=1", 307, "Temporary Redirect\n", redirectTo("/healthz?x=1")},
      {true, "POST", "/a/b/../../healthz", 307, "Temporary Redirect\n", redirectTo("/healthz")},
      {true, "GET", "/%2E%2E/healthz", 307, "Temporary Redirect\n", redirectTo("/healthz")},
      {true, "GET", "/..", 307, "Temporary Redirect\n", redirectTo("/")},
      {true, "GET", "/a/%2e", 307, "Temporary Redirect\n", redirectTo("/a/")},
      {true, "GET", "/a//?", 307, "Temporary Redirect\n", redirectTo("/a/")},
      {true, "GET", "/%68ealth//x?a=%20", 307, "Temporary Redirect\n",
       redirectTo("/%68ealth/x?a=%20")},
      {true, "GET", "//a\x7f\x01", 307, "Temporary Redirect\n", redirectTo("/a%7F%01")},
      // The target "*".
      {true, "GET", "*", 400, "", {{"Connection", "close"}}},
      {true, "OPTIONS", "*", 400, "", {{"Connection", "close"}}},
      {true, "GET", "*", 400, "", none, 0},
      // Without a catch-all, what matches nothing gets a bare 404.
      {false, "GET", "/nothing", 404, "", none},
      {false, "PUT", "/healthz", 404, "", none},
      {false, "GET", "/static/zzz", 200, "static-tree /static/zzz", none},
  };
  const Router withRoot = buildRouter(true);
  const Router withoutRoot = buildRouter(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.catchAll ? "" : " (no catch-all)"));
    Request request = makeRequest(c.method, c.target, c.minor);
    Response got = serve(c.catchAll ? withRoot : withoutRoot, request);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    std::map<std::string, std::string> headers;
    // Collecting into a map makes the order of headers irrelevant, and comparing whole maps also
    // fails on a header that was not expected.
    for (const auto& [name, value] : got.headers) headers[name] = value;
    EXPECT_EQ(headers, c.headers);
  }
}

TEST(RouterTest, RedirectLocationStaysOnThisHost) {
  struct Case {
    std::string target, location;
  };
  // Each target holds an empty or dot segment, since a path already clean would go to a handler
  // and answer 200. "/./\evil.example" cleans to "/\evil.example", and the backslash, byte 0x5C,
  // then becomes "%5C". In the query a backslash is printable and stays, while a blank becomes
  // "%20".
  const Case cases[] = {
      {"/./\\evil.example", "/%5Cevil.example"},
      {"//x/../a%20b/./\"q", "/a%20b/%22q"},
      {"/.//evil.example", "/evil.example"},
      {"//\\evil.example/", "/%5Cevil.example/"},
      {"/../\\\\evil.example", "/%5C%5Cevil.example"},
      {"//a/<b>^`{|}[]#", "/a/%3Cb%3E%5E%60%7B%7C%7D%5B%5D%23"},
      {"//a b\t\x01\x7f\xc3\xa9", "/a%20b%09%01%7F%C3%A9"},
      // Escapes stay as sent, in either letter case.
      {"//%2f%2F%e9/%5C", "/%2f%2F%e9/%5C"},
      // Characters that a path may hold stay as they are.
      {"//a-._~!$&'()*+,;=:@/z", "/a-._~!$&'()*+,;=:@/z"},
      // The query is kept; only what cannot go into a header is escaped there.
      {"/./\\x?next=//evil.example/\\ y", "/%5Cx?next=//evil.example/\\%20y"},
  };
  const Router router = buildRouter(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request request = makeRequest("GET", c.target);
    Response got = serve(router, request);
    EXPECT_EQ(got.status, 307);
    EXPECT_EQ(got.headers.get("Location"), c.location);
  }
}

TEST(RouterTest, RejectsBadPatterns) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  // Each row shows the first check that fails. The pattern splits at its first blank: "GET  /x"
  // leaves the path " /x", which does not begin with a slash, and " /x" leaves an empty method.
  // "GET" has no blank and is taken as a path. The last two rows are well formed and clash with
  // routes from buildRouter.
  const Case cases[] = {
      {"", "router: invalid pattern \"\": path must begin with \"/\""},
      {"GET", "router: invalid pattern \"GET\": path must begin with \"/\""},
      {"GET x", "router: invalid pattern \"GET x\": path must begin with \"/\""},
      {"GET  /x", "router: invalid pattern \"GET  /x\": path must begin with \"/\""},
      {" /x", "router: invalid pattern \" /x\": bad method"},
      {"G(T /x", "router: invalid pattern \"G(T /x\": bad method"},
      {"GET /a b", "router: invalid pattern \"GET /a b\": white space in path"},
      {"/a//b", "router: invalid pattern \"/a//b\": path is not in clean form"},
      {"GET /a/./b", "router: invalid pattern \"GET /a/./b\": path is not in clean form"},
      {"/a/..", "router: invalid pattern \"/a/..\": path is not in clean form"},
      {"GET /healthz", "router: pattern \"GET /healthz\" conflicts with \"GET /healthz\""},
      {"/static/", "router: pattern \"/static/\" conflicts with \"/static/\""},
  };
  for (const Case& c : cases) {
    Router r = buildRouter(false);
    auto err = r.handle(c.pattern, named("x"));
    // Stops the test here, because the next line dereferences the error.
    ASSERT_TRUE(err.has_value()) << c.pattern;
    EXPECT_EQ(err->text(), c.error);
  }
  Router r;
  // The handler is checked after the path, so only a valid pattern can reach this error.
  auto err = r.handle("GET /x", nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "router: invalid pattern \"GET /x\": no handler");
}

TEST(RouterTest, CopiesKeepTheirOwnRoutes) {
  Router a;
  ASSERT_FALSE(a.handle("/a", named("a")).has_value());
  // Copying the router copies its routes with their handlers, so a route added to b must leave a
  // unchanged: "/b" is still 404 there, while "/a" works in both.
  Router b = a;
  ASSERT_FALSE(b.handle("/b", named("b")).has_value());
  struct Case {
    const Router* router;
    std::string target;
    int status;
  };
  const Case cases[] = {{&a, "/a", 200}, {&a, "/b", 404}, {&b, "/a", 200}, {&b, "/b", 200}};
  for (const Case& c : cases) {
    Request request = makeRequest("GET", c.target);
    EXPECT_EQ(serve(*c.router, request).status, c.status) << c.target;
  }
}

}  // namespace
}  // namespace router
