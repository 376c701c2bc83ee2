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
#include "httpcore/message.hpp"
#include "httpserver/body_reader.hpp"
#include "httpserver/connection_manager.hpp"
#include "httpserver/request_parser.hpp"
#include "httpserver/response_head.hpp"
#include "httpserver/server_state.hpp"

namespace httpserver {

// Connection serves the requests of one accepted socket in a single coroutine, one after another,
// moving through the phases below; the manager's sweep closes it once a phase's deadline passes.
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
  bool idle() const override { return phase_ == Phase::idle; }
  void sweep(Clock::time_point now) override;
  // abort ends an idle connection in an orderly way (see lingering) and any other one at once.
  void abort() override;

 private:
  using error_code = boost::system::error_code;

  // Phase is where the connection stands; enter() is the only way from one to the next:
  //
  //   readingHeader --request----> handling --answer framed--> writing
  //   readingHeader --refused----> writing                     (also: OPTIONS *, no handler)
  //   writing --body left, kept--> draining --drained--------> idle
  //   writing --kept-------------> idle --first byte---------> readingHeader
  //   writing, draining --kept, next request already buffered--> readingHeader
  //   writing, draining --close--> lingering --EOF or time---> closed
  //   idle --shutdown (abort)----> lingering, outside the manager, so shutdown never waits for it
  //   any phase --deadline passed (sweep)--> timedOut; any phase --failure--> closed
  //
  // Deadlines: readingHeader from its first byte (or the accept), idle from the answer, handling
  // and writing from the end of the header, reading the body within both the read and the write
  // limit, draining within the read limit, lingering a fixed short while.
  enum class Phase : std::uint8_t {
    readingHeader,
    handling,  // the handler runs and may read the body
    writing,
    draining,  // what the handler left of the body is read and dropped, to keep the connection
    idle,
    lingering,  // the sending side is shut: what still arrives is dropped before the close, so
                // that unread input does not turn the close into a reset
    closed,
    timedOut,  // closed by the sweep: the phase ran past its deadline
  };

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
  // Ending is how an answered request ends the exchange: keep the connection or close it, after
  // dropping what is left of the body (drain) or after reading for a while (linger).
  struct Ending {
    bool keep = false;
    bool drain = false;
    bool linger = false;
  };
  // Watch follows whether the client is still there while a slow handler runs.
  enum class Watch : std::uint8_t { off, pending, clientGone };
  // Exchange is what one request carries from its header to its end; a new one per request.
  struct Exchange {
    std::unique_ptr<RequestParser> parser;
    std::shared_ptr<cancel::Context> ctx;
    std::shared_ptr<ConnectionBodyReader> body;
    std::optional<errors::Error> bodyError;
    Clock::time_point readDeadline = Clock::time_point::max();
    Clock::time_point writeDeadline = Clock::time_point::max();
    Watch watch = Watch::off;
    bool continueSent = false;
  };

  static bool allowed(Phase from, Phase to);
  void enter(Phase next, Clock::time_point deadline = Clock::time_point::max());
  bool closed() const { return phase_ >= Phase::closed; }

  // The steps of one request, in order: read the header, refuse it or call the handler, decide
  // how the exchange ends, frame the answer, write it, then drain, linger or close.
  boost::asio::awaitable<HeaderResult> readHeader(bool first);
  boost::asio::awaitable<bool> serveRequest(HeaderResult header);
  std::optional<Problem> refusal(const HeaderResult& header);
  std::optional<Problem> checkRequest();
  void beginHandling(httpcore::Request& request);
  // endHandling reports whether the handler's answer can go out; a failure is reported.
  bool endHandling(const httpcore::Response& response, std::string failure);
  Ending decideEnding(const httpcore::Request& request, const httpcore::Response& response) const;
  // frameAnswer writes the answer's head into head_ and returns the body to send after it.
  std::string_view frameAnswer(const httpcore::Request& request, const httpcore::Response& response,
                               bool keep);
  // endExchange drains, lingers or closes after the answer; true when the connection is kept.
  // Taken by reference: g++ 12 loses a member coroutine's "this" when a parameter is a small
  // aggregate passed by value.
  boost::asio::awaitable<bool> endExchange(const Ending& planned);
  void keepBufferSmall();
  boost::asio::awaitable<void> refuse(int status, std::string_view detail);

  boost::asio::awaitable<errors::Result<std::size_t>> pullBody(char* sink, std::size_t room,
                                                               Clock::time_point deadline);
  // drainBody reads and drops what is left of the body, after the answer, and reports whether it
  // all came within the read deadline and fit the limit.
  boost::asio::awaitable<bool> drainBody();
  // writeNow sends what the socket takes at once and leaves the rest in head and body; false once
  // the connection has failed.
  bool writeNow(std::string_view& head, std::string_view& body);
  // writeRest waits until the socket has taken head and body, which must stay put until then.
  boost::asio::awaitable<bool> writeRest(std::string_view head, std::string_view body);
  boost::asio::awaitable<bool> writeAll(std::string_view head, std::string_view body);
  // lingerClose stops sending, then lingers.
  boost::asio::awaitable<void> lingerClose();
  // linger reads and drops what the client still sends until it stops, or the linger time ends.
  boost::asio::awaitable<void> linger();

  void startRequest(Clock::time_point start);
  void watchClient();
  // endHandlerState ends the request's context and detaches its body reader from the handler.
  void endHandlerState();
  void finishRequest();
  // dropInput reads and drops what the socket holds now, without waiting.
  void dropInput();
  void expire();
  void close();
  std::size_t readSize(std::size_t atLeast) const;
  std::string peerText() const;

  std::shared_ptr<ServerState> state_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string head_;  // the head of the answer being written
  Exchange exchange_;
  Clock::time_point acceptedAt_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Phase phase_ = Phase::readingHeader;
  char peekByte_ = 0;
};

}  // namespace httpserver
