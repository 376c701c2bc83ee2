#include "httpserver/connection_socket.hpp"

#include <algorithm>
#include <array>

namespace httpserver {

namespace asio = boost::asio;

ConnectionSocket::ConnectionSocket(asio::ip::tcp::socket&& socket)
    : asio::ip::tcp::socket(std::move(socket)) {
  // Reads and writes are tried directly; this fails only for a socket that is no longer valid,
  // on which every operation fails at once.
  boost::system::error_code ignored;
  non_blocking(true, ignored);
}

bool ConnectionSocket::writeNow(std::string_view& head, std::string_view& body) {
  boost::system::error_code ec;
  const std::size_t sent = write_some(std::array{asio::buffer(head), asio::buffer(body)}, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
  const std::size_t fromHead = std::min(sent, head.size());
  head.remove_prefix(fromHead);
  body.remove_prefix(sent - fromHead);
  return true;
}

std::string ConnectionSocket::peerText() const {
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint peer = remote_endpoint(ec);
  if (ec) return "unknown peer";
  const auto address = peer.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(peer.port());
}

}  // namespace httpserver
