// Parses an arbitrary byte stream as pipelined requests twice, the way a connection feeds its
// parser: once as it arrives whole and once in pieces of input-chosen sizes. Both must frame the
// same requests with the same fields and body lengths and stop alike.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/request_parser.hpp"

namespace {

namespace http = boost::beast::http;

constexpr std::uint32_t kHeaderLimit = 8192;
constexpr std::size_t kMaxRequests = 32;

// Parsed is what one request came to: its header as the handler sees it, its body's length, and
// how parsing ended.
struct Parsed {
  std::string method, target;
  unsigned major = 0, minor = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::uint64_t> length;
  bool chunked = false, keepAlive = false;
  std::uint64_t bodyBytes = 0;
  std::string end;  // "done", or the error that stopped it, or "need_more" when input ran out

  bool operator==(const Parsed&) const = default;
};

// Feed hands out the stream in pieces whose sizes cycle through a list; an empty list gives all
// of it at once.
class Feed {
 public:
  Feed(std::string_view stream, std::vector<std::size_t> sizes)
      : rest_(stream), sizes_(std::move(sizes)) {}

  // more appends the next piece to buffer; false once the stream is used up.
  bool more(std::string& buffer) {
    if (rest_.empty()) return false;
    std::size_t n = rest_.size();
    if (!sizes_.empty()) n = std::min(n, sizes_[next_++ % sizes_.size()]);
    buffer.append(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
};

std::vector<Parsed> parseAll(std::string_view stream, std::vector<std::size_t> sizes) {
  Feed feed(stream, std::move(sizes));
  std::string buffer;
  std::vector<Parsed> out;
  // Both steps mirror the connection: parse what is buffered, read more only when that gave
  // nothing; each returns the error that stopped parsing, if any.
  auto header = [&](httpserver::RequestParser& parser) -> std::optional<std::string> {
    for (;;) {
      if (!buffer.empty()) {
        boost::beast::error_code ec;
        buffer.erase(0, parser.put(boost::asio::buffer(buffer), ec));
        if (parser.is_header_done()) return std::nullopt;
        if (ec && ec != http::error::need_more) return ec.message();
      }
      if (!feed.more(buffer)) return std::string("need_more");
    }
  };
  auto body = [&](httpserver::RequestParser& parser) -> std::optional<std::string> {
    for (;;) {
      if (!buffer.empty()) {
        boost::beast::error_code ec;
        buffer.erase(0, parser.put(boost::asio::buffer(buffer), ec));
        if (ec && ec != http::error::need_more) return ec.message();
        if (parser.is_done()) return std::nullopt;
      }
      if (!feed.more(buffer)) return std::string("need_more");
    }
  };
  while (out.size() < kMaxRequests) {
    if (buffer.empty() && !feed.more(buffer)) break;
    httpserver::RequestParser parser(kHeaderLimit);
    Parsed p;
    std::optional<std::string> stop = header(parser);
    if (!stop) {
      const httpcore::Request& r = parser.request();
      p.method = r.method;
      p.target = r.target;
      p.major = r.versionMajor;
      p.minor = r.versionMinor;
      p.fields.assign(r.headers.begin(), r.headers.end());
      p.length = r.contentLength;
      p.chunked = r.chunked;
      p.keepAlive = parser.keep_alive();
      parser.eager(true);
      if (!parser.is_done()) stop = body(parser);
      p.bodyBytes = parser.bodyBytes();
    }
    p.end = stop ? *stop : "done";
    out.push_back(std::move(p));
    if (stop) break;
  }
  return out;
}

// sameFraming compares two parses of one stream. Where the stream ends inside a header, the
// parser may judge it malformed when it sees more of it at once, and wait for more input when it
// sees less; that is the one difference allowed, and only in the last request.
bool sameFraming(const std::vector<Parsed>& a, const std::vector<Parsed>& b) {
  if (a == b) return true;
  if (a.empty() || a.size() != b.size()) return false;
  if (!std::equal(a.begin(), a.end() - 1, b.begin())) return false;
  const Parsed& x = a.back();
  const Parsed& y = b.back();
  const bool oneWaits = (x.end == "need_more") != (y.end == "need_more");
  return oneWaits && x.end != "done" && y.end != "done" && x.method.empty() && y.method.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> sizes(in.ConsumeIntegralInRange<std::size_t>(1, 8));
  for (std::size_t& s : sizes) s = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::string stream = in.ConsumeRemainingBytesAsString();

  const std::vector<Parsed> whole = parseAll(stream, {});
  const std::vector<Parsed> pieces = parseAll(stream, sizes);
  if (!sameFraming(whole, pieces)) {
    std::fprintf(stderr, "pieces parse differently: %zu requests whole, %zu in pieces\n",
                 whole.size(), pieces.size());
    for (std::size_t i = 0; i < whole.size() && i < pieces.size(); ++i) {
      std::fprintf(stderr, "#%zu whole: %s %s body %llu end %s | pieces: %s %s body %llu end %s\n",
                   i, whole[i].method.c_str(), whole[i].target.c_str(),
                   static_cast<unsigned long long>(whole[i].bodyBytes), whole[i].end.c_str(),
                   pieces[i].method.c_str(), pieces[i].target.c_str(),
                   static_cast<unsigned long long>(pieces[i].bodyBytes), pieces[i].end.c_str());
    }
    std::abort();
  }
  return 0;
}
