// Cleans and routes arbitrary request targets: cleaning is idempotent, and a redirect names a
// path on this host that is itself answered without another redirect.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "httpcore/message.hpp"
#include "router/clean_path.hpp"
#include "router/router.hpp"

namespace {

namespace asio = boost::asio;

// Aborts so that the fuzzer counts the input as a crash. Neither view need end in a NUL, so its
// length goes in as the precision, which printf takes as an int; a NUL inside the text still cuts
// the printout short.
[[noreturn]] void fail(const char* what, std::string_view target, std::string_view detail) {
  std::fprintf(stderr, "%s\ntarget: %.*s\ndetail: %.*s\n", what, static_cast<int>(target.size()),
               target.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

httpcore::Handler answer(std::string name) {
  // The coroutine reads name from the lambda object, not from its own frame, so the handler must
  // outlive the awaitable it returned.
  return [name](httpcore::Request&) -> asio::awaitable<httpcore::Response> {
    httpcore::Response resp;
    resp.body = name;
    co_return resp;
  };
}

// The agent's own routes, a catch-all and subtrees of both kinds.
router::Router makeRouter() {
  router::Router r;
  for (const char* pattern : {"GET /api/v1/identity", "GET /api/v1/health", "GET /healthz", "/",
                              "POST /upload/", "/static/", "GET /static/a", "DELETE /x/y"}) {
    // A pattern that the router refuses ends the run while the table is built, before any target
    // is tried.
    if (auto err = r.handle(pattern, answer(pattern))) fail("bad pattern", pattern, err->text());
  }
  return r;
}

httpcore::Response route(const router::Router& r, std::string method, std::string_view target) {
  static asio::io_context io;
  httpcore::Request request;
  request.method = std::move(method);
  request.target = std::string(target);
  if (target != "*") {
    httpcore::TargetParts parts;
    // Both calls pass a target that has already parsed, so an error here means that the same text
    // parsed differently the second time.
    if (auto err = httpcore::parseTarget(target, parts)) {
      fail("target does not parse", target, err->text());
    }
    request.rawPath = std::move(parts.rawPath);
    request.path = std::move(parts.path);
    request.rawQuery = std::move(parts.rawQuery);
  }
  httpcore::Response answer;
  const httpcore::Handler* handler = r.find(request, answer);
  if (handler == nullptr) return answer;
  std::optional<httpcore::Response> out;
  asio::co_spawn(io, (*handler)(request), [&](std::exception_ptr e, httpcore::Response resp) {
    if (e) fail("router threw", target, "");
    out = std::move(resp);
  });
  // The context is shared by all calls and stays stopped once run() is out of work. Without
  // restart() the next run() would return at once and leave out empty.
  io.restart();
  io.run();
  if (!out) fail("router did not answer", target, "");
  return std::move(*out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const router::Router r = makeRouter();
  static const char* const methods[] = {"GET", "HEAD", "POST", "DELETE", "OPTIONS", "get"};
  if (size == 0) return 0;
  // The first byte picks the method and the rest is the target: 8 % 6 = 2 gives POST. A single
  // byte gives an empty target.
  const std::string method = methods[data[0] % std::size(methods)];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (!target.empty() && target.front() == '/') {
    const std::string_view rawPath = target.substr(0, target.find('?'));
    const std::string clean = router::cleanPath(rawPath);
    if (clean.empty() || clean.front() != '/') fail("clean path not absolute", target, clean);
    if (const std::string twice = router::cleanPath(clean); twice != clean) {
      fail("cleaning is not idempotent", clean, twice);
    }
  }
  // Only what the server hands to its handler goes further: "*" or a target that parses.
  httpcore::TargetParts parts;
  if (target != "*" && httpcore::parseTarget(target, parts)) return 0;

  const httpcore::Response first = route(r, method, target);
  if (first.status != 307) return 0;
  const std::string_view location = first.headers.get("Location").value_or("");
  if (location.empty() || location.front() != '/') fail("redirect off the path", target, location);
  // Browsers read //host/x as a host and a path, and take a backslash for a slash, so one leading
  // slash does not prove that the redirect stays here.
  if (location.starts_with("//") || location.starts_with("/\\")) {
    fail("redirect that browsers read as another host", target, location);
  }
  for (unsigned char c : location) {
    // Leaves 0x21 to 0x7e, so spaces, line breaks and non-ASCII bytes must be percent-encoded.
    if (c <= 0x20 || c >= 0x7f) fail("redirect with a raw byte", target, location);
  }
  if (httpcore::parseTarget(location, parts)) {
    fail("redirect target does not parse", target, location);
  }
  // A 307 has the client repeat its method, so only the target changes.
  const httpcore::Response second = route(r, method, location);
  if (second.status == 307) {
    fail("a redirect answers a redirect", target, second.headers.get("Location").value_or(""));
  }
  return 0;
}
