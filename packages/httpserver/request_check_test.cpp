/*
 * Checks the server's own decisions about a request as pure functions, without sockets or a
 * parser. Three tables cover them: header shapes with the refusal or split target they give,
 * parser errors with their refusals, and facts about an answered exchange with the ending planned.
 * Each loop uses EXPECT, so one failing row does not hide the rows after it.
 */
#include "httpserver/request_check.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

namespace httpserver {
namespace {

namespace http = boost::beast::http;

// A row holds either a refusal or the parts of an accepted target. The loop runs checkRequest on
// strings that are already filled, compares the refusal first, and looks at the parts only when
// there is none.
TEST(RequestCheckTest, RefusesOrSplitsTheTarget) {
  struct Case {
    RequestShape shape;
    std::optional<Refusal> refusal;
    httpcore::TargetParts target;  // when not refused
  };
  // A shape lists the minor version, the count of Host fields, the count of Transfer-Encoding
  // fields, whether that one is exactly "chunked", and the target. In the "/a%2Fb" row the raw
  // path keeps the escape while the path has it decoded.
  const std::vector<Case> cases = {
      {{1, 1, 0, false, "/a/b?x=1"}, std::nullopt, {"/a/b", "/a/b", "x=1"}},
      {{1, 1, 0, false, "/a%2Fb"}, std::nullopt, {"/a%2Fb", "/a/b", ""}},
      {{1, 1, 0, false, "*"}, std::nullopt, {"*", "*", ""}},
      // Absolute form: scheme and host dropped, any letter case.
      {{1, 1, 0, false, "http://h:80/p?q"}, std::nullopt, {"/p", "/p", "q"}},
      {{1, 1, 0, false, "HTTPS://h"}, std::nullopt, {"/", "/", ""}},
      {{1, 1, 0, false, "http://h?q"}, Refusal{400, "invalid request target"}, {}},
      {{1, 1, 0, false, "ftp://h/p"}, Refusal{400, "invalid request target"}, {}},
      {{1, 1, 0, false, "abc"}, Refusal{400, "invalid request target"}, {}},
      {{1, 1, 0, false, "/a%zz"}, Refusal{400, "invalid URL escape \"%zz\""}, {}},
      // Host: one required from HTTP/1.1 on, never more than one.
      {{1, 0, 0, false, "/"}, Refusal{400, "missing required Host header"}, {}},
      {{0, 0, 0, false, "/"}, std::nullopt, {"/", "/", ""}},
      {{1, 2, 0, false, "/"}, Refusal{400, "too many Host headers"}, {}},
      {{0, 2, 0, false, "/"}, Refusal{400, "too many Host headers"}, {}},
      // Transfer-Encoding: chunked alone.
      {{1, 1, 1, true, "/"}, std::nullopt, {"/", "/", ""}},
      {{1, 1, 1, false, "/"}, Refusal{501, "unsupported transfer encoding"}, {}},
      {{1, 1, 2, true, "/"}, Refusal{501, "unsupported transfer encoding"}, {}},
      // The Host check comes before the others.
      {{1, 0, 1, false, "abc"}, Refusal{400, "missing required Host header"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shape.target));
    // Strings left from an earlier target must not show through.
    httpcore::TargetParts got{"/earlier/path", "/earlier/path", "earlier=query"};
    const std::optional<Refusal> refusal = checkRequest(c.shape, got);
    // Refusal's defaulted comparison covers status and detail, so the wording of the message is
    // checked too.
    EXPECT_EQ(refusal, c.refusal);
    // After a refusal the contents of got are left unchecked, so callers should not rely on them.
    if (c.refusal) continue;
    EXPECT_EQ(got.rawPath, c.target.rawPath);
    EXPECT_EQ(got.path, c.target.path);
    EXPECT_EQ(got.rawQuery, c.target.rawQuery);
  }
}

// Several parser errors share one refusal: the three header line faults give the same text.
// bad_chunk has no branch of its own in headerRefusal and so stands for the errors that reach its
// last return.
TEST(RequestCheckTest, HeaderFaultsBecomeRefusals) {
  const std::vector<std::pair<http::error, Refusal>> cases = {
      {http::error::header_limit, {431, ""}},
      {http::error::bad_method, {400, "malformed HTTP method"}},
      {http::error::bad_target, {400, "malformed request target"}},
      {http::error::bad_version, {400, "malformed HTTP version"}},
      {http::error::bad_field, {400, "malformed header line"}},
      {http::error::bad_value, {400, "malformed header line"}},
      {http::error::bad_line_ending, {400, "malformed header line"}},
      {http::error::bad_content_length, {400, "bad Content-Length"}},
      {http::error::multiple_content_length, {400, "conflicting Content-Length headers"}},
      {http::error::bad_transfer_encoding, {400, "bad Transfer-Encoding"}},
      {http::error::bad_chunk, {400, "malformed HTTP request"}},
  };
  for (const auto& [fault, want] : cases) {
    // The enum value converts to an error_code in the call, and its message names the failing row.
    EXPECT_EQ(headerRefusal(fault), want) << boost::system::error_code(fault).message();
  }
}

// Each row asks planEnding about one situation. Without a body left the answer is keep or close;
// with one left it is draining or lingering, and the row shows which fact tips it.
TEST(PlanEndingTest, FollowsTheRequestTheAnswerAndTheBodyLeft) {
  ExchangeFacts kept;
  kept.keepAlive = true;
  auto with = [&](auto change) {
    // kept is captured by reference but copied here, so it stays the untouched baseline.
    ExchangeFacts f = kept;
    change(f);
    return f;
  };
  // bodyLeft with a declared length: what has not been parsed yet, some of it buffered.
  auto declared = [&](std::uint64_t left, std::size_t buffered) {
    // declared(100, 0) means that all 100 bytes are still to come, which fits the drain limit.
    return with([&](ExchangeFacts& f) {
      f.bodyLeft = true;
      f.declaredLeft = left;
      f.buffered = buffered;
    });
  };
  struct Case {
    const char* name;
    ExchangeFacts facts;
    Ending want;
  };
  const std::vector<Case> cases = {
      {"kept", kept, Ending::keep},
      {"not kept by the request", {}, Ending::close},
      {"answer says close", with([](auto& f) { f.answerCloses = true; }), Ending::close},
      {"shutting down", with([](auto& f) { f.shuttingDown = true; }), Ending::close},
      {"client gone", with([](auto& f) { f.clientGone = true; }), Ending::close},
      {"body too large, none left", with([](auto& f) { f.bodyTooLarge = true; }), Ending::close},
      {"small body left", declared(100, 0), Ending::drainThenKeep},
      {"chunked body left", with([](auto& f) { f.bodyLeft = true; }), Ending::drainThenKeep},
      {"declared body left at the limit", declared(kDrainLimit + 10, 10), Ending::drainThenKeep},
      {"declared body left past the limit", declared(kDrainLimit + 11, 10),
       Ending::lingerThenClose},
      {"body left, not kept", with([](auto& f) {
         // The same change without bodyLeft would give a plain close; the unread body is what
         // makes it linger.
         f.keepAlive = false;
         f.bodyLeft = true;
       }),
       Ending::lingerThenClose},
      {"body left, too large", with([](auto& f) {
         f.bodyTooLarge = true;
         f.bodyLeft = true;
       }),
       Ending::lingerThenClose},
      {"body left, 100 Continue owed", with([](auto& f) {
         f.continueOwed = true;
         f.bodyLeft = true;
       }),
       Ending::lingerThenClose},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planEnding(c.facts), c.want) << c.name;
  }
}

}  // namespace
}  // namespace httpserver
