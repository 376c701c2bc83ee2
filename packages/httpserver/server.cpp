/*
 * Resolves the address, listens, accepts connections and winds them down. serve() guards
 * bindAndAccept(), which resolves, binds and then loops: ask acceptHold(), accept, start a
 * coroutine for the connection, or pause and try again. shutdown() runs beside it on the same
 * executor; it sets state_->closing and then wakes whatever the loop waits on. Hence the loop
 * looks at closing after each wait, before it trusts the wait's result. The flags have no lock, so
 * all of this must stay on one thread.
 */
#include "httpserver/server.hpp"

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
#include "procstat/usage.hpp"
#include "tcpconnect/dial.hpp"
#include "walltime/time.hpp"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations hand back their error code as a value instead of throwing it.
constexpr auto tupleToken = asio::as_tuple(asio::use_awaitable);
constexpr auto kShutdownPoll = std::chrono::milliseconds(5);

// These errors can pass by themselves, so the accept loop pauses and goes on; any other error
// closes the listener and ends serve().
bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||                         // EMFILE
         ec == boost::system::errc::too_many_files_open_in_system ||  // ENFILE
         ec == asio::error::no_buffer_space ||                        // ENOBUFS
         ec == asio::error::no_memory ||                              // ENOMEM
         ec == asio::error::connection_aborted;                       // ECONNABORTED
}

}  // namespace

// A limit of 1024 keeps 64, 256 keeps 16, and 40 would give 2 and is raised to 4.
long descriptorReserve(long limit) { return std::clamp(limit / 16, 4L, 64L); }
// With a limit of 1024, 959 open leaves 65 and there is room; 960 leaves exactly the reserve and
// there is not.
bool roomToAccept(long limit, long open) { return limit - open > descriptorReserve(limit); }
// If every number up to highestSeen is in use, highestSeen + 1 descriptors are open. Counting thus
// starts while twice the reserve may still be free: for 1024, from number 895 on.
bool nearDescriptorLimit(long limit, int highestSeen) {
  return highestSeen + 2 * descriptorReserve(limit) + 1 >= limit;
}

std::chrono::milliseconds acceptPause(std::chrono::milliseconds previous) {
  using namespace std::chrono_literals;
  // Clamping before doubling sets the top at 1 s: 0 gives 5 ms, 5 gives 10, 320 gives 640, and 640
  // is cut to 500 and gives 1000.
  return std::max(std::clamp(previous, 0ms, 500ms) * 2, 5ms);
}

std::string reserveHoldText(long limit, long open) {
  return "Too many open files (" + std::to_string(open) + " of " + std::to_string(limit) +
         " open, " + std::to_string(descriptorReserve(limit)) + " kept in reserve)";
}

const errors::Error& ServerClosed() {
  static const errors::Error closed("http server closed");
  return closed;
}

// The acceptor and the timer are built from the member executor_, as the parameter has been moved
// from. The acceptor stays closed until listen() opens it.
Server::Server(Executor executor, Options options, httpcore::Handler handler)
    : executor_(std::move(executor)),
      state_(std::make_shared<ServerState>(std::move(options), std::move(handler))),
      acceptor_(executor_),
      retryTimer_(executor_) {}

Server::~Server() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  state_->connections.stopAll();
}

asio::awaitable<errors::Result<tcp::endpoint>> Server::resolve() {
  using Result = errors::Result<tcp::endpoint>;
  const std::string& address = state_->options.address;
  // An empty host means every interface; it is the one form the general splitter refuses.
  const bool anyHost =
      !address.empty() && address.front() == ':' && address.find(':', 1) == std::string::npos;
  // ":8080" becomes "[::]:8080". An address with a second colon, such as "[::1]:80", is passed on
  // unchanged.
  const std::string target = anyHost ? "[::]" + address : address;
  auto found = co_await tcpconnect::resolve(target);
  if (!found.ok()) co_return Result{{}, found.error};
  // Like most listeners, prefer the first IPv4 address a name has.
  const auto v4 = std::find_if(found.value.begin(), found.value.end(),
                               [](const tcp::endpoint& e) { return e.address().is_v4(); });
  co_return Result{v4 != found.value.end() ? *v4 : found.value.front(), std::nullopt};
}

errors::MaybeError Server::listen(const tcp::endpoint& endpoint, bool dualStack) {
  boost::system::error_code ec;
  // Reads ec when called, so it reports the step that just failed. Closing uses a separate error
  // code to keep that message, and leaves the acceptor closed so that a later serve() can open it
  // again.
  auto fail = [&](const char* step) -> errors::MaybeError {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return errors::Error("listen tcp " + tcpconnect::endpointText(endpoint) + ": " + step + ": " +
                         ec.message());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  if (dualStack) acceptor_.set_option(asio::ip::v6_only(false), ec);
  // Dual stack is best effort: a refused option is forgotten here and does not end the listen. The
  // options are set before bind because address reuse and the IPv6-only choice must be settled by
  // then.
  ec.clear();
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted sockets inherit TCP_NODELAY, so no connection pays a system call for it.
  if (!ec) acceptor_.set_option(tcp::no_delay(true), ec);
  if (ec) return fail("setsockopt");
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Asked of the system because port 0 in the address makes it choose a port.
  local_ = acceptor_.local_endpoint(ec);
  if (ec) local_ = endpoint;
  return std::nullopt;
}

asio::awaitable<errors::MaybeError> Server::serve() {
  if (state_->closing) co_return ServerClosed();
  if (serving_) co_return errors::Error("http: Server is already serving");
  // Stays set while the coroutine is suspended, so a second serve() started meanwhile gets the
  // error above.
  serving_ = true;
  errors::MaybeError result = co_await bindAndAccept();
  serving_ = false;
  co_return result;
}

asio::awaitable<errors::MaybeError> Server::bindAndAccept() {
  auto endpoint = co_await resolve();
  // shutdown() may have run during the resolve. Its close found no open listener, so going on
  // would bind a new one after it.
  if (state_->closing) co_return ServerClosed();
  if (!endpoint.ok()) {
    co_return errors::Error::wrap("listen tcp " + state_->options.address, *endpoint.error);
  }
  const asio::ip::address host = endpoint.value.address();
  // Only "[::]" asks for both IP versions; a specific IPv6 address such as "[::1]" does not.
  if (auto error = listen(endpoint.value, host.is_v6() && host.is_unspecified())) co_return error;
  if (state_->options.listening) state_->options.listening();
  using namespace std::chrono_literals;
  // Accepts until shutdown closes the listener or accepting fails for good. While descriptors are
  // short, whether the reserve holds accepting or the accept itself fails, connections wait in
  // the listen queue and each pause is reported; the first accept that works ends the series.
  std::chrono::milliseconds pause{0};
  for (;;) {
    std::optional<std::string> failure = acceptHold();
    if (!failure) {
      auto [ec, socket] = co_await acceptor_.async_accept(tupleToken);
      // Tested before ec, since shutdown's close makes the pending accept fail and that is not an
      // accept error. A socket accepted at that very moment is closed as it goes out of scope.
      if (state_->closing) co_return ServerClosed();
      if (!ec) {
        pause = 0ms;
        highestAccepted_ = std::max(highestAccepted_, static_cast<int>(socket.native_handle()));
        // The completion handler holds this pointer too, which keeps the connection alive until
        // run() has ended.
        auto connection = std::make_shared<Connection>(state_, std::move(socket));
        // run() catches what it can report; nothing escapes that the server could act on.
        asio::co_spawn(executor_, connection->run(), [connection](std::exception_ptr) {});
        continue;
      }
      if (!temporaryAcceptError(ec)) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        co_return errors::Error("accept tcp " +
                                (local_ ? tcpconnect::endpointText(*local_) : std::string()) +
                                ": " + ec.message());
      }
      failure = ec.message();
    }
    pause = acceptPause(pause);
    state_->diagnose("http: Accept error: " + *failure + "; retrying in " +
                     walltime::formatDuration(pause));
    retryTimer_.expires_after(pause);
    // The wait's result is ignored: shutdown() cancels the timer, and the test of closing below
    // tells that apart from a pause that ran out.
    co_await retryTimer_.async_wait(tupleToken);
    if (state_->closing) co_return ServerClosed();
  }
}

// Goes from cheap to costly: the option, the limit, the highest number seen, and only near the
// limit a count of open descriptors. The limit is read on each call, so a change to it takes
// effect at the next accept.
std::optional<std::string> Server::acceptHold() const {
  if (!state_->options.keepDescriptorReserve) return std::nullopt;
  rlimit limit{};
  // A limit that cannot be read, is infinite or does not fit a long means no hold.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > LONG_MAX) {
    return std::nullopt;
  }
  const auto cur = static_cast<long>(limit.rlim_cur);
  if (!nearDescriptorLimit(cur, highestAccepted_)) return std::nullopt;
  // Descriptors that cannot be counted count as all taken.
  const long open = procstat::openDescriptors().value_or(cur);
  if (roomToAccept(cur, open)) return std::nullopt;
  return reserveHoldText(cur, open);
}

asio::awaitable<errors::MaybeError> Server::shutdown(
    std::chrono::steady_clock::time_point deadline) {
  // Set before the listener and timer are touched, so the accept loop sees it whenever it resumes.
  state_->closing = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
  state_->connections.closeIdle();
  // The busy ones are polled for, as they finish on their own time.
  Timer poll(executor_);
  // Tested before the deadline, so a shutdown with no connections left succeeds even when the
  // deadline has passed. Each wait hands the thread back to the executor, without which the busy
  // connections could not finish.
  while (!state_->connections.empty()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) co_return errors::Error("context deadline exceeded");
    // With 3 ms left the wait is 3 ms rather than 5, so the deadline is not overshot by a full
    // poll.
    poll.expires_after(std::min<std::chrono::steady_clock::duration>(left, kShutdownPoll));
    co_await poll.async_wait(tupleToken);
  }
  co_return std::nullopt;
}

}  // namespace httpserver
