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
#include "httpserver/connection_socket.hpp"
#include "httpserver/ending.hpp"
#include "httpserver/request_check.hpp"
#include "httpserver/request_parser.hpp"
#include "httpserver/server_state.hpp"

namespace httpserver {

// Connection serves the requests of one accepted socket in a single coroutine, one after another;
// the manager's sweep closes it once its phase has run past its deadline.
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
  void endIdle() override;

 private:
  using error_code = boost::system::error_code;

  // Phase is where the connection stands, and its deadline says how long it may stay there;
  // enter() alone changes them, and leaves closed and timedOut as they are. The moves:
  //
  //   readingHeader --request--> handling <--> readingBody;  handling --answer--> writing
  //   readingHeader --refused or OPTIONS *--> writing
  //   writing --keep--> idle --first byte--> readingHeader   (or straight on when pipelined)
  //   writing --drainThenKeep--> draining --drained--> idle or readingHeader
  //   writing, draining --close--> lingering --end of input or time--> closed
  //   idle --shutdown (endIdle)--> lingering, outside the manager, so shutdown never waits for it
  //   any phase --deadline passed (sweep)--> timedOut; any phase --failure--> closed
  //
  // Deadlines: readingHeader from its first byte (or the accept), idle from the answer, handling
  // and writing from the end of the header, readingBody within both the read and the write
  // limit, draining within the read limit, lingering a fixed short while.
  enum class Phase : std::uint8_t {
    readingHeader,
    handling,
    readingBody,
    writing,
    draining,
    idle,
    lingering,
    closed,
    timedOut,
  };
  // Watch follows whether the client is still there while a slow handler runs.
  enum class Watch : std::uint8_t { off, pending, clientGone };

  void enter(Phase next, Clock::time_point deadline = Clock::time_point::max());
  bool closed() const { return phase_ >= Phase::closed; }
  void startRequest(Clock::time_point start);
  // slot is the current request's slot, taken from the server's spares when there is none yet.
  ParserSlot& slot();

  // The steps of one exchange, in the order run() takes them.
  // beginHeader starts the wait for the next request's header: idle when nothing of it is there.
  void beginHeader(bool first);
  // parseHeader parses what the buffer holds; true once the header is complete or refused
  // (refusal then says how), false when it needs more input.
  bool parseHeader(std::optional<Refusal>& refusal);
  // tookInput adds n bytes that a read gave to the buffer; false once the connection has ended.
  bool tookInput(const error_code& ec, std::size_t n);
  std::optional<Refusal> checkHeader();
  // answer calls the handler (OPTIONS * is answered here), plans how the exchange ends and writes
  // the answer; nothing once the connection has ended. Its frame holds what one request needs and
  // lives only as long, so that a waiting connection holds none of it.
  boost::asio::awaitable<std::optional<Ending>> answer();
  void beginHandling(httpcore::Request& request);
  bool endHandling(const httpcore::Response& response, std::string failure);
  ExchangeFacts facts(const httpcore::Request& request, const httpcore::Response& response) const;
  // frameAnswer writes the answer's head into the slot's head and tells whether the body is
  // sent after it.
  bool frameAnswer(const httpcore::Request& request, const httpcore::Response& response, bool keep);
  boost::asio::awaitable<void> refuse(const Refusal& refusal);
  void finishRequest();

  boost::asio::awaitable<errors::Result<std::size_t>> pullBody(char* sink, std::size_t room);
  // writeRest waits until the socket has taken head and body, which must stay put until then.
  boost::asio::awaitable<bool> writeRest(std::string_view head, std::string_view body);
  boost::asio::awaitable<bool> writeAll(std::string_view head, std::string_view body);
  void watchClient();

  // Graceful closing (graceful_close.cpp).
  // endExchange drains, lingers or closes after the answer; true when the connection is kept.
  // Taken by reference: g++ 12 loses a member coroutine's "this" when a parameter is a small
  // value of class or enumeration type.
  boost::asio::awaitable<bool> endExchange(const Ending& planned);
  // drainBody reads and drops what is left of the body and reports whether it all came within
  // the read deadline and fit the limit.
  boost::asio::awaitable<bool> drainBody();
  // lingerClose stops sending, then lingers.
  boost::asio::awaitable<void> lingerClose();
  // linger reads and drops what the client still sends until it stops, or the linger time ends.
  boost::asio::awaitable<void> linger();
  // dropInput reads and drops what the socket holds now, without waiting.
  void dropInput();
  void expire();
  void close();

  std::size_t readSize(std::size_t atLeast) const;

  std::shared_ptr<ServerState> state_;
  ConnectionSocket socket_;
  boost::beast::flat_buffer buffer_;
  // The current request. Its parser is made afresh in a slot from the server's spares, which also
  // holds the head of its answer; its context comes from the spares too, and the body reader is
  // reused when no handler kept it.
  std::unique_ptr<ParserSlot> parserSlot_;
  RequestParser* parser_ = nullptr;  // in parserSlot_, while a request is under way
  std::shared_ptr<cancel::Context> ctx_;
  std::shared_ptr<ConnectionBodyReader> body_;
  std::optional<errors::Error> bodyError_;
  Clock::time_point acceptedAt_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point deadline_ = Clock::time_point::max();
  Phase phase_ = Phase::readingHeader;
  Watch watch_ = Watch::off;
  bool continueSent_ = false;
  char peekByte_ = 0;
};

}  // namespace httpserver
