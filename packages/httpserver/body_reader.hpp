#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>

#include "errors/error.hpp"
#include "httpcore/message.hpp"

namespace httpserver {

class Connection;

// ConnectionBodyReader hands a handler the body of its request straight from the connection; once
// the request is finished it is detached and every read fails.
class ConnectionBodyReader : public httpcore::BodyReader {
 public:
  explicit ConnectionBodyReader(Connection& connection) : connection_(&connection) {}

  boost::asio::awaitable<errors::Result<std::size_t>> readSome(std::span<char> buffer) override;
  void detach() { connection_ = nullptr; }

 private:
  Connection* connection_;
};

}  // namespace httpserver
