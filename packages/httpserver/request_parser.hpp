#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpcore/message.hpp"

namespace httpserver {

// RequestParser reads one request: its header straight into an httpcore::Request, then its body
// piece by piece into whatever sink the connection names. Single use: one per request.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(std::uint32_t headerLimit);

  // put parses what it can of data and returns how many bytes it used, as the base parser does;
  // it hides the base's put, which must never see a body that starts with a last chunk before
  // five bytes of it are there.
  std::size_t put(boost::asio::const_buffer data, boost::beast::error_code& ec);

  httpcore::Request& request() { return request_; }
  int hostFields() const { return hostFields_; }
  int transferEncodingFields() const { return transferEncodingFields_; }
  // onlyChunked reports whether the one Transfer-Encoding field says exactly "chunked".
  bool onlyChunked() const { return onlyChunked_; }
  bool expectContinue() const { return expectContinue_; }

  // setSink directs the next body bytes to data (at most room of them); a null data discards up
  // to room bytes instead. Once room is used up, put() stops with error::need_buffer.
  void setSink(char* data, std::size_t room);
  // delivered counts the body bytes given to the sink since the last setSink.
  std::size_t delivered() const { return delivered_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;  // what the parser hands out
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  void on_request_impl(verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  std::size_t deliver(std::string_view body, error_code& ec);

  httpcore::Request request_;
  int hostFields_ = 0;
  int transferEncodingFields_ = 0;
  bool onlyChunked_ = false;
  bool expectContinue_ = false;
  bool firstChunkPending_ = false;  // a chunked body whose first chunk header is not parsed yet
  char* sink_ = nullptr;
  std::size_t room_ = 0;
  std::size_t delivered_ = 0;
};

// ParserSlot holds the parser of one request at a time and the head of its answer; a slot
// outlives its parsers, so that its memory, the buffers of a request's target and field list and
// of the answer's head included, serves request after request.
class ParserSlot {
 public:
  // start begins a new parser, which must have been finished if there was one before.
  RequestParser& start(std::uint32_t headerLimit);
  // finish ends the parser, if any, and empties the head.
  void finish();
  std::string& head() { return head_; }

 private:
  std::optional<RequestParser> parser_;
  // Empty; their room serves the next request's target, its parts and its fields.
  std::string target_, rawPath_, path_, rawQuery_;
  httpcore::Headers fields_;
  std::string head_;
};

}  // namespace httpserver
