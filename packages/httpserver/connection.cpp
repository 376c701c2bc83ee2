#include "httpserver/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <utility>

#include "httpserver/response_head.hpp"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point start,
                                            std::chrono::steady_clock::duration limit) {
  if (limit <= std::chrono::steady_clock::duration::zero()) {
    return std::chrono::steady_clock::time_point::max();
  }
  return start + limit;
}

// AtMostSlice lets each system call of a write take at most a slice of it. A large answer to a
// client that reads slowly, or not at all, is then copied into the kernel a slice at a time, in
// turn with every other connection's work, instead of in runs that hold up the other clients.
struct AtMostSlice {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : 16 * 1024;
  }
};

// writeInPieces writes head and every piece of body, in gather writes.
template <class Socket>
asio::awaitable<bool> writeInPieces(Socket& socket, std::string_view head,
                                    const httpcore::Body& body) {
  std::array<asio::const_buffer, 1 + httpcore::Body::kMaxPieces> buffers{};
  buffers[0] = asio::buffer(head);
  for (std::size_t i = 0; i < body.pieces(); ++i) buffers[i + 1] = asio::buffer(body.piece(i));
  auto [ec, n] = co_await asio::async_write(socket, buffers, AtMostSlice{}, asTuple);
  co_return !ec;
}

}  // namespace

Connection::Connection(std::shared_ptr<ServerState> state, tcp::socket socket)
    : state_(std::move(state)),
      socket_(std::move(socket)),
      buffer_(state_->headerLimit),
      acceptedAt_(Clock::now()) {}

Connection::~Connection() {
  if (state_) state_->connections.remove(*this);
}

void Connection::enter(Phase next, Clock::time_point deadline) {
  // Closing is final: a step that finishes after the connection was closed under it changes
  // nothing.
  if (closed()) return;
  phase_ = next;
  deadline_ = deadline;
}

asio::awaitable<void> Connection::run() {
  try {
    // One pass per request: read its header, refuse it or answer it, end the exchange.
    for (bool first = true; first || !state_->closing; first = false) {
      // The header is read here rather than in a coroutine of its own: one frame fewer per
      // request. Every pass consumes input or reads more of it, and the header limit caps it.
      std::optional<Refusal> refusal;
      beginHeader(first);
      bool open = true;
      while (open && !parseHeader(refusal)) {
        auto [ec, n] = co_await socket_.asyncReadSome(buffer_.prepare(readSize(512)), asTuple);
        open = tookInput(ec, n);
      }
      if (!open) break;
      writeDeadline_ = after(Clock::now(), state_->writeTimeout);
      if (!refusal) refusal = checkHeader();
      if (refusal) {
        co_await refuse(*refusal);
        break;
      }
      const std::optional<Ending> ending = co_await answer();
      if (!ending || (*ending != Ending::keep && !co_await endExchange(*ending))) break;
      finishRequest();
      // A large request made the buffer grow; a kept connection keeps only a small one.
      if (buffer_.capacity() > 16 * 1024 && buffer_.size() < 4 * 1024) buffer_.shrink_to_fit();
    }
    // A shutdown that found the connection idle has already shut its sending side.
    if (phase_ == Phase::lingering) co_await linger();
  } catch (const std::exception& e) {
    state_->diagnose("http: connection from " + socket_.peerText() + " failed: " + e.what());
  }
  finishRequest();
  close();
  state_->connections.remove(*this);
}

void Connection::startRequest(Clock::time_point start) {
  enter(Phase::readingHeader, after(start, state_->headerTimeout));
  readDeadline_ = after(start, state_->readTimeout);
}

void Connection::beginHeader(bool first) {
  if (first) {
    startRequest(acceptedAt_);
  } else if (buffer_.size() > 0) {
    startRequest(Clock::now());
  } else {
    // An idle connection holds no slot, and so no head buffer: thousands of them may wait.
    enter(Phase::idle, after(Clock::now(), state_->idleTimeout));
  }
}

bool Connection::parseHeader(std::optional<Refusal>& refusal) {
  if (buffer_.size() > 0) {
    if (!parser_) parser_ = &slot().start(state_->headerLimit);
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (parser_->is_header_done()) {
      parser_->eager(true);
      return true;
    }
    if (ec && ec != http::error::need_more) {
      refusal = headerRefusal(ec);
      return true;
    }
  }
  if (buffer_.size() >= state_->headerLimit) {
    refusal = headerRefusal(http::error::header_limit);
    return true;
  }
  return false;
}

bool Connection::tookInput(const error_code& ec, std::size_t n) {
  // A shutdown may have ended an idle connection while the read waited.
  if (ec || closed() || phase_ == Phase::lingering) return false;
  buffer_.commit(n);
  if (phase_ == Phase::idle) startRequest(Clock::now());
  return true;
}

ParserSlot& Connection::slot() {
  if (!parserSlot_) parserSlot_ = state_->parsers.take();
  if (!parserSlot_) parserSlot_ = std::make_unique<ParserSlot>();
  return *parserSlot_;
}

asio::awaitable<std::optional<Ending>> Connection::answer() {
  httpcore::Request& request = parser_->request();
  httpcore::Response response;
  if (request.method == "OPTIONS" && request.target == "*") {
    response.status = 200;
  } else {
    beginHandling(request);
    std::string failure;
    try {
      response = co_await state_->handler(request);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown error";
    } catch (...) {
      failure = "unknown error";
    }
    if (!endHandling(response, std::move(failure))) co_return std::nullopt;
  }
  if (closed()) co_return std::nullopt;

  const Ending ending = planEnding(facts(request, response));
  enter(Phase::writing, writeDeadline_);
  const bool sendBody = frameAnswer(request, response, keeps(ending));
  std::string_view head = parserSlot_->head();
  bool written = false;
  if (sendBody && response.body.pieces() > 1) {
    written = co_await writeInPieces(socket_, head, response.body);
  } else {
    std::string_view body = sendBody && !response.body.empty() ? response.body.piece(0) : "";
    written = socket_.writeNow(head, body);
    if (written && !(head.empty() && body.empty())) written = co_await writeRest(head, body);
  }
  if (!written) co_return std::nullopt;
  co_return ending;
}

std::optional<Refusal> Connection::checkHeader() {
  httpcore::Request& request = parser_->request();
  // The parts go into the request's own strings, which keep the room of earlier requests.
  return checkRequest({request.versionMinor, parser_->hostFields(),
                       parser_->transferEncodingFields(), parser_->onlyChunked(), request.target},
                      request);
}

void Connection::beginHandling(httpcore::Request& request) {
  ctx_ = state_->contexts.take();
  if (ctx_) {
    *ctx_ = cancel::Context(socket_.get_executor());
  } else {
    ctx_ = std::make_shared<cancel::Context>(socket_.get_executor());
  }
  request.ctx = ctx_;
  if (!parser_->is_done()) {
    if (!body_ || body_.use_count() > 1) body_ = std::make_shared<ConnectionBodyReader>();
    body_->attach(*this);
    request.body = body_;
  }
  // The manager's sweep starts watching the client once the handler has run for a while: a
  // handler that answers at once never pays for it.
  enter(Phase::handling, writeDeadline_);
}

bool Connection::endHandling(const httpcore::Response& response, std::string failure) {
  if (watch_ != Watch::off) {
    error_code ignored;
    socket_.cancel(ignored);
  }
  if (failure.empty() && (response.status < 200 || response.status > 999)) {
    failure = "invalid response status " + std::to_string(response.status);
  }
  if (failure.empty()) return true;
  state_->diagnose("http: handler failed serving " + socket_.peerText() + ": " + failure);
  return false;
}

ExchangeFacts Connection::facts(const httpcore::Request& request,
                                const httpcore::Response& response) const {
  const errors::MaybeError bodyFailure = request.body ? request.body->failure() : std::nullopt;
  ExchangeFacts f;
  f.keepAlive = parser_->keep_alive();
  f.answerCloses = hasToken(response.headers, "Connection", "close");
  f.shuttingDown = state_->closing;
  f.clientGone = watch_ == Watch::clientGone;
  f.bodyFailed = bodyError_.has_value();
  f.bodyRefused =
      response.status == 413 || (bodyFailure && bodyFailure->is(httpcore::bodyTooLargeError()));
  f.bodyLeft = !parser_->is_done();
  f.continueOwed = parser_->expectContinue() && !continueSent_;
  if (auto left = parser_->content_length_remaining()) f.declaredLeft = *left;
  f.buffered = buffer_.size();
  return f;
}

bool Connection::frameAnswer(const httpcore::Request& request, const httpcore::Response& response,
                             bool keep) {
  ConnectionField field = ConnectionField::handlers;
  if (!keep) {
    field = ConnectionField::close;
  } else if (request.versionMinor == 0) {
    field = ConnectionField::keepAlive;
  }
  const bool headRequest = request.method == "HEAD";
  std::string& head = parserSlot_->head();
  head.clear();
  // A new slot's buffer is empty: one allocation holds a usual head, where growing it append by
  // append would take several.
  head.reserve(256);
  appendResponseHead(head, response, headRequest, field);
  return !headRequest && statusHasBody(response.status);
}

asio::awaitable<void> Connection::refuse(const Refusal& refusal) {
  enter(Phase::writing, writeDeadline_);
  httpcore::Response response;
  response.status = refusal.status;
  response.headers.add("Content-Type", "text/plain; charset=utf-8");
  std::string body = std::to_string(refusal.status) + " " + reasonPhrase(refusal.status);
  if (!refusal.detail.empty()) body.append(": ").append(refusal.detail);
  response.body = std::move(body);
  std::string& head = slot().head();
  head.clear();
  appendResponseHead(head, response, false, ConnectionField::close);
  const bool written = co_await writeAll(head, response.body.piece(0));
  finishRequest();
  if (written) co_await lingerClose();
}

void Connection::finishRequest() {
  // The request's context ends with it, and a body reader that a handler kept reads no more.
  if (body_) body_->detach();
  if (ctx_) ctx_->cancel();
  if (parserSlot_) {
    parserSlot_->finish();
    parser_ = nullptr;
    state_->parsers.give(std::move(parserSlot_));
  }
  // Only a context that no handler kept can serve again.
  if (ctx_ && ctx_.use_count() == 1) state_->contexts.give(std::move(ctx_));
  ctx_.reset();
  bodyError_.reset();
  readDeadline_ = writeDeadline_ = Clock::time_point::max();
  watch_ = Watch::off;
  continueSent_ = false;
}

void Connection::sweep(Clock::time_point now) {
  if (now >= deadline_) {
    expire();
    return;
  }
  if (phase_ == Phase::handling && watch_ == Watch::off) watchClient();
}

void Connection::watchClient() {
  // Bytes already buffered belong to a pipelined request: that client has not gone away.
  if (buffer_.size() > 0) return;
  watch_ = Watch::pending;
  socket_.async_receive(
      asio::buffer(&peekByte_, 1), tcp::socket::message_peek,
      [self = shared_from_this(), ctx = ctx_](const error_code& ec, std::size_t n) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec && n > 0) return;
        // End of stream or a failed socket: nobody waits for the answer.
        self->watch_ = Watch::clientGone;
        ctx->cancel();
      });
}

asio::awaitable<bool> Connection::writeRest(std::string_view head, std::string_view body) {
  const std::array<asio::const_buffer, 2> rest{asio::buffer(head), asio::buffer(body)};
  auto [writeEc, n] = co_await asio::async_write(socket_, rest, asTuple);
  co_return !writeEc;
}

asio::awaitable<bool> Connection::writeAll(std::string_view head, std::string_view body) {
  if (!socket_.writeNow(head, body)) co_return false;
  if (head.empty() && body.empty()) co_return true;
  co_return co_await writeRest(head, body);
}

std::size_t Connection::readSize(std::size_t atLeast) const {
  const std::size_t size = buffer_.size();
  const std::size_t room = buffer_.max_size() - size;
  const std::size_t want = std::max(atLeast, buffer_.capacity() - size);
  return std::min({want, std::size_t{64 * 1024}, room});
}

}  // namespace httpserver
