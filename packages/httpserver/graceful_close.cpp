// How a connection ends in order: draining an unread body to keep the connection, lingering
// after the answer so that unread input does not turn the close into a reset, and the orderly end
// of idle connections at shutdown.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "httpserver/connection.hpp"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr int kLingerReads = 1024;

}  // namespace

asio::awaitable<bool> Connection::endExchange(const Ending& planned) {
  Ending ending = planned;
  if (ending == Ending::drainThenKeep) {
    // The handler is done: its context ends and its body reader reads no more.
    if (ctx_) ctx_->cancel();
    if (body_) body_->detach();
    enter(Phase::draining, readDeadline_);
    if (co_await drainBody()) co_return true;
    ending = Ending::lingerThenClose;
  }
  finishRequest();
  if (ending == Ending::lingerThenClose) co_await lingerClose();
  co_return false;
}

asio::awaitable<bool> Connection::drainBody() {
  // What is already buffered costs no wait, so only the rest counts against the limit.
  const std::size_t limit = buffer_.size() + kDrainLimit;
  std::size_t total = 0;
  // Every pass drops at least one byte or ends the drain.
  while (parser_ && !parser_->is_done()) {
    auto piece = co_await pullBody(nullptr, limit + 1 - total);
    if (!piece.ok()) co_return false;
    total += piece.value;
    if (total > limit) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::lingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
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
  for (int i = 0; i < kLingerReads; ++i) {
    auto [readEc, n] = co_await socket_.asyncReadSome(buffer_.prepare(readSize(4096)),
                                                      asio::as_tuple(asio::use_awaitable));
    if (readEc) break;
  }
  if (timer) timer->cancel();
  close();
}

void Connection::endIdle() {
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

void Connection::dropInput() {
  char sink[4096];
  error_code ec;
  for (int i = 0; i < kLingerReads && !ec; ++i) {
    if (socket_.read_some(asio::buffer(sink), ec) == 0) break;
  }
}

void Connection::expire() {
  enter(Phase::timedOut);
  if (ctx_) ctx_->cancel();
  error_code ec;
  socket_.close(ec);
}

void Connection::close() {
  enter(Phase::closed);
  error_code ec;
  socket_.close(ec);
}

}  // namespace httpserver
