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
  boost::asio::awaitable<errors::Result<std::size_t>> readSome(std::span<char> buffer) override;
  void attach(Connection& connection) { connection_ = &connection; }
  void detach() { connection_ = nullptr; }

 private:
  Connection* connection_ = nullptr;
};

}  // namespace httpserver
