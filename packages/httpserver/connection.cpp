#include "httpserver/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <string>
#include <utility>

#include "tcpconnect/dial.hpp"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr int kLingerReads = 1024;
constexpr std::size_t kWriteSlice = 16 * 1024;
using Clock = std::chrono::steady_clock;

// after is the deadline of a limit from start; a limit that is not set never passes.
Clock::time_point after(Clock::time_point start, Clock::duration limit) {
  return limit > Clock::duration::zero() ? start + limit : Clock::time_point::max();
}

// tighten moves the timer to an earlier deadline; called only before a wait, so that a phase
// that passes without waiting costs no timer work.
void tighten(Timer& timer, Clock::time_point deadline) {
  if (deadline < timer.expiry()) timer.expires_at(deadline);
}

std::string peerText(const Socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? "unknown peer" : tcpconnect::endpointText(peer);
}

}  // namespace

Connection::Connection(std::shared_ptr<ServerState> state, Socket socket)
    : state_(std::move(state)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor(), Clock::time_point::max()),
      buffer_(state_->headerLimit) {
  arm(Phase::header, after(Clock::now(), state_->headerTimeout));  // from the accept
  readDeadline_ = after(Clock::now(), state_->readTimeout);
  // Reads after a wait, and what a shutdown drops, are made without blocking.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  state_->connections.add(*this);
}

Connection::~Connection() { state_->connections.remove(*this); }

asio::awaitable<void> Connection::run() {
  watchdog();
  try {
    // One pass per request; the header is read here, so that a waiting connection holds one
    // frame fewer.
    for (bool first = true; first || !state_->closing; first = false) {
      if (!first) arm(Phase::idle, after(Clock::now(), state_->idleTimeout));
      std::optional<Refusal> refusal;
      bool open = true;
      while (open && !parseHeader(refusal)) {
        error_code ec = asio::error::would_block;
        std::size_t n = 0;
        if (!parser_ && buffer_.size() == 0) {
          // Until a request's first byte the connection holds no buffer and waits to be readable
          // rather than try a read that finds nothing. 256 bytes hold a usual poll's request.
          buffer_.shrink_to_fit();
          tighten(timer_, deadline_);
          std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, asTuple);
          if (!ec && phase_ != Phase::linger) n = socket_.read_some(room(256), ec);
        }
        // A shutdown may have ended an idle connection while it waited.
        if (ec == asio::error::would_block) std::tie(ec, n) = co_await readSome(256);
        open = !ec && n > 0 && phase_ != Phase::linger;
        if (open) buffer_.commit(n);
      }
      if (!open) break;
      const bool kept = co_await exchange(refusal);
      if (auto ended = std::exchange(ctx_, nullptr)) ended->cancel();
      parser_.reset();
      if (!kept) break;
    }
    // A shutdown that found the connection idle has already stopped its sending side.
    if (phase_ == Phase::linger && socket_.is_open()) co_await linger(false);
  } catch (const std::exception& e) {
    state_->diagnose("http: connection from " + peerText(socket_) + " failed: " + e.what());
  }
  stop();
  state_->connections.remove(*this);
}

void Connection::arm(Phase phase, Clock::time_point deadline) {
  phase_ = phase;  // the timer follows before the next wait (see tighten)
  deadline_ = deadline;
}

void Connection::watchdog() {
  timer_.async_wait([self = shared_from_this()](const error_code&) {
    if (!self->socket_.is_open()) return;
    if (self->deadline_ <= Clock::now()) return self->stop();
    if (self->timer_.expiry() <= Clock::now()) self->timer_.expires_at(self->deadline_);
    self->watchdog();
  });
}

void Connection::stop() {
  if (ctx_) ctx_->cancel();
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
}

Connection::Buffer Connection::room(std::size_t atLeast) {
  const std::size_t size = buffer_.size();
  // A full buffer gets an empty read, which completes at once.
  return buffer_.prepare(std::min({std::max(atLeast, buffer_.capacity() - size),
                                   std::size_t{64 * 1024}, buffer_.max_size() - size}));
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Connection::readSome(
    std::size_t atLeast) {
  tighten(timer_, deadline_);
  return socket_.async_read_some(room(atLeast), asTuple);
}

bool Connection::parseHeader(std::optional<Refusal>& refusal) {
  if (buffer_.size() == 0) return false;
  if (phase_ == Phase::idle) {
    const Clock::time_point now = Clock::now();
    arm(Phase::header, after(now, state_->headerTimeout));
    readDeadline_ = after(now, state_->readTimeout);
  }
  if (!parser_) parser_ = std::make_unique<RequestParser>(state_->headerLimit);
  error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (parser_->is_header_done()) return true;
  if (ec && ec != http::error::need_more) {
    refusal = headerRefusal(ec);
  } else if (buffer_.size() >= state_->headerLimit) {
    refusal = headerRefusal(http::error::header_limit);
  }
  return refusal.has_value();
}

asio::awaitable<bool> Connection::exchange(std::optional<Refusal>& refusal) {
  arm(Phase::write, after(Clock::now(), state_->writeTimeout));
  if (!refusal) refusal = checkRequest(parser_->shape(), parser_->request());
  httpcore::Request& request = parser_->request();
  httpcore::Response response;
  Ending ending = Ending::lingerThenClose;  // a refused request may have left anything unread
  if (refusal) {
    response = refusalAnswer(*refusal);
  } else if (request.method == "OPTIONS" && request.target == "*") {
    response.status = 200;
  } else {
    ctx_ = std::make_shared<cancel::Context>(socket_.get_executor());
    request.ctx = ctx_;
    clientGone_ = false;
    handling_ = true;
    tighten(timer_, deadline_);
    // Only a handler that waits on its context pays for watching the client; the hook ends with it.
    ctx_->onFirstWait([this] { watchClient(); });
    std::string failure;
    try {
      response = co_await state_->handler(request);
    } catch (const std::exception& e) {
      failure = *e.what() != '\0' ? e.what() : "unknown error";
    } catch (...) {
      failure = "unknown error";
    }
    handling_ = false;
    error_code ignored;  // the watch, if any, is all that can be pending on the socket
    if (std::exchange(watching_, false)) socket_.cancel(ignored);
    if (failure.empty() && (response.status < 200 || response.status > 999)) {
      failure = "invalid response status " + std::to_string(response.status);
    }
    if (!failure.empty()) {
      state_->diagnose("http: handler failed serving " + peerText(socket_) + ": " + failure);
      co_return false;
    }
  }
  if (!socket_.is_open()) co_return false;
  if (!refusal) {
    const auto left = parser_->content_length_remaining();
    ending = planEnding({.keepAlive = parser_->keep_alive(),
                         .answerCloses = response.headers.hasToken("Connection", "close"),
                         .shuttingDown = state_->closing,
                         .clientGone = clientGone_,
                         .bodyTooLarge = request.contentLength > state_->bodyLimit,
                         .bodyLeft = !parser_->is_done(),
                         .continueOwed = parser_->expectContinue(),
                         .declaredLeft = left ? std::optional(*left) : std::nullopt,
                         .buffered = buffer_.size()});
  }

  const std::string_view field = !keeps(ending)              ? "close"
                                 : request.versionMinor == 0 ? "keep-alive"
                                                             : "";
  const bool headRequest = !refusal && request.method == "HEAD";
  std::string head;
  appendResponseHead(head, response, headRequest, field);
  const AnswerBuffers buffers = answerBuffers(head, response, headRequest);
  boost::beast::buffers_suffix rest(buffers);
  // Most answers leave in this first write. A slice at a time, a large answer takes turns.
  error_code ec;
  rest.consume(socket_.write_some(boost::beast::buffers_prefix(kWriteSlice, rest), ec));
  if (ec == asio::error::would_block) ec.clear();
  while (!ec && asio::buffer_size(rest) > 0) {
    tighten(timer_, deadline_);
    auto [writeEc, n] =
        co_await socket_.async_write_some(boost::beast::buffers_prefix(kWriteSlice, rest), asTuple);
    ec = writeEc;
    rest.consume(n);
  }
  if (ec) co_return false;

  if (ending == Ending::keep) co_return true;
  if (ending == Ending::close) co_return false;
  if (ending == Ending::drainThenKeep) {
    if (ctx_) ctx_->cancel();  // the handler is done before the body is dropped
    arm(Phase::read, readDeadline_);
    if (co_await drain()) co_return true;
  }
  co_await linger(true);
  co_return false;
}

void Connection::watchClient() {
  // Bytes already buffered belong to a pipelined request: that client has not gone away.
  if (!handling_ || buffer_.size() > 0) return;
  watching_ = true;
  socket_.async_receive(
      asio::buffer(&peekByte_, 1), tcp::socket::message_peek,
      [self = shared_from_this(), ctx = ctx_](const error_code& ec, std::size_t n) {
        if (ec == asio::error::operation_aborted || (!ec && n > 0) || self->ctx_ != ctx) return;
        self->clientGone_ = true;  // end of stream or a failed socket
        ctx->cancel();
      });
}

asio::awaitable<bool> Connection::drain() {
  // Only what is not buffered yet counts against the drain limit; the body limit caps a body of
  // undeclared length. The read deadline bounds the waits.
  const std::uint64_t limit =
      std::min<std::uint64_t>(buffer_.size() + kDrainLimit, state_->bodyLimit);
  parser_->eager(true);
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (parser_->bodyBytes() > limit) co_return false;
      if (parser_->is_done()) co_return true;
      if (ec && ec != http::error::need_more) co_return false;
    }
    auto [ec, n] = co_await readSome(4096);
    if (ec || n == 0) co_return false;
    buffer_.commit(n);
  }
}

asio::awaitable<void> Connection::linger(bool stopSending) {
  if (stopSending) {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    arm(Phase::linger, Clock::now() + kLingerTime);
  }
  for (int i = 0; i < kLingerReads; ++i) {
    buffer_.clear();
    auto [ec, n] = co_await readSome(4096);
    if (ec || n == 0) break;
  }
}

void Connection::endIdle() {
  // A next request left unread would turn the close into a reset, and the client could not tell
  // a refused request from a lost one; it is dropped now, as the process may end soon.
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return stop();
  char sink[4096];
  for (int i = 0; i < kLingerReads && socket_.read_some(asio::buffer(sink), ec) > 0; ++i) continue;
  arm(Phase::linger, Clock::now() + kLingerTime);
  state_->connections.remove(*this);
  socket_.cancel(ec);
}

}  // namespace httpserver
