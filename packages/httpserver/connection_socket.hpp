#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace httpserver {

// ConnectionSocket is an accepted, non-blocking TCP socket whose reads, once the kernel has said
// that an earlier read emptied it, wait for the next readiness event rather than try a read that
// must fail.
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
          start(ReadOp<std::decay_t<decltype(handler)>>::make(std::move(handler), native_handle(),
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
    // make takes the memory from the I/O thread's cache of recently freed operations, as Asio's
    // own operations do, so that a read costs no allocation.
    static ReadOp* make(Handler handler, int fd, boost::asio::mutable_buffer buffer) {
      Allocator allocator;
      ReadOp* op = allocator.allocate(1);
      try {
        return new (op) ReadOp(std::move(handler), fd, buffer);
      } catch (...) {
        allocator.deallocate(op, 1);
        throw;
      }
    }

   private:
    using Allocator = boost::asio::recycling_allocator<ReadOp>;

    ReadOp(Handler handler, int fd, boost::asio::mutable_buffer buffer)
        : reactor_op(boost::system::error_code(), &ReadOp::perform, &ReadOp::complete),
          handler_(std::move(handler)),
          fd_(fd),
          buffer_(buffer) {}

    static status perform(reactor_op* base) {
      auto* op = static_cast<ReadOp*>(base);
      return receive(op->fd_, op->buffer_, op->ec_, op->bytes_transferred_);
    }

    // owner is null when the I/O context is destroyed with the read pending: nothing is called.
    static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                         const boost::system::error_code&, std::size_t) {
      auto* op = static_cast<ReadOp*>(base);
      Handler handler = std::move(op->handler_);
      const boost::system::error_code ec = op->ec_;
      const std::size_t n = op->bytes_transferred_;
      op->~ReadOp();
      Allocator().deallocate(op, 1);
      if (owner != nullptr) std::move(handler)(ec, n);
    }

    Handler handler_;
    int fd_;
    boost::asio::mutable_buffer buffer_;
  };

  // receive reads once without waiting. It answers "exhausted" only when the kernel reports that
  // nothing is left to read, not even the peer's end of input: Asio's epoll reactor then tries no
  // read before the next readiness event, which saves the read that fails on every kept-alive
  // request. Without the kernel's report the next read is tried first, as Asio's own reads are.
  static reactor_op::status receive(int fd, boost::asio::mutable_buffer into,
                                    boost::system::error_code& ec, std::size_t& n);

  void start(reactor_op* op);

  boost::asio::detail::reactor& reactor_;
};

// reportUnreadInput asks the kernel to report, with every read on sockets accepted from listener
// from now on, whether input is left to read. Where it cannot, reads are tried before waiting.
void reportUnreadInput(boost::asio::ip::tcp::acceptor& listener);

}  // namespace httpserver
