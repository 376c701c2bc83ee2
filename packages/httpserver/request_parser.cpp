#include "httpserver/request_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace httpserver {

namespace http = boost::beast::http;

RequestParser::RequestParser(std::uint32_t headerLimit) {
  header_limit(headerLimit);
  // The connection limits the body itself: a declared length over its limit is never parsed.
  body_limit(boost::none);
}

std::size_t RequestParser::put(boost::asio::const_buffer data, error_code& ec) {
  // Once the base parser has read a last chunk's size line ("0\r\n") it assumes that every later
  // call hands it at least the five bytes up to the final CRLF, and asserts so; a last chunk that
  // arrives a byte at a time would break that. Holding back costs nothing: those bytes are needed
  // anyway. A chunk header after a chunk's data starts with that data's CRLF and is long enough.
  if (firstChunkPending_ && data.size() < 5 && data.size() > 0 &&
      *static_cast<const char*>(data.data()) == '0') {
    ec = http::error::need_more;
    return 0;
  }
  return basic_parser::put(data, ec);
}

void RequestParser::on_request_impl(verb, string_view methodText, string_view target, int version,
                                    error_code&) {
  request_.method.assign(methodText);
  request_.target.assign(target);
  request_.versionMajor = static_cast<unsigned>(version / 10);
  request_.versionMinor = static_cast<unsigned>(version % 10);
}

// Field values arrive without the blanks around them.
void RequestParser::on_field_impl(field name, string_view nameText, string_view value,
                                  error_code&) {
  request_.headers.add(nameText, value);
  switch (name) {
    case field::host:
      ++hostFields_;
      break;
    case field::transfer_encoding:
      ++transferEncodingFields_;
      onlyChunked_ = httpcore::equalFold(value, "chunked");
      break;
    case field::expect:
      expectContinue_ = expectContinue_ || httpcore::equalFold(value, "100-continue");
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(error_code&) {
  if (auto length = content_length()) request_.contentLength = *length;
  request_.chunked = chunked();
  firstChunkPending_ = request_.chunked;
}

}  // namespace httpserver
