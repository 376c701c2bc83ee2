#include "httpserver/body_reader.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "httpserver/connection.hpp"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

boost::asio::awaitable<errors::Result<std::size_t>> ConnectionBodyReader::readSome(
    std::span<char> buffer) {
  if (connection_ == nullptr) {
    co_return errors::Result<std::size_t>{0, errors::Error("read of a closed request body")};
  }
  co_return co_await connection_->readBody(buffer);
}

// The connection's side of reading a body, beside the reader that hands it to handlers.

asio::awaitable<errors::Result<std::size_t>> Connection::readBody(std::span<char> buffer) {
  if (buffer.empty()) co_return errors::Result<std::size_t>{0, std::nullopt};
  // The body is read within the handler's time and the read limit, whichever ends first.
  enter(Phase::readingBody, std::min(readDeadline_, writeDeadline_));
  auto piece = co_await pullBody(buffer.data(), buffer.size());
  enter(Phase::handling, writeDeadline_);
  co_return piece;
}

asio::awaitable<errors::Result<std::size_t>> Connection::pullBody(char* sink, std::size_t room) {
  using Result = errors::Result<std::size_t>;
  if (bodyError_) co_return Result{0, bodyError_};
  if (!parser_ || parser_->is_done() || room == 0) co_return Result{0, std::nullopt};
  RequestParser& parser = *parser_;
  if (sink != nullptr && parser.expectContinue() && !continueSent_ &&
      parser.request().versionMinor >= 1) {
    continueSent_ = true;
    if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n", {})) {
      bodyError_ = errors::Error("http: connection closed before the body was read");
      co_return Result{0, bodyError_};
    }
  }
  parser.setSink(sink, room);
  // Every pass parses what is buffered or reads more; the phase's deadline bounds the waits.
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        bodyError_ = errors::Error("http: malformed request body: " + ec.message());
        co_return Result{0, bodyError_};
      }
      if (parser.delivered() > 0 || parser.is_done()) co_return Result{parser.delivered(), {}};
    }
    const std::size_t want = readSize(4096);
    if (want == 0) {
      // The buffer is full of a chunk header that never ends.
      bodyError_ = errors::Error("http: malformed request body: chunk header too long");
      co_return Result{0, bodyError_};
    }
    // The body usually follows its header at once: read before waiting.
    auto [ec, n] =
        co_await socket_.asyncReadSome(buffer_.prepare(want), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (phase_ == Phase::timedOut) {
        bodyError_ = errors::Error("i/o timeout");
      } else if (ec == asio::error::eof) {
        bodyError_ = errors::Error("unexpected EOF");
      } else {
        bodyError_ = errors::Error(ec.message());
      }
      co_return Result{0, bodyError_};
    }
    buffer_.commit(n);
  }
}

}  // namespace httpserver
