#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace httpserver {

// ConnectionSocket is an accepted, non-blocking TCP socket that writes answers directly and names
// its peer for diagnostics.
class ConnectionSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit ConnectionSocket(boost::asio::ip::tcp::socket&& socket);

  // writeNow sends what the socket takes at once and leaves the rest in head and body; false once
  // the connection has failed. Most answers leave in this one call, with no asynchronous
  // operation to set up.
  bool writeNow(std::string_view& head, std::string_view& body);

  // peerText is the peer's address and port ("[::1]:5000"), or "unknown peer".
  std::string peerText() const;

  // asyncReadSome reads what the socket holds, waiting for input if it holds none. A read is tried
  // before waiting even when the last one emptied the socket: the reactor does not tell when the
  // peer's end of input came with the data already read, and a read that waited for another
  // readiness event would then wait for the idle limit instead of seeing the end at once.
  template <class Token>
  auto asyncReadSome(boost::asio::mutable_buffer buffer, Token&& token) {
    return async_read_some(buffer, std::forward<Token>(token));
  }
};

}  // namespace httpserver
