#include "tcpconnect/dial.hpp"

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

namespace tcpconnect {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using DialResult = errors::Result<std::optional<tcp::socket>>;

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

asio::awaitable<Endpoints> resolve(const HostPort& hp, Waiter& waiter) {
  boost::system::error_code ec;
  const asio::ip::address numeric = asio::ip::make_address(hp.host, ec);
  if (!ec) co_return Endpoints{{tcp::endpoint(numeric, hp.port)}, std::nullopt};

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

asio::awaitable<DialResult> attempt(std::string_view address, walltime::Duration timeout,
                                    std::shared_ptr<cancel::Context> ctx) {
  auto fail = [&](const errors::Error& cause) {
    return DialResult{std::nullopt, errors::Error::wrap("dial tcp " + std::string(address), cause)};
  };
  auto hp = splitHostPort(address);
  if (!hp.ok()) co_return fail(*hp.error);
  if (ctx && ctx->done()) co_return fail(ctx->cancelled() ? canceledError() : timeoutError());

  auto ex = co_await asio::this_coro::executor;
  Waiter waiter(ex, deadlineAfter(timeout), ctx);
  Endpoints endpoints = co_await resolve(hp.value, waiter);
  if (endpoints.error) co_return fail(*endpoints.error);

  errors::Error last("no address to connect to");
  for (const tcp::endpoint& endpoint : endpoints.list) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = errors::Error(reason(ec));
      continue;
    }
    auto [order, connectEc, e2, e3] =
        co_await asio::experimental::make_parallel_group(
            socket.async_connect(endpoint, asio::deferred), waiter.deadline(), waiter.ctxDone())
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0) co_return fail(waiter.endedBy(order[0]));
    if (!connectEc) co_return DialResult{std::move(socket), std::nullopt};
    last = errors::Error(reason(connectEc));
  }
  co_return fail(last);
}

}  // namespace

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
  auto parsed = parsePort(port);
  if (!parsed.ok()) return {{}, parsed.error};
  return {HostPort{std::string(host), parsed.value}, std::nullopt};
}

asio::awaitable<DialResult> dial(std::string_view address, walltime::Duration timeout,
                                 std::shared_ptr<cancel::Context> ctx) {
  try {
    co_return co_await attempt(address, timeout, std::move(ctx));
  } catch (const std::exception& e) {
    co_return DialResult{std::nullopt, errors::Error("dial tcp " + std::string(address) + ": " +
                                                     std::string(e.what()))};
  }
}

}  // namespace tcpconnect
