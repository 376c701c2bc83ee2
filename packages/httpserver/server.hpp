#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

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
// to it, which one thread drives; call its operations from that thread. The Server must outlive
// serve(); connections still running when it is destroyed keep what they need.
class Server {
 public:
  Server(boost::asio::any_io_executor executor, Options options, httpcore::Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // serve binds the listener on the address and accepts until shutdown() begins, then returns
  // ServerClosed(); a serve() that starts after that returns it at once without binding.
  // Otherwise it returns the bind or accept error; short-lived accept failures (out of file
  // descriptors, buffers or memory) are retried after a pause that doubles from 5 ms to 1 s.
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
  boost::asio::awaitable<errors::MaybeError> acceptLoop();
  void startConnection(boost::asio::ip::tcp::socket socket);
  bool descriptorsToSpare() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<ServerState> state_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  std::optional<boost::asio::ip::tcp::endpoint> local_;
  bool serving_ = false;
  int highestAccepted_ = -1;  // the highest descriptor number a connection has had
};

// descriptorReserve is how many descriptors are kept free under an open-file limit: a sixteenth
// of it, from 4 to 64. A health report, for one, opens a file and a socket.
long descriptorReserve(long limit);
// roomToAccept tells whether a connection may take one more descriptor when open of limit are in
// use.
bool roomToAccept(long limit, long open);
// nearDescriptorLimit tells whether open descriptors must be counted before an accept: numbers
// are given lowest free first, so while the highest one seen is far below the limit there is
// room without a count.
bool nearDescriptorLimit(long limit, int highestSeen);

}  // namespace httpserver
