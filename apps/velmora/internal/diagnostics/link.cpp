#include "diagnostics/link.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "tcpconnect/dial.hpp"

namespace velmora::diagnostics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Socket = asio::ip::tcp::socket;
using WebSocket = websocket::stream<Socket>;

// Session is one open link: the stream, and the wake-up of the task that closes it at the stop.
struct Link::Session {
  explicit Session(Socket socket)
      : ws(std::move(socket)), wake(ws.get_executor(), asio::steady_timer::time_point::max()) {}
  WebSocket ws;
  asio::steady_timer wake;
  bool upgraded = false;  // the subscription may be sent and ended
  bool over = false;      // the reading has ended; nothing is left to close
  bool stopping = false;  // the link stops: end the subscription and close
};

namespace {

// kShrinkAbove is the read buffer's size beyond which it is given back after a message, so that
// one large message does not keep its room for the life of the link.
constexpr std::size_t kShrinkAbove = 64 << 10;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

errors::Error linkError(std::string_view step, const boost::system::error_code& ec) {
  return errors::Error(std::string(step) + ": " + lowerFirst(ec.message()));
}

// readEnded names why reading stopped, with the peer's close code when it sent one.
errors::Error readEnded(const WebSocket& ws, const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) {
    return errors::Error("rosbridge closed the connection (code " +
                         std::to_string(static_cast<unsigned>(ws.reason().code)) + ")");
  }
  if (ec == websocket::error::message_too_big) {
    return errors::Error("a message larger than " + std::to_string(kMaxMessageBytes >> 20) +
                         " MiB");
  }
  return linkError("read", ec);
}

// closeAtStop waits until the link stops or its session ends; at a stop it ends the subscription
// and closes the link, which ends the reading.
asio::awaitable<void> closeAtStop(std::shared_ptr<Link::Session> session, std::string unsubscribe) {
  // The flags are read before the wait: a wake-up that came before it started would be lost.
  if (!session->stopping && !session->over) {
    co_await session->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (session->over) co_return;
  auto [writeEc, n] = co_await session->ws.async_write(asio::buffer(unsubscribe),
                                                       asio::as_tuple(asio::use_awaitable));
  if (session->over) co_return;
  auto [closeEc] = co_await session->ws.async_close(websocket::close_code::normal,
                                                    asio::as_tuple(asio::use_awaitable));
  (void)writeEc;
  (void)closeEc;  // the reading ends either way, within the handshake limit
}

}  // namespace

std::string rosbridgeAddress(const std::string& host, std::uint16_t port) {
  return tcpconnect::joinHostPort(host.empty() ? "127.0.0.1" : host, std::to_string(port));
}

std::string subscribeText(std::string_view id, std::string_view topic, std::string_view type) {
  boost::json::object op;
  op["op"] = "subscribe";
  op["id"] = id;
  op["topic"] = topic;
  op["type"] = type;
  return boost::json::serialize(op);
}

std::string unsubscribeText(std::string_view id, std::string_view topic) {
  boost::json::object op;
  op["op"] = "unsubscribe";
  op["id"] = id;
  op["topic"] = topic;
  return boost::json::serialize(op);
}

std::chrono::milliseconds backoffDelay(unsigned failures, double jitter,
                                       std::chrono::milliseconds first,
                                       std::chrono::milliseconds cap) {
  std::chrono::milliseconds full = std::min(first, cap);
  for (unsigned i = 0; i < failures && full < cap; ++i) full = std::min(full * 2, cap);
  jitter = std::clamp(jitter, 0.0, 1.0);
  const auto half = full.count() / 2;
  return std::chrono::milliseconds(
      half + static_cast<long long>(static_cast<double>(full.count() - half) * jitter));
}

Link::Link(asio::any_io_executor executor, LinkOptions options, LinkEvents events)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      events_(std::move(events)),
      backoff_(executor_),
      random_(static_cast<std::minstd_rand::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid())) {}

void Link::stop() {
  if (stopping_) return;
  stopping_ = true;
  backoff_.cancel();
  if (attempt_) attempt_->cancel();
  if (!session_ || session_->over) return;
  if (session_->upgraded) {
    session_->stopping = true;
    session_->wake.cancel();
  } else {
    // In the middle of the upgrade: there is no subscription to end yet.
    boost::system::error_code ignored;
    beast::get_lowest_layer(session_->ws).close(ignored);
  }
}

asio::awaitable<void> Link::run() {
  unsigned failures = 0;
  while (!stopping_) {
    bool opened = false;
    errors::MaybeError err;
    try {
      err = co_await connectOnce(opened);
    } catch (const std::exception& e) {
      err = errors::Error(std::string("link: ") + e.what());
    }
    if (stopping_) break;
    if (!err) err = errors::Error("link ended");
    if (opened) {
      failures = 0;
      if (events_.lost) events_.lost(*err);
    } else if (events_.failed) {
      events_.failed(*err);
    }
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    backoff_.expires_after(
        backoffDelay(failures, jitter(random_), options_.backoffFirst, options_.backoffCap));
    if (failures < 32) ++failures;
    co_await backoff_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<errors::MaybeError> Link::connectOnce(bool& opened) {
  attempt_ = std::make_shared<cancel::Context>(executor_);
  auto dialed = co_await tcpconnect::dial(options_.address, options_.connectTimeout, attempt_);
  attempt_.reset();
  if (!dialed.ok()) co_return dialed.error;
  if (stopping_) co_return std::nullopt;

  auto session = std::make_shared<Session>(std::move(*dialed.value));
  session_ = session;
  WebSocket& ws = session->ws;
  websocket::stream_base::timeout limits;
  limits.handshake_timeout = options_.handshakeTimeout;
  limits.idle_timeout = options_.idleTimeout;
  limits.keep_alive_pings = true;
  ws.set_option(limits);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "velmora-diagnostics");
  }));
  ws.read_message_max(kMaxMessageBytes);

  struct EndSession {
    std::shared_ptr<Session> session;
    std::shared_ptr<Session>& current;
    ~EndSession() {
      session->over = true;
      session->wake.cancel();
      current.reset();
    }
  } end{session, session_};

  websocket::response_type answer;
  auto [upgradeEc] = co_await ws.async_handshake(answer, options_.address, "/",
                                                 asio::as_tuple(asio::use_awaitable));
  if (upgradeEc == websocket::error::upgrade_declined) {
    co_return errors::Error("websocket upgrade refused: " + std::to_string(answer.result_int()) +
                            " " + std::string(answer.reason()));
  }
  if (upgradeEc) co_return linkError("websocket upgrade", upgradeEc);
  const std::string subscribe = subscribeText(options_.id, options_.topic, options_.type);
  auto [subscribeEc, sent] =
      co_await ws.async_write(asio::buffer(subscribe), asio::as_tuple(asio::use_awaitable));
  if (subscribeEc) co_return linkError("subscribe", subscribeEc);
  if (stopping_) co_return std::nullopt;

  session->upgraded = true;
  opened = true;
  if (events_.connected) events_.connected();
  asio::co_spawn(executor_, closeAtStop(session, unsubscribeText(options_.id, options_.topic)),
                 asio::detached);
  beast::flat_buffer buffer;
  for (;;) {
    auto [readEc, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (readEc) {
      if (stopping_) co_return std::nullopt;
      co_return readEnded(ws, readEc);
    }
    if (ws.got_text()) {
      const auto data = buffer.cdata();
      if (events_.text) {
        events_.text(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
    } else if (events_.unusable) {
      events_.unusable("a binary message");
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > kShrinkAbove) buffer = beast::flat_buffer();
  }
}

}  // namespace velmora::diagnostics
