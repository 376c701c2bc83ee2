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
  std::uint64_t bodyBytes = 0;
  boost::beast::error_code ec;  // the first error other than "need more"
};

// parseBytewise hands the parser its input one more byte at a time, each time with everything it
// has not used yet, as a connection does when a client sends a byte at a time.
Parsed parseBytewise(std::string_view message) {
  RequestParser parser(8192);
  Parsed out;
  std::string pending;
  for (char c : message) {
    pending.push_back(c);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    out.bodyBytes = parser.bodyBytes();
    if (ec && ec != http::error::need_more) {
      out.ec = ec;
      return out;
    }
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
    std::uint64_t wantBytes;
  };
  const std::vector<Case> cases = {
      {"only the last chunk", "0\r\n\r\n", true, 0},
      {"last chunk with leading zeros", "000\r\n\r\n", true, 0},
      {"last chunk with an extension", "0;x=1\r\n\r\n", true, 0},
      {"last chunk with a trailer", "0\r\nX-Sum: 1\r\n\r\n", true, 0},
      {"data, then the last chunk", "3\r\nabc\r\n0\r\n\r\n", true, 3},
      {"last chunk cut short", "0\r\n\r", false, 0},
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : cases) {
    const Parsed parsed = parseBytewise(head + c.body);
    EXPECT_FALSE(parsed.ec) << c.name << ": " << parsed.ec.message();
    EXPECT_EQ(parsed.done, c.done) << c.name;
    EXPECT_EQ(parsed.bodyBytes, c.wantBytes) << c.name;
  }
}

TEST(RequestParserTest, MalformedChunkSizeFailsAtOnce) {
  const Parsed parsed =
      parseBytewise("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  // 'z' is no hex digit, and put holds back only input that starts with '0', so the base parser
  // sees it and fails.
  EXPECT_EQ(parsed.ec, http::error::bad_chunk);
}

}  // namespace
}  // namespace httpserver
