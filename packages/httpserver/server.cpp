#include "httpserver/server.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <exception>
#include <string>
#include <utility>

#include "httpserver/connection.hpp"
#include "httpserver/connection_socket.hpp"
#include "tcpconnect/dial.hpp"
#include "walltime/time.hpp"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tupleToken = asio::as_tuple(asio::use_awaitable);

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||                         // EMFILE
         ec == boost::system::errc::too_many_files_open_in_system ||  // ENFILE
         ec == asio::error::no_buffer_space ||                        // ENOBUFS
         ec == asio::error::no_memory ||                              // ENOMEM
         ec == asio::error::connection_aborted;                       // ECONNABORTED
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// openDescriptors counts the process's open descriptors; when it cannot, it says all are taken.
long openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return LONG_MAX;
  long open = -1;  // the directory's own descriptor is among the entries
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  return open;
}

}  // namespace

long descriptorReserve(long limit) { return std::clamp(limit / 16, 4L, 64L); }

bool roomToAccept(long limit, long open) { return limit - open > descriptorReserve(limit); }

bool nearDescriptorLimit(long limit, int highestSeen) {
  return highestSeen + 2 * descriptorReserve(limit) + 1 >= limit;
}

const errors::Error& ServerClosed() {
  static const errors::Error closed("http server closed");
  return closed;
}

Server::Server(asio::any_io_executor executor, Options options, httpcore::Handler handler)
    : executor_(std::move(executor)),
      state_(std::make_shared<ServerState>(executor_, std::move(options), std::move(handler))),
      acceptor_(executor_),
      retryTimer_(executor_) {}

Server::~Server() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<errors::Result<tcp::endpoint>> Server::resolve() {
  using Result = errors::Result<tcp::endpoint>;
  const std::string& address = state_->options.address;
  // An empty host means every interface; it is the one form the general splitter refuses.
  const bool anyHost =
      !address.empty() && address.front() == ':' && address.find(':', 1) == std::string::npos;
  auto split = tcpconnect::splitHostPort(anyHost ? "[::]" + address : address);
  if (!split.ok()) co_return Result{{}, split.error};
  const std::string& host = split.value.host;
  const std::uint16_t port = split.value.port;

  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) co_return Result{tcp::endpoint(literal, port), std::nullopt};

  tcp::resolver resolver(executor_);
  auto [resolveEc, results] =
      co_await resolver.async_resolve(host, std::to_string(port), tupleToken);
  if (resolveEc) {
    co_return Result{{}, errors::Error("lookup " + host + ": " + resolveEc.message())};
  }
  // Like most listeners, prefer the first IPv4 address a name has.
  std::optional<tcp::endpoint> chosen;
  for (const auto& entry : results) {
    if (!chosen || (entry.endpoint().address().is_v4() && !chosen->address().is_v4())) {
      chosen = entry.endpoint();
    }
  }
  if (!chosen) co_return Result{{}, errors::Error("lookup " + host + ": no such host")};
  co_return Result{*chosen, std::nullopt};
}

errors::MaybeError Server::listen(const tcp::endpoint& endpoint, bool dualStack) {
  boost::system::error_code ec;
  auto fail = [&](const char* step) -> errors::MaybeError {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return errors::Error("listen tcp " + endpointText(endpoint) + ": " + step + ": " +
                         ec.message());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  if (dualStack) acceptor_.set_option(asio::ip::v6_only(false), ec);
  ec.clear();
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  // Accepted sockets inherit both options, so no connection pays a system call for them. Where
  // the kernel cannot report unread input, reads are tried before waiting, which costs a failed
  // read per kept-alive request but nothing else.
  acceptor_.set_option(tcp::no_delay(true), ec);
  if (ec) return fail("setsockopt");
  reportUnreadInput(acceptor_);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return fail("listen");
  local_ = acceptor_.local_endpoint(ec);
  if (ec) local_ = endpoint;
  return std::nullopt;
}

asio::awaitable<errors::MaybeError> Server::serve() {
  if (state_->closing) co_return ServerClosed();
  if (serving_) co_return errors::Error("http: Server is already serving");
  serving_ = true;
  errors::MaybeError result = co_await bindAndAccept();
  serving_ = false;
  co_return result;
}

asio::awaitable<errors::MaybeError> Server::bindAndAccept() {
  auto endpoint = co_await resolve();
  if (state_->closing) co_return ServerClosed();
  if (!endpoint.ok()) {
    co_return errors::Error::wrap("listen tcp " + state_->options.address, *endpoint.error);
  }
  const asio::ip::address host = endpoint.value.address();
  const bool dualStack = host.is_v6() && host.is_unspecified();
  if (auto error = listen(endpoint.value, dualStack)) co_return error;
  if (state_->options.listening) state_->options.listening();
  co_return co_await acceptLoop();
}

asio::awaitable<errors::MaybeError> Server::acceptLoop() {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause{0};
  // Runs until shutdown closes the listener or accepting fails for good.
  std::chrono::milliseconds held{0};
  for (;;) {
    if (!descriptorsToSpare()) {
      // Connections wait in the listen queue until descriptors are freed.
      held = held == 0ms ? 5ms : std::min<std::chrono::milliseconds>(held * 2, 100ms);
      retryTimer_.expires_after(held);
      co_await retryTimer_.async_wait(tupleToken);
      if (state_->closing) co_return ServerClosed();
      continue;
    }
    held = 0ms;
    auto [ec, socket] = co_await acceptor_.async_accept(tupleToken);
    if (state_->closing) co_return ServerClosed();
    if (!ec) {
      pause = 0ms;
      highestAccepted_ = std::max(highestAccepted_, static_cast<int>(socket.native_handle()));
      startConnection(std::move(socket));
      continue;
    }
    if (!temporaryAcceptError(ec)) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      co_return errors::Error("accept tcp " + (local_ ? endpointText(*local_) : std::string()) +
                              ": " + ec.message());
    }
    pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
    state_->diagnose("http: Accept error: " + ec.message() + "; retrying in " +
                     walltime::formatDuration(pause));
    retryTimer_.expires_after(pause);
    co_await retryTimer_.async_wait(tupleToken);
    if (state_->closing) co_return ServerClosed();
  }
}

bool Server::descriptorsToSpare() const {
  if (!state_->options.keepDescriptorReserve) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > LONG_MAX) {
    return true;
  }
  const auto cur = static_cast<long>(limit.rlim_cur);
  return !nearDescriptorLimit(cur, highestAccepted_) || roomToAccept(cur, openDescriptors());
}

void Server::startConnection(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(state_, std::move(socket));
  state_->connections.add(*connection);
  asio::co_spawn(
      executor_, [connection]() { return connection->run(); },
      [](std::exception_ptr) {
        // run() catches what it can report; nothing escapes that the server could act on.
      });
}

asio::awaitable<errors::MaybeError> Server::shutdown(
    std::chrono::steady_clock::time_point deadline) {
  state_->closing = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
  state_->connections.closeIdle();
  if (co_await state_->connections.waitEmpty(deadline)) co_return std::nullopt;
  co_return errors::Error("context deadline exceeded");
}

}  // namespace httpserver
