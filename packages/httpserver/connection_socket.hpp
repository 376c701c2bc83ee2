#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace httpserver {

// ConnectionSocket is an accepted, non-blocking TCP socket whose reads, once an earlier read has
// emptied it, wait for the kernel's next readiness event rather than try a read that must fail.
class ConnectionSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit ConnectionSocket(boost::asio::ip::tcp::socket&& socket);

  // writeNow sends what the socket takes at once and leaves the rest in head and body; false once
  // the connection has failed. Most answers leave in this one call, with no asynchronous
  // operation to set up.
  bool writeNow(std::string_view& head, std::string_view& body);

  // peerText is the peer's address and port ("[::1]:5000"), or "unknown peer".
  std::string peerText() const;

  // asyncReadSome reads what the socket holds, waiting for input if it holds none, like
  // async_read_some.
  template <class Token>
  auto asyncReadSome(boost::asio::mutable_buffer buffer, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) {
          start(new ReadOp<std::decay_t<decltype(handler)>>(std::move(handler), native_handle(),
                                                            into));
        },
        token, buffer);
  }

 private:
  using reactor_op = boost::asio::detail::reactor_op;

  // ReadOp is one read as the reactor runs it, with the handler to call once it is done.
  template <class Handler>
  class ReadOp : public reactor_op {
   public:
    ReadOp(Handler handler, int fd, boost::asio::mutable_buffer buffer)
        : reactor_op(boost::system::error_code(), &ReadOp::perform, &ReadOp::complete),
          handler_(std::move(handler)),
          fd_(fd),
          buffer_(buffer) {}

   private:
    static status perform(reactor_op* base) {
      auto* op = static_cast<ReadOp*>(base);
      if (!boost::asio::detail::socket_ops::non_blocking_recv1(op->fd_, op->buffer_.data(),
                                                               op->buffer_.size(), 0, true, op->ec_,
                                                               op->bytes_transferred_)) {
        return not_done;
      }
      // A short read has emptied the socket: "exhausted" makes Asio's epoll reactor try no read
      // on it before its next readiness event. Asio's own reads always try first, and its
      // readiness wait re-arms the descriptor with a system call of its own; on a kept-alive
      // connection either costs one system call more per request.
      return op->ec_ || op->bytes_transferred_ < op->buffer_.size() ? done_and_exhausted : done;
    }

    // owner is null when the I/O context is destroyed with the read pending: nothing is called.
    static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                         const boost::system::error_code&, std::size_t) {
      auto* op = static_cast<ReadOp*>(base);
      Handler handler = std::move(op->handler_);
      const boost::system::error_code ec = op->ec_;
      const std::size_t n = op->bytes_transferred_;
      delete op;
      if (owner != nullptr) std::move(handler)(ec, n);
    }

    Handler handler_;
    int fd_;
    boost::asio::mutable_buffer buffer_;
  };

  void start(reactor_op* op);

  boost::asio::detail::reactor& reactor_;
};

}  // namespace httpserver
