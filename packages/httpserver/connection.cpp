#include "httpserver/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/assert.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <utility>

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// An unread body up to this size is read and dropped after the answer so that the connection
// can be kept; a larger one closes the connection instead.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr int kLingerReads = 1024;

std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point start,
                                            std::chrono::steady_clock::duration limit) {
  if (limit <= std::chrono::steady_clock::duration::zero()) {
    return std::chrono::steady_clock::time_point::max();
  }
  return start + limit;
}

std::string_view describe(const boost::system::error_code& ec) {
  if (ec == http::error::bad_version) return "malformed HTTP version";
  if (ec == http::error::bad_method) return "malformed HTTP method";
  if (ec == http::error::bad_target) return "malformed request target";
  if (ec == http::error::bad_field || ec == http::error::bad_value ||
      ec == http::error::bad_line_ending) {
    return "malformed header line";
  }
  if (ec == http::error::bad_content_length) return "bad Content-Length";
  if (ec == http::error::multiple_content_length) return "conflicting Content-Length headers";
  if (ec == http::error::bad_transfer_encoding) return "bad Transfer-Encoding";
  return "malformed HTTP request";
}

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && httpcore::equalFold(text.substr(0, prefix.size()), prefix);
}

// originForm turns an absolute-form target ("http://host/path?q") into its origin form.
std::optional<std::string_view> originForm(std::string_view target) {
  if (!target.empty() && target.front() == '/') return target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithFold(target, scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const std::size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) return std::string_view("/");
    if (rest[slash] == '?') return std::nullopt;
    return rest.substr(slash);
  }
  return std::nullopt;
}

}  // namespace

Connection::Connection(std::shared_ptr<ServerState> state, tcp::socket socket)
    : state_(std::move(state)),
      socket_(std::move(socket)),
      buffer_(state_->headerLimit),
      acceptedAt_(Clock::now()) {
  // Non-blocking for direct writes; a socket that refuses this fails on its first operation.
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

Connection::~Connection() {
  if (state_) state_->connections.remove(*this);
}

// allowed holds the moves between phases that the lifecycle in connection.hpp draws.
bool Connection::allowed(Phase from, Phase to) {
  switch (to) {
    case Phase::readingHeader:
      return from == Phase::readingHeader || from == Phase::idle || from == Phase::writing ||
             from == Phase::draining;
    case Phase::handling:
      return from == Phase::readingHeader;
    case Phase::writing:
      return from == Phase::readingHeader || from == Phase::handling;
    case Phase::draining:
      return from == Phase::writing;
    case Phase::idle:
      return from == Phase::writing || from == Phase::draining;
    case Phase::lingering:
      return from == Phase::writing || from == Phase::draining || from == Phase::idle;
    case Phase::closed:
      return from != Phase::closed && from != Phase::timedOut;
    case Phase::timedOut:
      return from != Phase::closed && from != Phase::timedOut;
  }
  return false;
}

void Connection::enter(Phase next, Clock::time_point deadline) {
  BOOST_ASSERT(allowed(phase_, next));
  phase_ = next;
  deadline_ = deadline;
}

asio::awaitable<void> Connection::run() {
  try {
    bool first = true;
    // One pass per request; a connection ends by closing, which every wait notices.
    while (!closed() && (first || !state_->closing)) {
      // The header is read here, not inside serveRequest, so that an idle connection keeps only
      // small coroutine frames alive.
      const HeaderResult header = co_await readHeader(first);
      first = false;
      if (header.outcome == HeaderOutcome::closed) break;
      if (!co_await serveRequest(header)) break;
    }
    // A shutdown that found the connection idle has already shut its sending side.
    if (phase_ == Phase::lingering) co_await linger();
  } catch (const std::exception& e) {
    state_->diagnose("http: connection from " + peerText() + " failed: " + e.what());
  }
  finishRequest();
  close();
  state_->connections.remove(*this);
}

void Connection::abort() {
  if (phase_ != Phase::idle) {
    if (exchange_.ctx) exchange_.ctx->cancel();
    close();
    return;
  }
  // The client may have sent its next request already: closing with it unread would make the
  // kernel reset the connection, and the client could not tell a refused request from a lost
  // one. Ending the sending side first gives it an orderly end of stream. What has arrived is
  // dropped at once, since the process may end as soon as shutdown() returns; what comes later is
  // dropped while the connection lingers, which shutdown() does not wait for.
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    close();
    return;
  }
  dropInput();
  enter(Phase::lingering, Clock::now() + kLingerTime);
  state_->connections.remove(*this);
  socket_.cancel(ec);
}

void Connection::expire() {
  if (closed()) return;
  enter(Phase::timedOut);
  if (exchange_.ctx) exchange_.ctx->cancel();
  error_code ec;
  socket_.close(ec);
}

void Connection::close() {
  if (closed()) return;
  enter(Phase::closed);
  error_code ec;
  socket_.close(ec);
}

void Connection::sweep(Clock::time_point now) {
  if (closed()) return;
  if (now >= deadline_) {
    expire();
    return;
  }
  if (phase_ == Phase::handling && exchange_.watch == Watch::off) watchClient();
}

void Connection::startRequest(Clock::time_point start) {
  enter(Phase::readingHeader, after(start, state_->headerTimeout));
  exchange_.readDeadline = after(start, state_->readTimeout);
}

std::size_t Connection::readSize(std::size_t atLeast) const {
  const std::size_t size = buffer_.size();
  const std::size_t room = buffer_.max_size() - size;
  const std::size_t want = std::max(atLeast, buffer_.capacity() - size);
  return std::min({want, std::size_t{64 * 1024}, room});
}

asio::awaitable<Connection::HeaderResult> Connection::readHeader(bool first) {
  bool started = first || buffer_.size() > 0;
  // When the input that began the request also completes its header, the clock reading taken at
  // the beginning serves as the header's end too: reading it costs more than parsing takes.
  Clock::time_point begunAt{};
  if (first) {
    startRequest(acceptedAt_);
  } else if (started) {
    begunAt = Clock::now();
    startRequest(begunAt);
  } else {
    enter(Phase::idle, after(Clock::now(), state_->idleTimeout));
    // An idle connection holds no head buffer: thousands of them may wait, and the next answer
    // needs only one small allocation.
    std::string().swap(head_);
    // A client sends its next request only once it has read this answer. Letting the connections
    // that are ready run first gives it that time, so the read below tends to find the request
    // rather than fail with nothing to read and wait for the socket anyway.
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    if (phase_ != Phase::idle) co_return HeaderResult{HeaderOutcome::closed, {}};
  }
  // Every pass consumes input or reads more of it, and the header limit caps the input.
  for (;;) {
    if (buffer_.size() > 0) {
      // Made only once a request starts, so that an idle connection does not hold one.
      if (!exchange_.parser) {
        exchange_.parser = std::make_unique<RequestParser>(state_->headerLimit);
      }
      error_code ec;
      const std::size_t used = exchange_.parser->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (exchange_.parser->is_header_done()) {
        exchange_.parser->eager(true);
        co_return HeaderResult{HeaderOutcome::complete, {}, begunAt};
      }
      if (ec == http::error::header_limit) co_return HeaderResult{HeaderOutcome::tooLarge, {}};
      if (ec && ec != http::error::need_more) {
        co_return HeaderResult{HeaderOutcome::malformed, describe(ec)};
      }
    }
    if (buffer_.size() >= state_->headerLimit) co_return HeaderResult{HeaderOutcome::tooLarge, {}};
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(readSize(512)), asTuple);
    // A shutdown may have ended an idle connection while this read waited.
    if (ec || closed() || phase_ == Phase::lingering) {
      co_return HeaderResult{HeaderOutcome::closed, {}};
    }
    buffer_.commit(n);
    begunAt = {};
    if (!started) {
      started = true;
      begunAt = Clock::now();
      startRequest(begunAt);
    }
  }
}

std::optional<Connection::Problem> Connection::refusal(const HeaderResult& header) {
  if (header.outcome == HeaderOutcome::tooLarge) return Problem{431, {}};
  if (header.outcome == HeaderOutcome::malformed) return Problem{400, std::string(header.detail)};
  return checkRequest();
}

std::optional<Connection::Problem> Connection::checkRequest() {
  RequestParser& parser = *exchange_.parser;
  httpcore::Request& request = parser.request();
  if (request.versionMinor >= 1 && parser.hostFields() == 0) {
    return Problem{400, "missing required Host header"};
  }
  if (parser.hostFields() > 1) return Problem{400, "too many Host headers"};
  if (parser.transferEncodingFields() > 1 ||
      (parser.transferEncodingFields() == 1 && !parser.onlyChunked())) {
    return Problem{501, "unsupported transfer encoding"};
  }
  if (request.target == "*") {
    request.rawPath = "*";
    request.path = "*";
    return std::nullopt;
  }
  const std::optional<std::string_view> origin = originForm(request.target);
  if (!origin) return Problem{400, "invalid request target"};
  auto parts = httpcore::parseTarget(*origin);
  if (!parts.ok()) return Problem{400, parts.error->text()};
  request.rawPath = std::move(parts.value.rawPath);
  request.path = std::move(parts.value.path);
  request.rawQuery = std::move(parts.value.rawQuery);
  return std::nullopt;
}

asio::awaitable<bool> Connection::serveRequest(HeaderResult header) {
  const Clock::time_point headerEnd =
      header.completedAt != Clock::time_point{} ? header.completedAt : Clock::now();
  exchange_.writeDeadline = after(headerEnd, state_->writeTimeout);
  if (auto problem = refusal(header)) {
    enter(Phase::writing, exchange_.writeDeadline);
    co_await refuse(problem->status, problem->detail);
    co_return false;
  }

  httpcore::Request& request = exchange_.parser->request();
  httpcore::Response response;
  if (request.method == "OPTIONS" && request.target == "*") {
    response.status = 200;
  } else {
    // The handler is called here rather than in a coroutine of its own: one frame fewer.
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
    if (!endHandling(response, std::move(failure))) co_return false;
  }
  if (closed()) co_return false;

  const Ending ending = decideEnding(request, response);
  const std::string_view body = frameAnswer(request, response, ending.keep);
  enter(Phase::writing, exchange_.writeDeadline);
  // Written here rather than through writeAll: most answers need no coroutine frame for it.
  std::string_view headLeft = head_;
  std::string_view bodyLeft = body;
  bool written = writeNow(headLeft, bodyLeft);
  if (written && !(headLeft.empty() && bodyLeft.empty())) {
    written = co_await writeRest(headLeft, bodyLeft);
  }
  if (written && ending.keep && !ending.drain) {
    finishRequest();
    keepBufferSmall();
    co_return true;
  }
  if (!written) {
    finishRequest();
    co_return false;
  }
  co_return co_await endExchange(ending);
}

void Connection::beginHandling(httpcore::Request& request) {
  exchange_.ctx = std::make_shared<cancel::Context>(socket_.get_executor());
  request.ctx = exchange_.ctx;
  if (!exchange_.parser->is_done()) {
    exchange_.body = std::make_shared<ConnectionBodyReader>(*this);
    request.body = exchange_.body;
  }
  // The manager's sweep starts watching the client once the handler has run for a while: a
  // handler that answers at once never pays for it.
  enter(Phase::handling, exchange_.writeDeadline);
}

bool Connection::endHandling(const httpcore::Response& response, std::string failure) {
  if (exchange_.watch != Watch::off && !closed()) {
    error_code ignored;
    socket_.cancel(ignored);
  }
  if (failure.empty() && (response.status < 200 || response.status > 999)) {
    failure = "invalid response status " + std::to_string(response.status);
  }
  if (failure.empty()) return true;
  state_->diagnose("http: handler failed serving " + peerText() + ": " + failure);
  return false;
}

Connection::Ending Connection::decideEnding(const httpcore::Request& request,
                                            const httpcore::Response& response) const {
  const RequestParser& parser = *exchange_.parser;
  // A handler that hit the body cap, or refused the body as too large, leaves a body of unknown
  // size unread: the connection ends after the answer rather than reading it.
  const errors::MaybeError bodyFailure = request.body ? request.body->failure() : std::nullopt;
  const bool bodyRefused =
      response.status == 413 || (bodyFailure && bodyFailure->is(httpcore::bodyTooLargeError()));
  Ending ending;
  ending.keep = parser.keep_alive() && exchange_.watch != Watch::clientGone && !state_->closing &&
                !exchange_.bodyError && !bodyRefused &&
                !hasToken(response.headers, "Connection", "close");
  if (!parser.is_done()) {
    // The answer goes out before any unread body is drained. It announces the close whenever the
    // close is already certain: a declared length whose part not yet buffered is beyond the drain
    // limit. A chunked body's size is unknown until drained, so its answer promises nothing and
    // the connection closes after it only if the drain fails.
    const auto remaining = parser.content_length_remaining();
    const bool beyondLimit =
        remaining && *remaining > buffer_.size() && *remaining - buffer_.size() > kDrainLimit;
    if (!ending.keep || (parser.expectContinue() && !exchange_.continueSent) || beyondLimit) {
      ending.keep = false;
      ending.linger = true;
    } else {
      ending.drain = true;
    }
  }
  return ending;
}

std::string_view Connection::frameAnswer(const httpcore::Request& request,
                                         const httpcore::Response& response, bool keep) {
  ConnectionField field = ConnectionField::handlers;
  if (!keep) {
    field = ConnectionField::close;
  } else if (request.versionMinor == 0) {
    field = ConnectionField::keepAlive;
  }
  const bool headRequest = request.method == "HEAD";
  head_.clear();
  appendResponseHead(head_, response, headRequest, field);
  const bool sendBody = !headRequest && statusHasBody(response.status);
  return sendBody ? std::string_view(response.body) : std::string_view();
}

asio::awaitable<bool> Connection::endExchange(const Ending& planned) {
  Ending ending = planned;
  if (ending.drain) {
    endHandlerState();
    enter(Phase::draining, exchange_.readDeadline);
    if (!co_await drainBody()) {
      ending.keep = false;
      ending.linger = true;
    }
  }
  finishRequest();
  if (!ending.keep) {
    if (ending.linger) co_await lingerClose();
    co_return false;
  }
  keepBufferSmall();
  co_return true;
}

void Connection::keepBufferSmall() {
  // A large request made the buffer grow; an idle connection keeps only a small one.
  if (buffer_.capacity() > 16 * 1024 && buffer_.size() < 4 * 1024) buffer_.shrink_to_fit();
}

void Connection::watchClient() {
  // Bytes already buffered belong to a pipelined request: that client has not gone away.
  if (closed() || buffer_.size() > 0) return;
  exchange_.watch = Watch::pending;
  socket_.async_receive(
      asio::buffer(&peekByte_, 1), tcp::socket::message_peek,
      [self = shared_from_this(), ctx = exchange_.ctx](const error_code& ec, std::size_t n) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec && n > 0) return;
        // End of stream or a failed socket: nobody waits for the answer.
        self->exchange_.watch = Watch::clientGone;
        ctx->cancel();
      });
}

void Connection::endHandlerState() {
  if (exchange_.ctx) {
    exchange_.ctx->cancel();
    exchange_.ctx.reset();
  }
  if (exchange_.body) {
    exchange_.body->detach();
    exchange_.body.reset();
  }
}

void Connection::finishRequest() {
  endHandlerState();
  exchange_ = Exchange{};
}

asio::awaitable<errors::Result<std::size_t>> Connection::readBody(std::span<char> buffer) {
  if (buffer.empty()) co_return errors::Result<std::size_t>{0, std::nullopt};
  co_return co_await pullBody(buffer.data(), buffer.size(),
                              std::min(exchange_.readDeadline, exchange_.writeDeadline));
}

asio::awaitable<errors::Result<std::size_t>> Connection::pullBody(char* sink, std::size_t room,
                                                                  Clock::time_point deadline) {
  using Result = errors::Result<std::size_t>;
  std::optional<errors::Error>& bodyError = exchange_.bodyError;
  if (bodyError) co_return Result{0, bodyError};
  if (!exchange_.parser || exchange_.parser->is_done() || room == 0) {
    co_return Result{0, std::nullopt};
  }
  RequestParser& parser = *exchange_.parser;
  if (sink != nullptr && parser.expectContinue() && !exchange_.continueSent &&
      parser.request().versionMinor >= 1) {
    exchange_.continueSent = true;
    if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n", {})) {
      bodyError = errors::Error("http: connection closed before the body was read");
      co_return Result{0, bodyError};
    }
  }
  parser.setSink(sink, room);
  // The body is read within the phase but may have a nearer deadline of its own.
  const Clock::time_point phaseDeadline = deadline_;
  deadline_ = deadline;
  // Every pass parses what is buffered or reads more; the deadline bounds the waits.
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        bodyError = errors::Error("http: malformed request body: " + ec.message());
        break;
      }
      if (parser.delivered() > 0 || parser.is_done()) break;
    }
    const std::size_t want = readSize(4096);
    if (want == 0) {
      // The buffer is full of a chunk header that never ends.
      bodyError = errors::Error("http: malformed request body: chunk header too long");
      break;
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), asTuple);
    if (ec || closed()) {
      if (phase_ == Phase::timedOut) {
        bodyError = errors::Error("i/o timeout");
      } else if (ec == asio::error::eof) {
        bodyError = errors::Error("unexpected EOF");
      } else {
        bodyError = errors::Error(ec ? ec.message() : "connection closed");
      }
      break;
    }
    buffer_.commit(n);
  }
  deadline_ = phaseDeadline;
  if (bodyError) co_return Result{0, bodyError};
  co_return Result{parser.delivered(), std::nullopt};
}

asio::awaitable<bool> Connection::drainBody() {
  // What is already buffered costs no wait, so only the rest counts against the limit.
  const std::size_t limit = buffer_.size() + kDrainLimit;
  std::size_t total = 0;
  // Every pass drops at least one byte or ends the drain.
  while (exchange_.parser && !exchange_.parser->is_done()) {
    auto piece = co_await pullBody(nullptr, limit + 1 - total, exchange_.readDeadline);
    if (!piece.ok()) co_return false;
    total += piece.value;
    if (total > limit) co_return false;
  }
  co_return true;
}

bool Connection::writeNow(std::string_view& head, std::string_view& body) {
  if (closed()) return false;
  // The socket is non-blocking: most answers leave in this one call, with no asynchronous
  // operation to set up; only what the kernel did not take waits for the socket.
  error_code ec;
  const std::size_t sent =
      socket_.write_some(std::array{asio::buffer(head), asio::buffer(body)}, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
  const std::size_t fromHead = std::min(sent, head.size());
  head.remove_prefix(fromHead);
  body.remove_prefix(sent - fromHead);
  return true;
}

asio::awaitable<bool> Connection::writeRest(std::string_view head, std::string_view body) {
  const std::array<asio::const_buffer, 2> rest{asio::buffer(head), asio::buffer(body)};
  auto [writeEc, n] = co_await asio::async_write(socket_, rest, asTuple);
  co_return !writeEc && !closed();
}

asio::awaitable<bool> Connection::writeAll(std::string_view head, std::string_view body) {
  if (!writeNow(head, body)) co_return false;
  if (head.empty() && body.empty()) co_return true;
  co_return co_await writeRest(head, body);
}

asio::awaitable<void> Connection::refuse(int status, std::string_view detail) {
  httpcore::Response response;
  response.status = status;
  response.headers.add("Content-Type", "text/plain; charset=utf-8");
  response.body = std::to_string(status) + " " + reasonPhrase(status);
  if (!detail.empty()) response.body.append(": ").append(detail);
  head_.clear();
  appendResponseHead(head_, response, false, ConnectionField::close);
  const bool written = co_await writeAll(head_, response.body);
  finishRequest();
  if (written) co_await lingerClose();
}

asio::awaitable<void> Connection::lingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || closed()) co_return;
  enter(Phase::lingering, Clock::now() + kLingerTime);
  co_await linger();
}

asio::awaitable<void> Connection::linger() {
  // A connection that a shutdown has let go is no longer swept: a timer of its own ends it.
  std::optional<asio::steady_timer> timer;
  if (!is_linked()) {
    timer.emplace(socket_.get_executor(), deadline_);
    timer->async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->expire();
    });
  }
  buffer_.clear();
  for (int i = 0; i < kLingerReads && !closed(); ++i) {
    auto [readEc, n] = co_await socket_.async_read_some(buffer_.prepare(readSize(4096)), asTuple);
    if (readEc || closed()) break;
  }
  if (timer) timer->cancel();
  close();
}

void Connection::dropInput() {
  char sink[4096];
  error_code ec;
  for (int i = 0; i < kLingerReads && !ec; ++i) {
    if (socket_.read_some(asio::buffer(sink), ec) == 0) break;
  }
}

std::string Connection::peerText() const {
  error_code ec;
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (ec) return "unknown peer";
  const auto address = peer.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(peer.port());
}

}  // namespace httpserver
