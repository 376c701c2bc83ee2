#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpcore/message.hpp"
#include "httpserver/request_check.hpp"

namespace httpserver {

// RequestParser reads one request: its header straight into an httpcore::Request, then its body,
// which it counts and drops. Single use: one per request.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(std::uint32_t headerLimit);

  // put parses what it can of data and returns how many bytes it used, as the base parser does;
  // it hides the base's put, which must never see a body that starts with a last chunk before
  // five bytes of it are there.
  std::size_t put(boost::asio::const_buffer data, boost::beast::error_code& ec);

  httpcore::Request& request() { return request_; }
  // shape is what the header says of the request's framing and target.
  RequestShape shape() const {
    return {request_.versionMinor, hostFields_, transferEncodingFields_, onlyChunked_,
            request_.target};
  }
  bool expectContinue() const { return expectContinue_; }

  // bodyBytes counts the body bytes parsed so far.
  std::uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;  // what the parser hands out
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  void on_request_impl(verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_version;  // a response where a request belongs
  }
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return drop(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {
    firstChunkPending_ = false;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return drop(body);
  }
  void on_finish_impl(error_code&) override {}
  // drop counts the body's bytes and lets them go.
  std::size_t drop(string_view body) {
    bodyBytes_ += body.size();
    return body.size();
  }

  httpcore::Request request_;
  int hostFields_ = 0;
  int transferEncodingFields_ = 0;
  bool onlyChunked_ = false;  // the one Transfer-Encoding field says exactly "chunked"
  bool expectContinue_ = false;
  bool firstChunkPending_ = false;  // a chunked body whose first chunk header is not parsed yet
  std::uint64_t bodyBytes_ = 0;
};

}  // namespace httpserver
