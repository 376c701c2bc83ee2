#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "cancel/context.hpp"
#include "httpcore/message.hpp"
#include "httpserver/request_check.hpp"
#include "httpserver/request_parser.hpp"
#include "httpserver/response_head.hpp"
#include "httpserver/server_state.hpp"

namespace httpserver {

// Connection serves the requests of one accepted socket in a single coroutine, one after another,
// with one timer that closes it once the phase it is in has run past its deadline.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(std::shared_ptr<ServerState> state, Socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // run serves until the connection closes; the spawner keeps a shared_ptr until it ends.
  boost::asio::awaitable<void> run();

  // Idle means between requests, not before the first one or within one: those a shutdown answers.
  bool idle() const { return phase_ == Phase::idle; }
  // endIdle ends an idle connection in order; the manager forgets it at once, not after lingering.
  void endIdle();
  // stop closes the connection at once and ends its request's context.
  void stop();

 private:
  using error_code = boost::system::error_code;

  // Phase is what the connection waits for; its deadline says how long it may. The moves:
  //   header --request--> write --answer--> idle --first byte--> header (or straight on)
  //   write --unread body to drop--> read --dropped--> idle;  write or read --close--> linger
  //   idle --shutdown--> linger;  any phase --deadline passed--> stopped
  // Deadlines: header from its first byte (or the accept), idle from the answer, write (handling
  // included) from the end of the header, read within the read limit of the whole request,
  // linger a fixed short while.
  enum class Phase : std::uint8_t { header, read, idle, write, linger };

  void arm(Phase phase, Clock::time_point deadline);
  // watchdog waits for the timer and stops the connection once the deadline has passed.
  void watchdog();
  // room is the buffer's free room for a read, at least atLeast bytes unless the buffer is full.
  using Buffer = boost::beast::flat_buffer::mutable_buffers_type;
  Buffer room(std::size_t atLeast);
  // readSome reads what the socket holds into the buffer's room, waiting for it if need be; the
  // caller commits what it got. Nothing read means the buffer is full or the input ended.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      std::size_t atLeast);
  // parseHeader parses what the buffer holds; true once the next request's header is complete or
  // refused (refusal then says how), false when it needs more input.
  bool parseHeader(std::optional<Refusal>& refusal);
  // exchange refuses or answers the request whose header has been read and ends it as planned;
  // true when the connection is kept for the next request.
  boost::asio::awaitable<bool> exchange(std::optional<Refusal>& refusal);
  // watchClient ends the request's context if the client goes away while a slow handler runs.
  void watchClient();
  // drain reads and drops the rest of the body; true when it all came in time within the limit.
  boost::asio::awaitable<bool> drain();
  // linger stops sending if asked to, then drops what the client still sends for a while, so that
  // unread input does not turn the close into a reset.
  boost::asio::awaitable<void> linger(bool stopSending);

  std::shared_ptr<ServerState> state_;
  Socket socket_;
  Timer timer_;
  boost::beast::flat_buffer buffer_;
  // The current request, from its first byte to the end of its exchange.
  std::unique_ptr<RequestParser> parser_;
  std::shared_ptr<cancel::Context> ctx_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Phase phase_ = Phase::header;
  bool handling_ = false;
  bool watching_ = false;
  bool clientGone_ = false;
  char peekByte_ = 0;
};

}  // namespace httpserver
