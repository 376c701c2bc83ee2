#include "fake_rosbridge.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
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

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// Outgoing is one thing to send on a connection; a connection sends them one after another, as
// the stream allows only one write at a time.
struct Outgoing {
  enum class Kind { text, binary, pings, raw, rawAndClose } kind;
  // Shared, so that one payload serves many connections without being copied; null for pings,
  // which use only the count below.
  std::shared_ptr<const std::string> data;
  std::size_t pings = 0;
};

// Conn is one upgraded connection, plain or over TLS.
struct Conn {
  virtual ~Conn() = default;
  // push queues item and starts the sending when it is idle.
  virtual void push(asio::io_context& io, Outgoing item) = 0;
  // Callers hold connections by this base type, so plain and TLS ones share a single list.
  virtual void close() = 0;
};

struct FakeRosbridge::State {
  // Declared first and so destroyed last: the acceptor and the sockets in the members below are
  // bound to this context.
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;
  Greeting greeting = Greeting::websocket;
  std::string path = "/";
  std::list<std::shared_ptr<Conn>> upgraded;     // I/O thread only
  std::list<std::shared_ptr<tcp::socket>> held;  // silent connections, I/O thread only

  // Guards the received messages and the counters below, which the I/O thread writes and the
  // test's thread reads.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  std::size_t clientCloses = 0;
  // Counted when TCP accepts, before any TLS handshake or upgrade.
  std::size_t connections = 0;
  std::size_t pings = 0;
  std::size_t refused = 0;

  // Checks pred first and again after each wake-up, and returns its last value when limit runs
  // out. pred runs with mu held, so it reads the fields directly and must not call a method that
  // locks mu.
  template <class Pred>
  bool waitFor(Millis limit, Pred pred) const {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, limit, pred);
  }
  // Makes the change under the lock but notifies after releasing it, so a woken waiter need not
  // block on mu at once.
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

template <class Ws>
struct ConnOn : Conn, std::enable_shared_from_this<ConnOn<Ws>> {
  template <class... Args>
  explicit ConnOn(Args&&... args) : ws(std::forward<Args>(args)...) {}
  Ws ws;
  std::deque<Outgoing> queue;
  // True while a sendAll coroutine is draining the queue; push then only appends.
  bool sending = false;

  void push(asio::io_context& io, Outgoing item) override;
  // Closes the TCP socket itself, with no WebSocket close frame and no TLS closure. A read pending
  // on the connection then fails, which ends its serving coroutine.
  void close() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }
};

// sendAll sends what the connection's queue holds until it is empty.
template <class Ws>
asio::awaitable<void> sendAll(std::shared_ptr<ConnOn<Ws>> conn) {
  conn->sending = true;
  while (!conn->queue.empty()) {
    // Moved out before the first suspension: push may append to the queue meanwhile, and next
    // keeps the payload alive until the write is done.
    Outgoing next = std::move(conn->queue.front());
    conn->queue.pop_front();
    boost::system::error_code ec;
    switch (next.kind) {
      case Outgoing::Kind::pings:
        // Sends empty pings one by one and stops at the first error.
        for (std::size_t i = 0; i < next.pings && !ec; ++i) {
          std::tie(ec) = co_await conn->ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
        }
        break;
      case Outgoing::Kind::text:
      case Outgoing::Kind::binary:
        // The stream keeps this setting between messages, so it is set anew for each one.
        conn->ws.binary(next.kind == Outgoing::Kind::binary);
        std::tie(ec, std::ignore) = co_await conn->ws.async_write(
            asio::buffer(*next.data), asio::as_tuple(asio::use_awaitable));
        break;
      case Outgoing::Kind::raw:
      case Outgoing::Kind::rawAndClose: {
        // Writes below the WebSocket layer, so the bytes go out without framing and can form a
        // malformed frame. Over TLS the next layer is the TLS stream, so they are still encrypted.
        std::tie(ec, std::ignore) = co_await asio::async_write(
            conn->ws.next_layer(), asio::buffer(*next.data), asio::as_tuple(asio::use_awaitable));
        // Closes even when the write failed. Items still queued behind this one then fail and are
        // dropped.
        if (next.kind == Outgoing::Kind::rawAndClose) conn->close();
        break;
      }
    }
    // A client that has gone misses the rest, as it would from a real server.
    if (ec) conn->queue.clear();
  }
  conn->sending = false;
}

template <class Ws>
void ConnOn<Ws>::push(asio::io_context& io, Outgoing item) {
  queue.push_back(std::move(item));
  // The shared pointer keeps the connection alive until the sending ends, even if it has left the
  // list of upgraded ones. If a sender is already running, its loop picks the new item up.
  if (!sending) asio::co_spawn(io, sendAll<Ws>(this->shared_from_this()), asio::detached);
}

// answer writes a whole HTTP answer and closes the connection after it, whether or not it went
// out.
template <class Stream>
asio::awaitable<void> answer(Stream& stream, std::string text) {
  co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  // Ends the sending side first, so the client sees the end of the stream after the answer. This
  // acts on TCP directly, so a TLS client gets no closure alert.
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignored);
  beast::get_lowest_layer(stream).close(ignored);
}

// serveWebSocket reads the upgrade request, refuses another path, and then records what the
// client sends.
template <class Ws>
asio::awaitable<void> serveWebSocket(State* state, std::shared_ptr<ConnOn<Ws>> conn) {
  Ws* ws = &conn->ws;
  // Decided at compile time, as the plain stream's next layer is a bare socket with no handshake
  // to call.
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto [tlsEc] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
    if (tlsEc) co_return;
  }
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  // The request is read as ordinary HTTP, so that path and greeting can be judged before the
  // upgrade; async_accept later takes the parsed request.
  auto [readEc, n] = co_await beast::http::async_read(ws->next_layer(), buffer, request,
                                                      asio::as_tuple(asio::use_awaitable));
  if (readEc) co_return;
  // The whole target is compared, query included: with path "/", a request for "/?a=1" is refused.
  if (request.target() != state->path) {
    state->record([&] { ++state->refused; });
    co_await answer(ws->next_layer(),
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_return;
  }
  if (state->greeting == FakeRosbridge::Greeting::httpError) {
    co_await answer(ws->next_layer(),
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: "
                    "close\r\n\r\n");
    co_return;
  }
  // Beast calls this from within a read, so pings are counted while the loop below is reading.
  // Beast answers them with pongs by itself.
  ws->control_callback([state](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) state->record([&] { ++state->pings; });
  });
  auto [acceptEc] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (acceptEc) co_return;
  // Fixed at the upgrade: a later setGreeting does not change this connection.
  const bool closeAfterFirst = state->greeting == FakeRosbridge::Greeting::closeAfterSubscribe;
  // From here on published items reach this connection. A test that has only waited for the
  // connection count may publish too early, while one that has seen a message from the client
  // knows it is listed.
  state->upgraded.push_back(conn);
  for (;;) {
    auto [ec, got] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Reported only after a proper close handshake; a dropped TCP connection ends the loop
      // without being counted.
      if (ec == websocket::error::closed) state->record([&] { ++state->clientCloses; });
      break;
    }
    std::string text = beast::buffers_to_string(buffer.cdata());
    // async_read appends to the buffer. Without this, "ab" followed by "cd" would be recorded as
    // "ab" and "abcd".
    buffer.consume(buffer.size());
    state->record([&] { state->received.push_back(std::move(text)); });
    if (closeAfterFirst) {
      co_await ws->async_close(websocket::close_code::going_away,
                               asio::as_tuple(asio::use_awaitable));
      break;
    }
  }
  // Drops the list's reference; the socket goes once this coroutine and any running sendAll let go
  // of theirs.
  state->upgraded.remove(conn);
}

// The server's tasks refer to its state without owning it: the state owns the I/O context, whose
// end destroys the tasks still pending.
asio::awaitable<void> acceptLoop(State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in stop ends the loop. The second test covers an accept that had
    // already completed when the acceptor was closed.
    if (ec == asio::error::operation_aborted || !state->acceptor->is_open()) co_return;
    if (ec) continue;
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    state->record([&] { ++state->connections; });
    if (state->greeting == FakeRosbridge::Greeting::silent) {
      // Kept so that the socket stays open: destroying it would close the connection, and the
      // client would see an end instead of silence.
      state->held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    } else if (state->tls) {
      auto conn = std::make_shared<ConnOn<TlsWs>>(std::move(socket), *state->tls);
      asio::co_spawn(state->io, serveWebSocket<TlsWs>(state, conn), asio::detached);
    } else {
      auto conn = std::make_shared<ConnOn<PlainWs>>(std::move(socket));
      asio::co_spawn(state->io, serveWebSocket<PlainWs>(state, conn), asio::detached);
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

// Must run on the I/O thread. Only connections upgraded at this moment get the item; with none, it
// goes nowhere.
void enqueue(State& state, const Outgoing& item) {
  for (const auto& conn : state.upgraded) conn->push(state.io, item);
}

// Owned releases an OpenSSL object at the end of its scope.
template <class T, void (*Free)(T*)>
struct Owned {
  // May be null. A copy would free the same object twice, so an Owned stays where it was made.
  T* p;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
};

// Lets write fill an in-memory BIO and returns its text, or an empty string on failure. The data
// pointer refers to memory of the BIO, so it is copied before the BIO is freed.
std::string pem(const std::function<int(BIO*)>& write) {
  Owned<BIO, BIO_free_all> bio{BIO_new(BIO_s_mem())};
  if (bio.p == nullptr || write(bio.p) != 1) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.p, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid" are computed from the certificates given here, so the
  // subject's public key and the issuer's key identifier must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed either way.
  X509_EXTENSION_free(ext);
  return ok;
}

// issue makes a certificate for key, signed by signer (itself when issuer is null).
X509* issue(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* signer, long serial,
            bool expired, const std::vector<std::pair<int, std::string>>& extensions) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  // Version numbers start at zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  const long day = 24 * 3600;
  // An expired certificate runs from 30 days ago to one day ago, any other from yesterday to 30
  // days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -30 * day : -day);
  X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -day : 30 * day);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  bool ok = true;
  for (const auto& [nid, value] : extensions) {
    ok = ok && addExtension(cert, issuer != nullptr ? issuer : cert, nid, value);
  }
  // Signing comes last, as the signature covers everything set above. The caller owns the
  // certificate returned.
  if (!ok || X509_sign(cert, signer, EVP_sha256()) == 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

// Makes an authority and a server certificate signed by it; expired affects only the latter. If a
// key or certificate cannot be made, the result is left with its default fields.
TestCertificates makeCertificates(const std::vector<std::string>& dnsNames,
                                  const std::vector<std::string>& ips, bool expired) {
  Owned<EVP_PKEY, EVP_PKEY_free> caKey{EVP_EC_gen("P-256")};
  Owned<EVP_PKEY, EVP_PKEY_free> key{EVP_EC_gen("P-256")};
  if (caKey.p == nullptr || key.p == nullptr) return {};
  Owned<X509, X509_free> ca{issue(caKey.p, "velmora test authority", nullptr, caKey.p, 1, false,
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}})};
  if (ca.p == nullptr) return {};
  std::string names;
  for (const std::string& n : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + n;
  for (const std::string& ip : ips) names += (names.empty() ? "IP:" : ",IP:") + ip;
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_authority_key_identifier, "keyid"}};
  // With neither names nor addresses the extension is left out altogether.
  if (!names.empty()) extensions.emplace_back(NID_subject_alt_name, names);
  Owned<X509, X509_free> cert{issue(key.p, "rosbridge", ca.p, caKey.p, 2, expired, extensions)};
  if (cert.p == nullptr) return {};
  TestCertificates out;
  out.caPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.p); });
  out.certPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.p); });
  out.keyPem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.p, nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

FakeRosbridge::FakeRosbridge(std::uint16_t port, Greeting greeting)
    : FakeRosbridge(Options{port, greeting, "/", std::nullopt}) {}

// On failure it prints the reason and returns with no thread started, which the destructor
// detects.
FakeRosbridge::FakeRosbridge(Options options) : state_(std::make_unique<State>()) {
  state_->greeting = options.greeting;
  state_->path = options.path;
  boost::system::error_code ec;
  if (options.tls) {
    auto& tls = state_->tls.emplace(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(options.tls->certPem), ec);
    if (!ec) tls.use_private_key(asio::buffer(options.tls->keyPem), asio::ssl::context::pem, ec);
    // Lengthens the chain sent in the handshake by repeating the server certificate: with a single
    // certificate in certPem and extraChain 3, four are sent.
    for (std::size_t i = 0; i < options.tls->extraChain && !ec; ++i) {
      Owned<BIO, BIO_free_all> bio{BIO_new_mem_buf(options.tls->certPem.data(),
                                                   static_cast<int>(options.tls->certPem.size()))};
      X509* extra = PEM_read_bio_X509(bio.p, nullptr, nullptr, nullptr);
      // The context owns what it is given.
      if (extra == nullptr || SSL_CTX_add_extra_chain_cert(tls.native_handle(), extra) != 1) {
        ec = asio::error::invalid_argument;
      }
    }
    if (ec) {
      std::fprintf(stderr, "rosbridge stand-in: bad TLS certificate or key: %s\n",
                   ec.message().c_str());
      return;
    }
  }
  tcp::acceptor acceptor(state_->io);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  acceptor.open(endpoint.protocol(), ec);
  // The programs under test are started after the server: they must not inherit its sockets.
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Must precede bind, so that a port recently used by an earlier server can be bound again.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(64, ec);
  if (ec) {
    std::fprintf(stderr, "rosbridge stand-in: cannot listen on 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(options.port), ec.message().c_str());
    return;
  }
  // Read back from the socket, since port 0 lets the system choose one.
  port_ = acceptor.local_endpoint().port();
  // Stored only once it is listening, so clients can connect as soon as the constructor returns.
  state_->acceptor.emplace(std::move(acceptor));
  asio::co_spawn(state_->io, acceptLoop(state_.get()), asio::detached);
  thread_ = std::thread([state = state_.get()] {
    // Keeps run() from returning when no operation is pending, for instance after stop; otherwise
    // a later onIoThread would wait forever.
    auto guard = asio::make_work_guard(state->io);
    state->io.run();
  });
}

FakeRosbridge::~FakeRosbridge() {
  if (!thread_.joinable()) return;
  // stop posts to the I/O thread and waits, so it must come before the context is stopped. The
  // join then ensures that nothing uses the state when it is destroyed.
  stop();
  state_->io.stop();
  thread_.join();
}

// Takes effect by stage: silent is looked at on accept, httpError after the request is read,
// closeAfterSubscribe at the upgrade.
void FakeRosbridge::setGreeting(Greeting greeting) {
  onIoThread(*state_, [&] { state_->greeting = greeting; });
}

std::vector<std::string> FakeRosbridge::received() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->received;
}

// Like the other waits, this counts from the server's start and not from the call: to await a
// second message, pass 2.
bool FakeRosbridge::waitReceived(std::size_t count, Millis limit) const {
  return state_->waitFor(limit, [&] { return state_->received.size() >= count; });
}

bool FakeRosbridge::waitClientClosed(std::size_t count, Millis limit) const {
  return state_->waitFor(limit, [&] { return state_->clientCloses >= count; });
}

bool FakeRosbridge::waitConnections(std::size_t count, Millis limit) const {
  return state_->waitFor(limit, [&] { return state_->connections >= count; });
}

bool FakeRosbridge::waitPings(std::size_t count, Millis limit) const {
  return state_->waitFor(limit, [&] { return state_->pings >= count; });
}

std::size_t FakeRosbridge::connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->connections;
}

// Counts requests for a wrong path, not those answered with 503.
std::size_t FakeRosbridge::refused() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->refused;
}

// Returns once the text is queued, not once it has been sent.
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

void FakeRosbridge::sendRaw(std::string bytes) {
  auto data = std::make_shared<const std::string>(std::move(bytes));
  onIoThread(*state_, [&] { enqueue(*state_, {Outgoing::Kind::raw, data}); });
}

void FakeRosbridge::sendRawAndClose(std::string bytes) {
  auto data = std::make_shared<const std::string>(std::move(bytes));
  onIoThread(*state_, [&] { enqueue(*state_, {Outgoing::Kind::rawAndClose, data}); });
}

// Leaves the I/O thread running, so other calls still return afterwards, and the destructor can
// call it again.
void FakeRosbridge::stop() {
  onIoThread(*state_, [&] {
    boost::system::error_code ec;
    if (state_->acceptor) state_->acceptor->close(ec);
    // The list does not change during this loop: the failed reads complete later on this same
    // thread, where each coroutine removes its own connection.
    for (const auto& conn : state_->upgraded) conn->close();
    for (const auto& socket : state_->held) socket->close(ec);
    state_->held.clear();
  });
}

}  // namespace velmora::testing
