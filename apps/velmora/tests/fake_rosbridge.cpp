#include "fake_rosbridge.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <optional>
#include <tuple>

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

using WebSocket = websocket::stream<tcp::socket>;

// Outgoing is one thing to send on a connection; a connection sends them one after another, as
// the stream allows only one write at a time.
struct Outgoing {
  enum class Kind { text, binary, pings, rawAndClose } kind;
  std::shared_ptr<const std::string> data;
  std::size_t pings = 0;
};

struct Conn {
  explicit Conn(tcp::socket socket) : ws(std::move(socket)) {}
  WebSocket ws;
  std::deque<Outgoing> queue;
  bool sending = false;
};

struct FakeRosbridge::State {
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  Greeting greeting = Greeting::websocket;
  std::list<std::shared_ptr<Conn>> upgraded;     // I/O thread only
  std::list<std::shared_ptr<tcp::socket>> held;  // silent connections, I/O thread only

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  std::size_t clientCloses = 0;
  std::size_t connections = 0;

  template <class Pred>
  bool waitFor(Millis limit, Pred pred) const {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, limit, pred);
  }
  void record(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mu);
      change();
    }
    changed.notify_all();
  }
};

namespace {

using State = FakeRosbridge::State;

asio::awaitable<void> serveWebSocket(State* state, std::shared_ptr<Conn> conn) {
  WebSocket* ws = &conn->ws;
  auto [acceptEc] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
  if (acceptEc) co_return;
  state->upgraded.push_back(conn);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == websocket::error::closed) state->record([&] { ++state->clientCloses; });
      break;
    }
    std::string text = beast::buffers_to_string(buffer.cdata());
    buffer.consume(buffer.size());
    state->record([&] { state->received.push_back(std::move(text)); });
  }
  state->upgraded.remove(conn);
}

asio::awaitable<void> answerWithError(std::shared_ptr<tcp::socket> socket) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto [readEc, n] = co_await beast::http::async_read(*socket, buffer, request,
                                                      asio::as_tuple(asio::use_awaitable));
  if (readEc) co_return;
  static const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // The connection ends after the answer whether or not it went out.
  co_await asio::async_write(*socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
}

// The server's tasks refer to its state without owning it: the state owns the I/O context, whose
// end destroys the tasks still pending.
asio::awaitable<void> acceptLoop(State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !state->acceptor->is_open()) co_return;
    if (ec) continue;
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    state->record([&] { ++state->connections; });
    switch (state->greeting) {
      case FakeRosbridge::Greeting::websocket: {
        auto conn = std::make_shared<Conn>(std::move(socket));
        asio::co_spawn(state->io, serveWebSocket(state, conn), asio::detached);
        break;
      }
      case FakeRosbridge::Greeting::silent:
        state->held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        break;
      case FakeRosbridge::Greeting::httpError:
        asio::co_spawn(state->io, answerWithError(std::make_shared<tcp::socket>(std::move(socket))),
                       asio::detached);
        break;
    }
  }
}

// onIoThread runs job on the server's thread and waits until it has run.
void onIoThread(State& state, std::function<void()> job) {
  std::promise<void> done;
  asio::post(state.io, [&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

// sendAll sends what the connection's queue holds until it is empty.
asio::awaitable<void> sendAll(std::shared_ptr<Conn> conn) {
  conn->sending = true;
  while (!conn->queue.empty()) {
    Outgoing next = std::move(conn->queue.front());
    conn->queue.pop_front();
    boost::system::error_code ec;
    switch (next.kind) {
      case Outgoing::Kind::pings:
        for (std::size_t i = 0; i < next.pings && !ec; ++i) {
          std::tie(ec) = co_await conn->ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
        }
        break;
      case Outgoing::Kind::text:
      case Outgoing::Kind::binary:
        conn->ws.binary(next.kind == Outgoing::Kind::binary);
        std::tie(ec, std::ignore) = co_await conn->ws.async_write(
            asio::buffer(*next.data), asio::as_tuple(asio::use_awaitable));
        break;
      case Outgoing::Kind::rawAndClose: {
        tcp::socket& socket = beast::get_lowest_layer(conn->ws);
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(*next.data),
                                                               asio::as_tuple(asio::use_awaitable));
        socket.close(ec);
        break;
      }
    }
    // A client that has gone misses the rest, as it would from a real server.
    if (ec) conn->queue.clear();
  }
  conn->sending = false;
}

void enqueue(State& state, Outgoing item) {
  for (const auto& conn : state.upgraded) {
    conn->queue.push_back(item);
    if (!conn->sending) asio::co_spawn(state.io, sendAll(conn), asio::detached);
  }
}

}  // namespace

FakeRosbridge::FakeRosbridge(std::uint16_t port, Greeting greeting)
    : state_(std::make_unique<State>()) {
  state_->greeting = greeting;
  boost::system::error_code ec;
  tcp::acceptor acceptor(state_->io);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  // The programs under test are started after the server: they must not inherit its sockets.
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(64, ec);
  if (ec) {
    std::fprintf(stderr, "rosbridge stand-in: cannot listen on 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(port), ec.message().c_str());
    return;
  }
  port_ = acceptor.local_endpoint().port();
  state_->acceptor.emplace(std::move(acceptor));
  asio::co_spawn(state_->io, acceptLoop(state_.get()), asio::detached);
  thread_ = std::thread([state = state_.get()] {
    auto guard = asio::make_work_guard(state->io);
    state->io.run();
  });
}

FakeRosbridge::~FakeRosbridge() {
  if (!thread_.joinable()) return;
  stop();
  state_->io.stop();
  thread_.join();
}

void FakeRosbridge::setGreeting(Greeting greeting) {
  onIoThread(*state_, [&] { state_->greeting = greeting; });
}

std::vector<std::string> FakeRosbridge::received() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->received;
}

bool FakeRosbridge::waitReceived(std::size_t count, Millis limit) const {
  return state_->waitFor(limit, [&] { return state_->received.size() >= count; });
}

bool FakeRosbridge::waitClientClosed(std::size_t count, Millis limit) const {
  return state_->waitFor(limit, [&] { return state_->clientCloses >= count; });
}

bool FakeRosbridge::waitConnections(std::size_t count, Millis limit) const {
  return state_->waitFor(limit, [&] { return state_->connections >= count; });
}

void FakeRosbridge::publish(std::string text) {
  auto data = std::make_shared<const std::string>(std::move(text));
  onIoThread(*state_, [&] { enqueue(*state_, {Outgoing::Kind::text, data}); });
}

void FakeRosbridge::sendBinary(std::string bytes) {
  auto data = std::make_shared<const std::string>(std::move(bytes));
  onIoThread(*state_, [&] { enqueue(*state_, {Outgoing::Kind::binary, data}); });
}

void FakeRosbridge::ping(std::size_t count) {
  onIoThread(*state_, [&] { enqueue(*state_, {Outgoing::Kind::pings, nullptr, count}); });
}

void FakeRosbridge::sendRawAndClose(std::string bytes) {
  auto data = std::make_shared<const std::string>(std::move(bytes));
  onIoThread(*state_, [&] { enqueue(*state_, {Outgoing::Kind::rawAndClose, data}); });
}

void FakeRosbridge::stop() {
  onIoThread(*state_, [&] {
    boost::system::error_code ec;
    if (state_->acceptor) state_->acceptor->close(ec);
    for (const auto& conn : state_->upgraded) beast::get_lowest_layer(conn->ws).close(ec);
    for (const auto& socket : state_->held) socket->close(ec);
    state_->held.clear();
  });
}

}  // namespace velmora::testing
