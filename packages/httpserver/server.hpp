#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.hpp"
#include "httpcore/message.hpp"
#include "httpserver/options.hpp"
#include "httpserver/server_state.hpp"

namespace httpserver {

// ServerClosed is the result of serve() once shutdown() has begun ("http server closed");
// recognise it with errors::Error::is.
const errors::Error& ServerClosed();

// Server is an HTTP/1.1 server over plain TCP: it listens, accepts, runs one coroutine per
// connection and is the one place that stops everything. Everything runs on the executor given
// to it (an io_context's), which one thread drives; call its operations from that thread. The
// Server must outlive serve(); destroying it closes the connections still open.
class Server {
 public:
  Server(Executor executor, Options options, httpcore::Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // serve binds the listener on the address and accepts until shutdown() begins, then returns
  // ServerClosed(); a serve() that starts after that returns it at once without binding.
  // Otherwise it returns the bind or accept error. Short-lived accept failures (out of file
  // descriptors, buffers or memory), and accepting held by the descriptor reserve, are retried
  // after the pauses of acceptPause, each reported as "http: Accept error: <error>; retrying in
  // <pause>".
  boost::asio::awaitable<errors::MaybeError> serve();

  // shutdown closes the listener and the idle connections at once, lets busy connections finish
  // their answer and close, and returns nothing once none is left, or the error "context deadline
  // exceeded" if some are still busy at deadline (they go on running).
  boost::asio::awaitable<errors::MaybeError> shutdown(
      std::chrono::steady_clock::time_point deadline);

  // localEndpoint is where the listener is bound, once it is.
  std::optional<boost::asio::ip::tcp::endpoint> localEndpoint() const { return local_; }

 private:
  boost::asio::awaitable<errors::Result<boost::asio::ip::tcp::endpoint>> resolve();
  errors::MaybeError listen(const boost::asio::ip::tcp::endpoint& endpoint, bool dualStack);
  boost::asio::awaitable<errors::MaybeError> bindAndAccept();
  // acceptHold is why accepting must wait while the descriptor reserve is all that is left, in
  // the words of reserveHoldText; nothing when there is room.
  std::optional<std::string> acceptHold() const;

  Executor executor_;
  std::shared_ptr<ServerState> state_;
  boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor> acceptor_;
  Timer retryTimer_;
  std::optional<boost::asio::ip::tcp::endpoint> local_;
  bool serving_ = false;
  int highestAccepted_ = -1;  // the highest descriptor number a connection has had
};

// descriptorReserve is how many descriptors are kept free under an open-file limit: a sixteenth
// of it, from 4 to 64 (a health report, for one, opens a file and a socket). roomToAccept tells
// whether a connection may take one more when open of limit are in use. nearDescriptorLimit tells
// whether they must be counted before an accept: numbers are given lowest free first, so while
// the highest one seen is far below the limit there is room.
long descriptorReserve(long limit);
bool roomToAccept(long limit, long open);
bool nearDescriptorLimit(long limit, int highestSeen);

// reserveHoldText is the accept error reported while the reserve holds accepting: the system's
// own words for running out, so that one search finds both, with the count that shows it is the
// reserve speaking, as in "Too many open files (1013 of 1024 open, 64 kept in reserve)".
std::string reserveHoldText(long limit, long open);

// acceptPause is the pause before accepting again after the previous pause (zero for the first):
// 5 ms, doubling up to 1 s, then 1 s each time.
std::chrono::milliseconds acceptPause(std::chrono::milliseconds previous);

}  // namespace httpserver
