#include "diagnostics/link.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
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
#include <type_traits>
#include <utility>

#include "tcpconnect/dial.hpp"

namespace velmora::diagnostics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// LinkSocket is the link's TCP socket. Its WebSocket teardown closes it at once instead of
// waiting for the server to close first: after a close frame, in either direction, nothing more
// is read, and a peer that keeps sending (the rest of an over-long frame) or keeps the
// connection open must not hold the link's end for the closing limit.
class LinkSocket : public asio::ip::tcp::socket {
 public:
  explicit LinkSocket(asio::ip::tcp::socket socket) : asio::ip::tcp::socket(std::move(socket)) {}
};

template <class Handler>
void async_teardown(beast::role_type, LinkSocket& socket, Handler&& handler) {
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  asio::post(socket.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler),
                                                              boost::system::error_code{}));
}

template <class Handler>
void async_teardown(beast::role_type role, asio::ssl::stream<LinkSocket>& stream,
                    Handler&& handler) {
  // No close_notify exchange either: the WebSocket close frame already ended the session.
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<LinkSocket>;
using TlsWs = websocket::stream<asio::ssl::stream<LinkSocket>>;

// Session is one link, open or opening: the wake-up of the task that closes it at the stop, and
// the state both share.
struct Link::Session {
  explicit Session(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  virtual ~Session() = default;
  // closeNow drops the connection, in the middle of a handshake for instance.
  virtual void closeNow() = 0;
  asio::steady_timer wake;
  bool upgraded = false;  // the subscriptions may be sent and ended
  bool over = false;      // the reading has ended; nothing is left to close
  bool stopping = false;  // the link stops: end the subscriptions and close
};

namespace {

template <class Ws>
struct SessionOn : Link::Session {
  template <class... Args>
  explicit SessionOn(const asio::any_io_executor& ex, Args&&... args)
      : Session(ex), ws(std::forward<Args>(args)...) {}
  void closeNow() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
  Ws ws;
};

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
template <class Ws>
errors::Error readEnded(const Ws& ws, const boost::system::error_code& ec) {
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

// tlsFailed names why a TLS handshake failed: the certificate check's own reason when it was
// that (expired, unknown issuer, name mismatch), and a hint when the server answered without TLS
// (a plain server may answer the hello with its own text, a close or a reset).
errors::Error tlsFailed(SSL* ssl, const boost::system::error_code& ec, bool timedOut,
                        std::chrono::steady_clock::duration limit) {
  if (timedOut) {
    return errors::Error(
        "TLS handshake: no answer within " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
        " ms");
  }
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return errors::Error(std::string("TLS handshake: certificate refused: ") +
                         X509_verify_cert_error_string(verified));
  }
  const bool plain =
      ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
      ec == asio::error::connection_reset ||
      (ec.category() == asio::error::get_ssl_category() &&
       ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER);
  errors::Error err = linkError("TLS handshake", ec);
  if (plain) return errors::Error(err.text() + " (the port may not serve TLS)");
  return err;
}

// closeAtStop waits until the link stops or its session ends; at a stop it ends the
// subscriptions and closes the link, which ends the reading.
template <class Ws>
asio::awaitable<void> closeAtStop(std::shared_ptr<Link::Session> session, Ws& ws,
                                  std::vector<std::string> unsubscribes) {
  // The flags are read before the wait: a wake-up that came before it started would be lost.
  if (!session->stopping && !session->over) {
    co_await session->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  for (const std::string& unsubscribe : unsubscribes) {
    if (session->over) co_return;
    auto [writeEc, n] =
        co_await ws.async_write(asio::buffer(unsubscribe), asio::as_tuple(asio::use_awaitable));
    if (writeEc) break;
  }
  if (session->over) co_return;
  auto [closeEc] =
      co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  (void)closeEc;  // the reading ends either way, within the handshake limit
}

}  // namespace

errors::Result<std::shared_ptr<asio::ssl::context>> tlsContext(const std::string& caFile) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec) {
    if (caFile.empty()) {
      context->set_default_verify_paths(ec);
    } else {
      context->load_verify_file(caFile, ec);
    }
  }
  if (ec) {
    return {nullptr, errors::Error((caFile.empty() ? std::string("system trust store")
                                                   : "diagnostics.caFile: " + caFile) +
                                   ": " + lowerFirst(ec.message()))};
  }
  return {std::move(context), std::nullopt};
}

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

bool linkSettled(std::chrono::steady_clock::duration upFor, std::size_t delivered) {
  return upFor >= kSettledAfter && delivered > 0;
}

std::optional<LinkLog::Line> LinkLog::connected() {
  if (connectTold_) return std::nullopt;
  connectTold_ = true;
  return Line{Kind::connected, {}, 0};
}

std::optional<LinkLog::Line> LinkLog::failed(std::string error, Clock::time_point now) {
  if (failureTold_) return std::nullopt;
  failureTold_ = true;
  connectTold_ = false;
  lastLine_ = now;
  return Line{Kind::failed, std::move(error), 0};
}

std::optional<LinkLog::Line> LinkLog::lost(std::string error, bool settled, Clock::time_point now) {
  if (settled) {
    // The outage before this link is over; this loss begins the next one.
    failureTold_ = false;
    lossTold_ = false;
  }
  if (!lossTold_) {
    // Failures that follow a loss are the same outage: the loss line tells it.
    lossTold_ = true;
    failureTold_ = true;
    connectTold_ = false;
    lastLine_ = now;
    return Line{Kind::lost, std::move(error), std::exchange(untold_, 0)};
  }
  ++untold_;
  untoldError_ = std::move(error);
  return due(now);
}

std::optional<LinkLog::Line> LinkLog::due(Clock::time_point now) {
  if (untold_ == 0 || (lastLine_ && now - *lastLine_ < kPeriod)) return std::nullopt;
  lastLine_ = now;
  return Line{Kind::lost, std::move(untoldError_), std::exchange(untold_, 0)};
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
    // In the middle of a handshake: there is no subscription to end yet.
    session_->closeNow();
  }
}

asio::awaitable<void> Link::run() {
  unsigned failures = 0;
  while (!stopping_) {
    Opened opened;
    errors::MaybeError err;
    try {
      err = co_await connectOnce(opened);
    } catch (const std::exception& e) {
      err = errors::Error(std::string("link: ") + e.what());
    }
    if (stopping_) break;
    if (!err) err = errors::Error("link ended");
    if (opened.opened) {
      const bool settled =
          linkSettled(std::chrono::steady_clock::now() - opened.at, opened.delivered);
      if (settled) failures = 0;
      if (events_.lost) events_.lost(*err, settled);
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

asio::awaitable<errors::MaybeError> Link::connectOnce(Opened& opened) {
  attempt_ = std::make_shared<cancel::Context>(executor_);
  auto dialed = co_await tcpconnect::dial(options_.address, options_.connectTimeout, attempt_);
  attempt_.reset();
  if (!dialed.ok()) co_return dialed.error;
  if (stopping_) co_return std::nullopt;
  LinkSocket socket(std::move(*dialed.value));
  if (!options_.tls) {
    auto session = std::make_shared<SessionOn<PlainWs>>(executor_, std::move(socket));
    co_return co_await talk(session, session->ws, opened);
  }
  auto session = std::make_shared<SessionOn<TlsWs>>(executor_, std::move(socket), *options_.tls);
  co_return co_await talk(session, session->ws, opened);
}

template <class Ws>
asio::awaitable<errors::MaybeError> Link::talk(std::shared_ptr<Session> session, Ws& ws,
                                               Opened& opened) {
  session_ = session;
  struct EndSession {
    std::shared_ptr<Session> session;
    std::shared_ptr<Session>& current;
    ~EndSession() {
      session->over = true;
      session->wake.cancel();
      current.reset();
    }
  } end{session, session_};

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    SSL* ssl = ws.next_layer().native_handle();
    const std::string& name = options_.serverName;
    boost::system::error_code notIp;
    asio::ip::make_address(name, notIp);
    // An IP address is checked against the certificate's addresses and never sent as SNI.
    const bool named = notIp
                           ? SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
                                 SSL_set1_host(ssl, name.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    if (!named) co_return errors::Error("TLS: cannot check the server's name " + name);
    // The handshake has the upgrade's limit; a peer that stalls in it is dropped then.
    struct Race {
      bool done = false;
      bool timedOut = false;
    };
    auto race = std::make_shared<Race>();
    asio::steady_timer limit(executor_, options_.handshakeTimeout);
    limit.async_wait([race, session](const boost::system::error_code& ec) {
      if (ec || race->done) return;
      race->timedOut = true;
      session->closeNow();
    });
    auto [tlsEc] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                            asio::as_tuple(asio::use_awaitable));
    race->done = true;
    limit.cancel();
    if (stopping_) co_return std::nullopt;
    if (tlsEc) co_return tlsFailed(ssl, tlsEc, race->timedOut, options_.handshakeTimeout);
  }

  websocket::stream_base::timeout limits;
  limits.handshake_timeout = options_.handshakeTimeout;
  limits.idle_timeout = options_.idleTimeout;
  limits.keep_alive_pings = true;
  ws.set_option(limits);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "velmora-diagnostics");
  }));
  ws.read_message_max(kMaxMessageBytes);

  websocket::response_type answer;
  auto [upgradeEc] = co_await ws.async_handshake(answer, options_.address, options_.path,
                                                 asio::as_tuple(asio::use_awaitable));
  if (upgradeEc == websocket::error::upgrade_declined) {
    co_return errors::Error("websocket upgrade refused: " + std::to_string(answer.result_int()) +
                            " " + std::string(answer.reason()));
  }
  if (upgradeEc) co_return linkError("websocket upgrade", upgradeEc);
  std::vector<std::string> unsubscribes;
  for (const std::string& topic : options_.topics) {
    const std::string subscribe = subscribeText(options_.id, topic, options_.type);
    auto [subscribeEc, sent] =
        co_await ws.async_write(asio::buffer(subscribe), asio::as_tuple(asio::use_awaitable));
    if (subscribeEc) co_return linkError("subscribe", subscribeEc);
    if (stopping_) co_return std::nullopt;
    unsubscribes.push_back(unsubscribeText(options_.id, topic));
  }

  session->upgraded = true;
  opened.opened = true;
  opened.at = std::chrono::steady_clock::now();
  if (events_.connected) events_.connected();
  asio::co_spawn(executor_, closeAtStop(session, ws, std::move(unsubscribes)), asio::detached);
  beast::flat_buffer buffer;
  for (;;) {
    auto [readEc, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (readEc) {
      if (stopping_) co_return std::nullopt;
      co_return readEnded(ws, readEc);
    }
    ++opened.delivered;
    if (ws.got_text()) {
      const auto data = buffer.cdata();
      if (events_.text) {
        events_.text(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
    } else if (events_.unusable) {
      // The writer never asks for a binary encoding: a server in its binary mode sends nothing
      // else.
      events_.unusable("a binary message (the server may run in its binary BSON mode)");
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > kShrinkAbove) buffer = beast::flat_buffer();
  }
}

}  // namespace velmora::diagnostics
