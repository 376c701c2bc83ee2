#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "httpcore/message.hpp"
#include "httpserver/connection_manager.hpp"
#include "httpserver/options.hpp"

namespace httpserver {

// The server's I/O objects name the io_context's own executor: a polymorphic one would make each
// of them, and each operation pending on them, larger by its size, on every idle connection.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// ServerState is what a server shares with its connections; connections hold it, so it outlives
// the Server object when connections are still running.
struct ServerState {
  using Duration = std::chrono::steady_clock::duration;

  ServerState(Options opts, httpcore::Handler h) : options(std::move(opts)), handler(std::move(h)) {
    readTimeout = options.readTimeout;
    writeTimeout = options.writeTimeout;
    headerTimeout = options.readHeaderTimeout.count() > 0 ? options.readHeaderTimeout : readTimeout;
    idleTimeout = options.idleTimeout.count() > 0 ? options.idleTimeout : readTimeout;
    // The slack keeps small overruns answerable.
    const std::size_t limit =
        (options.maxHeaderBytes > 0 ? options.maxHeaderBytes : std::size_t{1} << 20) + 4096;
    headerLimit = static_cast<std::uint32_t>(
        std::min<std::size_t>(limit, std::numeric_limits<std::uint32_t>::max()));
    if (options.maxBodyBytes > 0) bodyLimit = options.maxBodyBytes;
  }

  void diagnose(std::string_view text) const {
    if (options.diagnostics) options.diagnostics(text);
  }

  Options options;
  httpcore::Handler handler;
  // Zero or less means no limit.
  Duration headerTimeout{};
  Duration readTimeout{};
  Duration writeTimeout{};
  Duration idleTimeout{};
  std::uint32_t headerLimit = 0;
  std::uint64_t bodyLimit = std::numeric_limits<std::uint64_t>::max();
  ConnectionManager connections;
  // closing is set once shutdown begins: no more accepting, no more keep-alive.
  bool closing = false;
};

}  // namespace httpserver
