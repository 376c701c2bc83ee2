/*
 * Drives RequestParser with raw request text, without a socket. The chunked tests go through
 * parseBytewise, which plays the connection's part: it sets a sink, calls put, drops the used
 * bytes and offers the rest again with the next byte. The slot test instead parses whole requests
 * one after another through one ParserSlot, to see that reused buffers carry nothing over.
 */
#include "httpserver/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {
namespace {

namespace http = boost::beast::http;

struct Parsed {
  bool done = false;
  std::string body;
  boost::beast::error_code ec;  // the first error other than "need more"
};

// parseBytewise hands the parser its input one more byte at a time, each time with everything it
// has not used yet, as a connection does when a client sends a byte at a time.
Parsed parseBytewise(std::string_view message) {
  RequestParser parser(8192);
  Parsed out;
  std::string pending;
  char sink[64];
  for (char c : message) {
    pending.push_back(c);
    // setSink also resets delivered(), so the append below takes just the bytes of this put, and
    // the same 64 bytes of sink serve again.
    parser.setSink(sink, sizeof sink);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    out.body.append(sink, parser.delivered());
    // need_more and need_buffer only ask for another round with more input or a fresh sink; other
    // errors end the parse.
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
      out.ec = ec;
      return out;
    }
    // Once the header is done, one put may go on through several parts of the body, such as a
    // chunk's end and the size line after it.
    if (parser.is_header_done()) parser.eager(true);
    if (parser.is_done()) break;
  }
  out.done = parser.is_done();
  return out;
}

TEST(RequestParserTest, ChunkedBodyArrivingByteByByte) {
  struct Case {
    const char* name;
    std::string body;
    bool done;
    std::string want;
  };
  // "0\r\n\r\n" is held back by put while fewer than five bytes are pending and finishes on the
  // fifth. The row cut short stops at four, so it ends neither done nor failed.
  const std::vector<Case> cases = {
      {"only the last chunk", "0\r\n\r\n", true, ""},
      {"last chunk with leading zeros", "000\r\n\r\n", true, ""},
      {"last chunk with an extension", "0;x=1\r\n\r\n", true, ""},
      {"last chunk with a trailer", "0\r\nX-Sum: 1\r\n\r\n", true, ""},
      {"data, then the last chunk", "3\r\nabc\r\n0\r\n\r\n", true, "abc"},
      {"last chunk cut short", "0\r\n\r", false, ""},
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : cases) {
    const Parsed parsed = parseBytewise(head + c.body);
    EXPECT_FALSE(parsed.ec) << c.name << ": " << parsed.ec.message();
    EXPECT_EQ(parsed.done, c.done) << c.name;
    EXPECT_EQ(parsed.body, c.want) << c.name;
  }
}

TEST(RequestParserTest, MalformedChunkSizeFailsAtOnce) {
  const Parsed parsed =
      parseBytewise("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  // 'z' is no hex digit, and put holds back only input that starts with '0', so the base parser
  // sees it and fails.
  EXPECT_EQ(parsed.ec, http::error::bad_chunk);
}

TEST(RequestParserTest, SlotStartsEveryRequestClean) {
  // The slot reuses the buffers of the last request's target and fields, never their contents.
  const std::vector<std::string> requests = {
      "GET /a/long/enough/target?q=1 HTTP/1.1\r\nHost: one\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
      "GET /b HTTP/1.1\r\nHost: two\r\n\r\n",
      "GET /c HTTP/1.0\r\n\r\n",
  };
  const std::vector<std::vector<std::pair<std::string, std::string>>> wantFields = {
      {{"Host", "one"}, {"X-A", "1"}, {"X-B", "2"}}, {{"Host", "two"}}, {}};
  const std::vector<std::string> wantTargets = {"/a/long/enough/target?q=1", "/b", "/c"};
  ParserSlot slot;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    RequestParser& parser = slot.start(8192);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(requests[i]), ec);
    ASSERT_FALSE(ec) << requests[i] << ": " << ec.message();
    // This refers into the slot's parser, which finish() destroys, so it must not be used after
    // that call.
    const httpcore::Request& request = parser.request();
    EXPECT_EQ(request.target, wantTargets[i]);
    const std::vector<std::pair<std::string, std::string>> fields(request.headers.begin(),
                                                                  request.headers.end());
    EXPECT_EQ(fields, wantFields[i]) << requests[i];
    // The first two requests carry a Host field and the third has none: the count starts at zero
    // with each parser.
    EXPECT_EQ(parser.hostFields(), static_cast<int>(i < 2));
    // finish() must come before the next start(): it hands the emptied strings and field list back
    // to the slot, and start() moves them into the new request.
    slot.finish();
  }
}

}  // namespace
}  // namespace httpserver
