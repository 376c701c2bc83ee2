#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cancel/context.hpp"
#include "errors/error.hpp"
#include "httpserver/body_reader.hpp"
#include "httpserver/connection_manager.hpp"
#include "httpserver/request_parser.hpp"
#include "httpserver/server_state.hpp"

namespace httpserver {

// Connection serves the requests of one accepted socket in a single coroutine, one after another:
// set the deadline, read the header, call the handler, write the answer, drop any unread body,
// keep alive or close.
// The manager closes the socket once the deadline of the current phase passes.
class Connection : public ConnectionManager::Member,
                   public std::enable_shared_from_this<Connection> {
 public:
  using Clock = ConnectionManager::Clock;

  Connection(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // run serves until the connection closes; whoever spawns it keeps a shared_ptr until it ends.
  boost::asio::awaitable<void> run();

  // readBody reads the next piece of the current request's body; 0 bytes once it has ended.
  boost::asio::awaitable<errors::Result<std::size_t>> readBody(std::span<char> buffer);

  // Idle means between requests: a connection that has not yet sent its first request, or has
  // started the next one, is not, so a shutdown lets it be answered.
  bool idle() const override { return awaitingNext_ && !closed_; }
  void sweep(Clock::time_point now) override;
  void abort() override;

 private:
  using error_code = boost::system::error_code;

  enum class HeaderOutcome { complete, closed, tooLarge, malformed };
  struct HeaderResult {
    HeaderOutcome outcome;
    std::string_view detail;
    Clock::time_point completedAt{};  // when the header was complete, if already read
  };
  // Problem is a request the server refuses by itself.
  struct Problem {
    int status;
    std::string detail;
  };

  boost::asio::awaitable<HeaderResult> readHeader(bool first);
  // serveRequest serves one request whose header has been read and reports whether the
  // connection stays open.
  boost::asio::awaitable<bool> serveRequest(HeaderResult header);
  std::optional<Problem> checkRequest();
  boost::asio::awaitable<errors::Result<std::size_t>> pullBody(char* sink, std::size_t room,
                                                               Clock::time_point deadline);
  // drainBody reads and drops what is left of the body, after the answer, and reports whether it
  // all came within the read deadline and fit the limit.
  boost::asio::awaitable<bool> drainBody();
  // writeNow sends what the socket takes at once and leaves the rest in head and body; false once
  // the connection has failed.
  bool writeNow(std::string_view& head, std::string_view& body);
  // writeRest waits until the socket has taken head and body; it copies head first, since heads
  // are built in a buffer that other answers reuse.
  boost::asio::awaitable<bool> writeRest(std::string_view head, std::string_view body);
  boost::asio::awaitable<bool> writeAll(std::string_view head, std::string_view body);
  boost::asio::awaitable<void> refuse(int status, std::string_view detail);
  // lingerClose stops sending and reads what the client still sends for a short while, so that
  // closing with unread input does not reset the connection before the client has the answer.
  boost::asio::awaitable<void> lingerClose();

  void beginRequest(Clock::time_point start);
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void watchClient();
  // endHandlerState ends the request's context and detaches its body reader from the handler.
  void endHandlerState();
  void finishRequest();
  void close();
  std::size_t readSize(std::size_t atLeast) const;
  std::string peerText() const;

  std::shared_ptr<ServerState> state_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;
  std::shared_ptr<cancel::Context> ctx_;
  std::shared_ptr<ConnectionBodyReader> body_;
  std::optional<errors::Error> bodyError_;
  Clock::time_point acceptedAt_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  bool awaitingNext_ = false;  // an answer is written and no byte of the next request has come
  bool closed_ = false;
  bool timedOut_ = false;
  bool clientGone_ = false;
  bool continueSent_ = false;
  bool inHandler_ = false;  // the handler of the current request is running
  bool peeking_ = false;    // a peek for the client's going away is pending
  char peekByte_ = 0;
};

}  // namespace httpserver
