#include "httpserver/body_reader.hpp"

#include "httpserver/connection.hpp"

namespace httpserver {

boost::asio::awaitable<errors::Result<std::size_t>> ConnectionBodyReader::readSome(
    std::span<char> buffer) {
  if (connection_ == nullptr) {
    co_return errors::Result<std::size_t>{0, errors::Error("read of a closed request body")};
  }
  co_return co_await connection_->readBody(buffer);
}

}  // namespace httpserver
