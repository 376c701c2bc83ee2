#include "httpserver/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <string>
#include <utility>

#include "httpserver/ending.hpp"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr int kLingerReads = 1024;

std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point start,
                                            std::chrono::steady_clock::duration limit) {
  if (limit <= std::chrono::steady_clock::duration::zero()) {
    return std::chrono::steady_clock::time_point::max();
  }
  return start + limit;
}

std::string peerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  const auto address = peer.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(peer.port());
}

}  // namespace

Connection::Connection(std::shared_ptr<ServerState> state, tcp::socket socket)
    : state_(std::move(state)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor(), Clock::time_point::max()),
      buffer_(state_->headerLimit),
      acceptedAt_(Clock::now()) {
  // What a shutdown drops at once is read without waiting. This fails only for a socket that is
  // no longer valid, on which every operation fails at once.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  state_->connections.add(*this);
}

Connection::~Connection() { state_->connections.remove(*this); }

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  asio::co_spawn(
      socket_.get_executor(), [self] { return self->watchdog(); }, asio::detached);
  try {
    // One pass per request: read its header, refuse it or answer it, end the exchange.
    for (bool first = true; first || !state_->closing; first = false) {
      std::optional<Refusal> refusal;
      if (!co_await readHeader(first, refusal)) break;
      if (!refusal) refusal = checkRequest(parser_->shape(), parser_->request());
      if (refusal) {
        arm(Phase::write, after(Clock::now(), state_->writeTimeout));
        const httpcore::Response answer = refusalAnswer(*refusal);
        if (co_await write(answer, false, ConnectionField::close)) co_await linger(true);
        break;
      }
      const bool kept = co_await exchange();
      // The request's context ends with it.
      if (ctx_) ctx_->cancel();
      ctx_.reset();
      parser_.reset();
      if (!kept) break;
      // A large request made the buffer grow; a kept connection keeps only a small one.
      if (buffer_.capacity() > 16 * 1024 && buffer_.size() < 4 * 1024) buffer_.shrink_to_fit();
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
  phase_ = phase;
  deadline_ = deadline;
  // A later deadline is found by the watchdog when the timer goes off; an earlier one cannot wait.
  if (deadline < timer_.expiry()) timer_.expires_at(deadline);
}

asio::awaitable<void> Connection::watchdog() {
  while (socket_.is_open()) {
    co_await timer_.async_wait(asTuple);
    if (socket_.is_open() && deadline_ <= Clock::now()) stop();
    if (timer_.expiry() <= Clock::now()) timer_.expires_at(deadline_);
  }
}

void Connection::stop() {
  if (ctx_) ctx_->cancel();
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
}

asio::awaitable<bool> Connection::readSome(std::size_t atLeast) {
  const std::size_t size = buffer_.size();
  const std::size_t want = std::min({std::max(atLeast, buffer_.capacity() - size),
                                     std::size_t{64 * 1024}, buffer_.max_size() - size});
  if (want == 0) co_return false;
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), asTuple);
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

asio::awaitable<bool> Connection::readHeader(bool first, std::optional<Refusal>& refusal) {
  auto begin = [this](Clock::time_point start) {
    arm(Phase::header, after(start, state_->headerTimeout));
    readDeadline_ = after(start, state_->readTimeout);
  };
  if (first) {
    begin(acceptedAt_);
  } else if (buffer_.size() > 0) {
    begin(Clock::now());
  } else {
    arm(Phase::idle, after(Clock::now(), state_->idleTimeout));
  }
  // Every pass parses what is buffered or reads more, and the header limit caps the buffer.
  for (;;) {
    if (buffer_.size() > 0) {
      if (!parser_) parser_.emplace(state_->headerLimit);
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (parser_->is_header_done()) co_return true;
      if (ec && ec != http::error::need_more) {
        refusal = headerRefusal(ec);
        co_return true;
      }
    }
    if (buffer_.size() >= state_->headerLimit) {
      refusal = headerRefusal(http::error::header_limit);
      co_return true;
    }
    // A shutdown may have ended an idle connection while the read waited.
    if (!co_await readSome(512) || phase_ == Phase::linger) co_return false;
    if (phase_ == Phase::idle) begin(Clock::now());
  }
}

asio::awaitable<bool> Connection::exchange() {
  httpcore::Request& request = parser_->request();
  arm(Phase::write, after(Clock::now(), state_->writeTimeout));
  httpcore::Response response;
  if (request.method == "OPTIONS" && request.target == "*") {
    response.status = 200;
  } else {
    ctx_ = std::make_shared<cancel::Context>(socket_.get_executor());
    request.ctx = ctx_;
    clientGone_ = false;
    watchClient();
    std::string failure;
    try {
      response = co_await state_->handler(request);
    } catch (const std::exception& e) {
      failure = *e.what() != '\0' ? e.what() : "unknown error";
    } catch (...) {
      failure = "unknown error";
    }
    // The watch, if any, is all that can be pending on the socket now.
    error_code ignored;
    socket_.cancel(ignored);
    if (failure.empty() && (response.status < 200 || response.status > 999)) {
      failure = "invalid response status " + std::to_string(response.status);
    }
    if (!failure.empty()) {
      state_->diagnose("http: handler failed serving " + peerText(socket_) + ": " + failure);
      co_return false;
    }
  }
  if (!socket_.is_open()) co_return false;

  ExchangeFacts facts;
  facts.keepAlive = parser_->keep_alive();
  facts.answerCloses = hasToken(response.headers, "Connection", "close");
  facts.shuttingDown = state_->closing;
  facts.clientGone = clientGone_;
  facts.bodyTooLarge = request.contentLength && *request.contentLength > state_->bodyLimit;
  facts.bodyLeft = !parser_->is_done();
  facts.continueOwed = parser_->expectContinue();
  if (auto left = parser_->content_length_remaining()) facts.declaredLeft = *left;
  facts.buffered = buffer_.size();
  const Ending ending = planEnding(facts);

  const ConnectionField field = !keeps(ending)              ? ConnectionField::close
                                : request.versionMinor == 0 ? ConnectionField::keepAlive
                                                            : ConnectionField::handlers;
  if (!co_await write(response, request.method == "HEAD", field)) co_return false;
  if (ending == Ending::keep) co_return true;
  if (ending == Ending::close) co_return false;
  if (ending == Ending::drainThenKeep) {
    // The handler is done: its context ends before the body is dropped.
    if (ctx_) ctx_->cancel();
    arm(Phase::read, readDeadline_);
    if (co_await drain()) co_return true;
  }
  co_await linger(true);
  co_return false;
}

asio::awaitable<bool> Connection::write(const httpcore::Response& response, bool headRequest,
                                        const ConnectionField& connection) {
  std::string head;
  appendResponseHead(head, response, headRequest, connection);
  const bool sendBody = !headRequest && statusHasBody(response.status);
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head), asio::buffer(sendBody ? response.body.view() : std::string_view())};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, asTuple);
  co_return !ec;
}

void Connection::watchClient() {
  // Bytes already buffered belong to a pipelined request: that client has not gone away.
  if (buffer_.size() > 0) return;
  // Waiting for readiness costs no system call, unlike a read; a handler that answers at once
  // cancels it before it ever completes.
  socket_.async_wait(
      tcp::socket::wait_read, [self = shared_from_this(), ctx = ctx_](const error_code& ec) {
        if (ec || self->ctx_ != ctx) return;
        // Readable means the next request has begun or the client has gone: a peek tells which.
        char byte = 0;
        error_code peekEc;
        const std::size_t n =
            self->socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peekEc);
        if (n > 0 || peekEc == asio::error::would_block) return;
        self->clientGone_ = true;
        ctx->cancel();
      });
}

asio::awaitable<bool> Connection::drain() {
  // What is already buffered costs no wait, so only the rest counts against the drain limit; the
  // body limit caps a body of undeclared length.
  const std::uint64_t limit =
      std::min<std::uint64_t>(buffer_.size() + kDrainLimit, state_->bodyLimit);
  // Every pass drops all that is buffered or reads more; the read deadline bounds the waits.
  parser_->eager(true);
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (parser_->bodyBytes() > limit) co_return false;
      if (parser_->is_done()) co_return true;
      if (ec && ec != http::error::need_more) co_return false;
    }
    if (!co_await readSome(4096)) co_return false;
  }
}

asio::awaitable<void> Connection::linger(bool stopSending) {
  if (stopSending) {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    arm(Phase::linger, Clock::now() + kLingerTime);
  }
  buffer_.clear();
  for (int i = 0; i < kLingerReads && co_await readSome(4096); ++i) buffer_.clear();
}

void Connection::endIdle() {
  // The client may have sent its next request already: closed with it unread, the connection
  // would be reset, and the client could not tell a refused request from a lost one. What has
  // arrived is dropped at once, since the process may end as soon as shutdown() returns.
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return stop();
  char sink[4096];
  for (int i = 0; i < kLingerReads && socket_.read_some(asio::buffer(sink), ec) > 0; ++i) {
  }
  arm(Phase::linger, Clock::now() + kLingerTime);
  state_->connections.remove(*this);
  socket_.cancel(ec);
}

}  // namespace httpserver
