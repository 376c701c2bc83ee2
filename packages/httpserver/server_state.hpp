#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "cancel/context.hpp"
#include "httpcore/message.hpp"
#include "httpserver/connection_manager.hpp"
#include "httpserver/options.hpp"
#include "httpserver/request_parser.hpp"

namespace httpserver {

// Spares keeps what finished requests let go for the next request of any connection, so that a
// waiting connection holds none of it and a request allocates none.
template <class Pointer>
class Spares {
 public:
  // take returns a kept object, or null when none is kept.
  Pointer take() {
    if (kept_.empty()) return nullptr;
    Pointer kept = std::move(kept_.back());
    kept_.pop_back();
    return kept;
  }
  // give keeps one, unless as many are kept as requests run at once in all but a flood.
  void give(Pointer p) {
    if (kept_.size() < 256) kept_.push_back(std::move(p));
  }

 private:
  std::vector<Pointer> kept_;
};

// ServerState is what a server shares with its connections; connections hold it, so it outlives
// the Server object when connections are still running.
struct ServerState {
  using Duration = std::chrono::steady_clock::duration;

  ServerState(boost::asio::any_io_executor executor, Options opts, httpcore::Handler h)
      : options(std::move(opts)),
        handler(std::move(h)),
        connections(std::move(executor), sweepPeriod(options)) {
    auto set = [](walltime::Duration d) { return d.count() > 0 ? Duration(d) : Duration::zero(); };
    readTimeout = set(options.readTimeout);
    writeTimeout = set(options.writeTimeout);
    headerTimeout =
        options.readHeaderTimeout.count() > 0 ? set(options.readHeaderTimeout) : readTimeout;
    idleTimeout = options.idleTimeout.count() > 0 ? set(options.idleTimeout) : readTimeout;
    const std::size_t maxHeader =
        options.maxHeaderBytes > 0 ? options.maxHeaderBytes : std::size_t{1} << 20;
    const std::size_t limit = maxHeader + 4096;  // the slack keeps small overruns answerable
    headerLimit = static_cast<std::uint32_t>(
        std::min<std::size_t>(limit, std::numeric_limits<std::uint32_t>::max()));
  }

  // sweepPeriod is a tenth of the shortest timeout, kept between 5 and 100 ms: deadlines hold to
  // within a tenth, and a server with connections wakes at most 200 times a second for them.
  static Duration sweepPeriod(const Options& o) {
    Duration shortest = std::chrono::seconds(1);
    for (walltime::Duration d :
         {o.readHeaderTimeout, o.readTimeout, o.writeTimeout, o.idleTimeout}) {
      if (d.count() > 0) shortest = std::min<Duration>(shortest, d);
    }
    return std::clamp<Duration>(shortest / 10, std::chrono::milliseconds(5),
                                std::chrono::milliseconds(100));
  }

  void diagnose(std::string_view text) const {
    if (options.diagnostics) options.diagnostics(text);
  }

  Options options;
  httpcore::Handler handler;
  // Zero means no limit.
  Duration headerTimeout{};
  Duration readTimeout{};
  Duration writeTimeout{};
  Duration idleTimeout{};
  std::uint32_t headerLimit = 0;
  ConnectionManager connections;
  // closing is set once shutdown begins: no more accepting, no more keep-alive.
  bool closing = false;
  Spares<std::unique_ptr<ParserSlot>> parsers;
  Spares<std::shared_ptr<cancel::Context>> contexts;
};

}  // namespace httpserver
