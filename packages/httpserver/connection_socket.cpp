/*
 * Reads and writes a non-blocking TCP socket without waiting inside any call. A read goes to
 * Asio's reactor, which runs receive() and, on not_done, keeps the operation until the descriptor
 * is ready again. The count of unread input that the kernel attaches to a read, switched on at the
 * listener, decides between done and done_and_exhausted. Writes bypass the reactor: what the
 * socket does not take stays in the caller's views.
 */
#include "httpserver/connection_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <cstring>

namespace httpserver {

namespace asio = boost::asio;

ConnectionSocket::ConnectionSocket(asio::ip::tcp::socket&& socket)
    : asio::ip::tcp::socket(std::move(socket)),
      reactor_(asio::use_service<asio::detail::reactor>(
          asio::query(get_executor(), asio::execution::context))) {
  // Reads and writes are tried directly; this fails only for a socket that is no longer valid,
  // on which every operation fails at once.
  boost::system::error_code ignored;
  non_blocking(true, ignored);
}

void ConnectionSocket::start(reactor_op* op) {
  auto& impl = impl_.get_implementation();
  // The flags say that op does not continue the current handler, and that the reactor may try the
  // read before waiting.
  reactor_.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false,
                    true);
}

asio::detail::reactor_op::status ConnectionSocket::receive(int fd, asio::mutable_buffer into,
                                                           boost::system::error_code& ec,
                                                           std::size_t& n) {
  // With no room recvmsg would return 0, which the code below takes for the end of input, so an
  // empty buffer completes here without error.
  if (into.size() == 0) {
    ec.clear();
    n = 0;
    return reactor_op::done;
  }
  iovec vector{into.data(), into.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = 0;
  do {
    got = ::recvmsg(fd, &message, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return reactor_op::not_done;
    ec.assign(errno, asio::error::get_system_category());
    n = 0;
    return reactor_op::done;
  }
  n = static_cast<std::size_t>(got);
  if (got == 0) {
    ec = asio::error::eof;
    return reactor_op::done_and_exhausted;
  }
  ec.clear();
  // The kernel counts the peer's end of input as input left, so that it is read at once.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    // With 500 bytes waiting, a 200-byte buffer leaves 300, hence done; a 500-byte one leaves 0,
    // hence exhausted.
    if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      return left == 0 ? reactor_op::done_and_exhausted : reactor_op::done;
    }
  }
  return reactor_op::done;
}

void reportUnreadInput(asio::ip::tcp::acceptor& listener) {
  // Accepted sockets inherit the option, so no connection pays a system call for it.
  const int on = 1;
  ::setsockopt(listener.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

bool ConnectionSocket::writeNow(std::string_view& head, std::string_view& body) {
  boost::system::error_code ec;
  const std::size_t sent = write_some(std::array{asio::buffer(head), asio::buffer(body)}, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
  // The head goes out first: 120 bytes sent of a 100-byte head and a 50-byte body use up the head
  // and leave 30 of the body. On a full socket sent is 0 and both views stay whole.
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
