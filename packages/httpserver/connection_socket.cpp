#include "httpserver/connection_socket.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace httpserver {

namespace asio = boost::asio;

ConnectionSocket::ConnectionSocket(asio::ip::tcp::socket&& socket)
    : asio::ip::tcp::socket(std::move(socket)),
      reactor_(asio::use_service<asio::detail::reactor>(
          asio::query(get_executor(), asio::execution::context))) {}

void ConnectionSocket::start(reactor_op* op) {
  auto& impl = impl_.get_implementation();
  // A read on a blocking socket would stall the I/O thread: refuse it.
  if ((impl.state_ & asio::detail::socket_ops::user_set_non_blocking) == 0) {
    op->ec_ = asio::error::operation_not_supported;
    reactor_.post_immediate_completion(op, false);
    return;
  }
  reactor_.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false,
                    true);
}

}  // namespace httpserver
