#include "httpapi/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <map>
#include <string>

namespace velmora::httpapi {

using httpcore::Request;
using httpcore::Response;

namespace {

// Up to this many components a report encodes in well under a millisecond.
constexpr std::size_t kQuickEncodeComponents = 1024;

}  // namespace

boost::asio::awaitable<Response> Server::handleIdentity(Request&) const {
  co_return identityAnswer_;
}

boost::asio::awaitable<Response> Server::handleHealth(Request& request) const {
  contract::RobotHealth report;
  if (provider_) {
    report = co_await provider_->Snapshot(request.ctx);
  } else {
    report = reportWithoutProvider();
  }
  // A report over a large snapshot file may hold many thousands of components: encoding it, and
  // freeing it, could hold up every other answer, so that is done on the encoder thread.
  if (report.Components && report.Components->size() > kQuickEncodeComponents) {
    // Named rather than a temporary inside the co_await: g++ 12 may destroy such a temporary
    // twice.
    auto encode = [this, report = std::move(report)]() mutable -> boost::asio::awaitable<Response> {
      Response w;
      writeJSON(w, 200, report);
      report = {};
      co_return w;
    };
    co_return co_await boost::asio::co_spawn(encoder_, std::move(encode),
                                             boost::asio::use_awaitable);
  }
  Response w;
  writeJSON(w, 200, report);
  co_return w;
}

contract::RobotHealth Server::reportWithoutProvider() {
  contract::RobotHealth report;
  report.SchemaVersion = 1;
  report.Status = "degraded";
  report.Components =
      std::map<std::string, std::string>{{"controller", "unknown"}, {"rosbridge", "unknown"}};
  report.UptimeSeconds = 0;
  report.ObservedAt = walltime::Time::now();
  return report;
}

boost::asio::awaitable<Response> Server::handleHealthz(Request&) const {
  Response w;
  if (alive_.load()) {
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.status = 200;
    w.body = "ok\n";
  } else {
    w.status = 503;
  }
  co_return w;
}

boost::asio::awaitable<Response> Server::handleNotFound(Request& request) const {
  Response w;
  if (request.path == "/healthz" || request.path == "/api/v1/health" ||
      request.path == "/api/v1/identity" || request.path == "/metrics") {
    methodNotAllowed(w);
  } else {
    writeError(w, 404, "not found");
  }
  co_return w;
}

void Server::methodNotAllowed(Response& w) const {
  w.headers.set("Allow", "GET");
  writeError(w, 405, "method not allowed");
}

}  // namespace velmora::httpapi
