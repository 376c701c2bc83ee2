#include "tcpconnect/dial.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace tcpconnect {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const errors::Error& timeoutError() {
  static const errors::Error error("i/o timeout");
  return error;
}

const errors::Error& canceledError() {
  static const errors::Error error("operation was canceled");
  return error;
}

namespace {

errors::Error malformed(std::string_view reason) { return errors::Error(std::string(reason)); }

errors::Result<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return {0, malformed("missing port in address")};
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
      return {0, errors::Error("invalid port \"" + std::string(text) + "\"")};
    }
  }
  return {static_cast<std::uint16_t>(value), std::nullopt};
}

// reason gives the text of a failed step in the short lower-case form used by dial errors.
std::string reason(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::network_unreachable) return "network is unreachable";
  if (ec == asio::error::host_unreachable) return "no route to host";
  if (ec == asio::error::timed_out) return "connection timed out";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool isNoSuchHost(const boost::system::error_code& ec) {
  return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
         ec == asio::error::no_data;
}

Clock::time_point deadlineAfter(walltime::Duration timeout) {
  const Clock::time_point now = Clock::now();
  if (timeout == walltime::Duration::zero()) return Clock::time_point::max();
  if (timeout < walltime::Duration::zero()) return now;
  const auto room = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<Clock::duration>(timeout) >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Waiter gives the events that end an attempt, as operations that a parallel group can race.
class Waiter {
 public:
  Waiter(asio::any_io_executor ex, Clock::time_point deadline, std::shared_ptr<cancel::Context> ctx)
      : deadline_(ex, deadline), never_(ex, Clock::time_point::max()), ctx_(std::move(ctx)) {}

  auto deadline() { return deadline_.async_wait(asio::deferred); }
  auto ctxDone() {
    return ctx_ ? ctx_->asyncWait(asio::deferred) : never_.async_wait(asio::deferred);
  }

  // endedBy names why the attempt stopped when the deadline (index 1) or the context (2) won.
  const errors::Error& endedBy(std::size_t winner) const {
    if (winner == 2 && ctx_ && ctx_->cancelled()) return canceledError();
    return timeoutError();
  }

 private:
  asio::steady_timer deadline_;
  asio::steady_timer never_;
  std::shared_ptr<cancel::Context> ctx_;
};

// Lookup is one name resolution whose result may arrive after the dial has given up on it; the
// resolver callback owns it, so the dial never waits for a slow lookup to return.
struct Lookup {
  explicit Lookup(asio::any_io_executor ex)
      : resolver(ex), finished(ex, Clock::time_point::max()) {}
  tcp::resolver resolver;
  asio::steady_timer finished;  // expires the moment the lookup completes
  boost::system::error_code ec;
  tcp::resolver::results_type results;
};

struct Endpoints {
  std::vector<tcp::endpoint> list;
  std::optional<errors::Error> error;
};

// lookUp resolves a host name that is not a numeric address.
asio::awaitable<Endpoints> lookUp(const HostPort& hp, Waiter& waiter) {
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->resolver.async_resolve(
      hp.host, std::to_string(hp.port), tcp::resolver::numeric_service,
      [lookup](const boost::system::error_code& e, tcp::resolver::results_type r) {
        lookup->ec = e;
        lookup->results = std::move(r);
        lookup->finished.expires_at(Clock::time_point::min());
      });
  auto [order, e1, e2, e3] =
      co_await asio::experimental::make_parallel_group(lookup->finished.async_wait(asio::deferred),
                                                       waiter.deadline(), waiter.ctxDone())
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] != 0) {
    lookup->resolver.cancel();
    co_return Endpoints{{}, waiter.endedBy(order[0])};
  }
  if (lookup->ec || lookup->results.empty()) {
    std::string why =
        (lookup->results.empty() || isNoSuchHost(lookup->ec)) ? "no such host" : reason(lookup->ec);
    co_return Endpoints{{}, errors::Error("lookup " + hp.host + ": " + why)};
  }
  Endpoints out;
  for (const auto& entry : lookup->results) out.list.push_back(entry.endpoint());
  co_return out;
}

// Descriptor owns a socket descriptor that no reactor knows of.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

boost::system::error_code lastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

// Started is a connection attempt right after connect(): connected, failed (ec), or pending.
struct Started {
  Descriptor fd;
  bool connected = false;
  boost::system::error_code ec;
};

// startConnect begins a non-blocking connection to endpoint. On loopback the handshake is over
// before connect() returns, so asking connect() once more tells success or refusal at once, with
// no trip through the reactor; otherwise the attempt is still pending.
Started startConnect(const tcp::endpoint& endpoint) {
  Started out;
  const int family = endpoint.protocol().family();
  out.fd = Descriptor(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (out.fd.get() < 0) {
    out.ec = lastError();
    return out;
  }
  for (int call = 0; call < 2; ++call) {
    if (::connect(out.fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ||
        (call == 1 && errno == EISCONN)) {
      out.connected = true;
      return out;
    }
    if (errno == EINTR) continue;  // the connection goes on being made; the next call tells
    if (errno != EINPROGRESS && errno != EALREADY) {
      out.ec = lastError();
      return out;
    }
  }
  return out;
}

// Connected is an attempt that succeeded: fd when it never needed the reactor, else socket.
struct Connected {
  Descriptor fd;
  std::optional<tcp::socket> socket;
};
using AttemptResult = errors::Result<Connected>;

// g++ 12 wrongly pairs the frame allocator's aligned_alloc with its operator delete once this
// coroutine's frame is large enough (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<AttemptResult> attempt(std::string_view address, walltime::Duration timeout,
                                       std::shared_ptr<cancel::Context> ctx) {
  auto fail = [&](const errors::Error& cause) {
    return AttemptResult{{}, errors::Error::wrap("dial tcp " + std::string(address), cause)};
  };
  auto hp = splitHostPort(address);
  if (!hp.ok()) co_return fail(*hp.error);
  if (ctx && ctx->done()) co_return fail(ctx->cancelled() ? canceledError() : timeoutError());
  if (timeout < walltime::Duration::zero()) co_return fail(timeoutError());

  auto ex = co_await asio::this_coro::executor;
  const Clock::time_point deadline = deadlineAfter(timeout);
  // The timers are made only when something has to be waited for.
  std::optional<Waiter> waiter;
  Endpoints endpoints;
  boost::system::error_code notNumeric;
  const asio::ip::address numeric = asio::ip::make_address(hp.value.host, notNumeric);
  if (!notNumeric) {
    endpoints.list.emplace_back(numeric, hp.value.port);
  } else {
    waiter.emplace(ex, deadline, ctx);
    endpoints = co_await lookUp(hp.value, *waiter);
    if (endpoints.error) co_return fail(*endpoints.error);
  }

  errors::Error last("no address to connect to");
  for (const tcp::endpoint& endpoint : endpoints.list) {
    Started started = startConnect(endpoint);
    if (started.ec) {
      last = errors::Error(reason(started.ec));
      continue;
    }
    if (started.connected) {
      co_return AttemptResult{Connected{std::move(started.fd), {}}, {}};
    }

    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.assign(endpoint.protocol(), started.fd.get(), ec);
    if (ec) {
      last = errors::Error(reason(ec));
      continue;
    }
    started.fd.release();
    if (!waiter) waiter.emplace(ex, deadline, ctx);
    auto [order, waitEc, e2, e3] =
        co_await asio::experimental::make_parallel_group(
            socket.async_wait(tcp::socket::wait_write, asio::deferred), waiter->deadline(),
            waiter->ctxDone())
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0) co_return fail(waiter->endedBy(order[0]));
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
      soError = errno;
    }
    if (waitEc && !soError) soError = waitEc.value();
    if (soError == 0) {
      co_return AttemptResult{Connected{{}, std::move(socket)}, {}};
    }
    last =
        errors::Error(reason(boost::system::error_code(soError, boost::system::system_category())));
  }
  co_return fail(last);
}
#pragma GCC diagnostic pop

}  // namespace

std::string joinHostPort(std::string_view host, std::string_view port) {
  const bool brackets = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  out.append(brackets ? "[" : "").append(host).append(brackets ? "]:" : ":").append(port);
  return out;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  return joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

asio::awaitable<errors::Result<std::vector<tcp::endpoint>>> resolve(std::string_view address) {
  using Result = errors::Result<std::vector<tcp::endpoint>>;
  auto hp = splitHostPort(address);
  if (!hp.ok()) co_return Result{{}, hp.error};
  boost::system::error_code notNumeric;
  const asio::ip::address numeric = asio::ip::make_address(hp.value.host, notNumeric);
  if (!notNumeric) co_return Result{{tcp::endpoint(numeric, hp.value.port)}, std::nullopt};
  Waiter waiter(co_await asio::this_coro::executor, Clock::time_point::max(), nullptr);
  Endpoints found = co_await lookUp(hp.value, waiter);
  co_return Result{std::move(found.list), std::move(found.error)};
}

errors::Result<HostPort> splitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return {{}, malformed("missing ']' in address")};
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) {
      return {{}, malformed("unexpected bracket in address")};
    }
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return {{}, malformed("missing port in address")};
    if (rest.front() != ':') return {{}, malformed("unexpected text after ']' in address")};
    port = rest.substr(1);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return {{}, malformed("missing port in address")};
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return {{}, malformed("too many colons in address")};
    }
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return {{}, malformed("unexpected bracket in address")};
  }
  if (host.empty()) return {{}, malformed("missing host in address")};
  // The system calls take C strings: a NUL would cut the host short and reach another one.
  if (host.find('\0') != std::string_view::npos) return {{}, malformed("NUL byte in host")};
  auto parsed = parsePort(port);
  if (!parsed.ok()) return {{}, parsed.error};
  return {HostPort{std::string(host), parsed.value}, std::nullopt};
}

asio::awaitable<errors::MaybeError> connectAndClose(std::string_view address,
                                                    walltime::Duration timeout,
                                                    std::shared_ptr<cancel::Context> ctx) {
  try {
    AttemptResult got = co_await attempt(address, timeout, std::move(ctx));
    if (!got.ok()) co_return got.error;
    boost::system::error_code ec;
    // An abortive close: no FIN, so neither side keeps a TIME_WAIT state. A check repeated
    // thousands of times a minute would otherwise use up the local ports, and the peer, which
    // waits for this side to close first, would have them all in this side's TIME_WAIT.
    const int fd = got.value.socket ? got.value.socket->native_handle() : got.value.fd.get();
    const ::linger abort{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort) != 0) ec = lastError();
    if (got.value.socket) {
      boost::system::error_code closeEc;
      got.value.socket->close(closeEc);
      if (!ec) ec = closeEc;
    } else if (::close(got.value.fd.release()) != 0 && errno != EINTR && !ec) {
      ec = lastError();  // after EINTR the descriptor is closed all the same
    }
    if (ec) co_return errors::Error("close tcp " + std::string(address) + ": " + reason(ec));
    co_return std::nullopt;
  } catch (const std::exception& e) {
    co_return errors::Error("dial tcp " + std::string(address) + ": " + std::string(e.what()));
  }
}

asio::awaitable<errors::Result<std::optional<tcp::socket>>> dial(
    std::string_view address, walltime::Duration timeout, std::shared_ptr<cancel::Context> ctx) {
  using Dialed = errors::Result<std::optional<tcp::socket>>;
  try {
    AttemptResult got = co_await attempt(address, timeout, std::move(ctx));
    if (!got.ok()) co_return Dialed{std::nullopt, got.error};
    if (got.value.socket) co_return Dialed{std::move(got.value.socket), std::nullopt};
    // Made inside connect(): the reactor learns of the descriptor only now.
    tcp::socket socket(co_await asio::this_coro::executor);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    boost::system::error_code ec;
    if (::getsockname(got.value.fd.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      ec = lastError();
    } else {
      socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), got.value.fd.get(), ec);
    }
    if (ec) {
      co_return Dialed{std::nullopt,
                       errors::Error("dial tcp " + std::string(address) + ": " + reason(ec))};
    }
    got.value.fd.release();
    co_return Dialed{std::move(socket), std::nullopt};
  } catch (const std::exception& e) {
    co_return Dialed{std::nullopt, errors::Error("dial tcp " + std::string(address) + ": " +
                                                 std::string(e.what()))};
  }
}

}  // namespace tcpconnect
