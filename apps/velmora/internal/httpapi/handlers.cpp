/*
 * Answers the identity, health, liveness and unmatched requests of the server. Identity and a live
 * /healthz return answers the server already holds, while health awaits the provider's encoded
 * report, or writes a fixed degraded one when there is no provider.
 */
#include "httpapi/server.hpp"

#include <map>
#include <string>

namespace velmora::httpapi {

using httpcore::Request;
using httpcore::Response;

boost::asio::awaitable<Response> Server::handleIdentity(Request&) const {
  co_return identityAnswer_;
}

boost::asio::awaitable<Response> Server::handleHealth(Request& request) const {
  Response w;
  if (!provider_) {
    writeJSON(w, 200, reportWithoutProvider());
    co_return w;
  }
  // The provider encodes the report: it can share that work among concurrent requests.
  errors::Result<httpcore::Body> body = co_await provider_->SnapshotJSON(request.ctx);
  if (!body.ok()) {
    writeError(w, 500, "internal server error");
    co_return w;
  }
  w.headers.set("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(body.value);
  co_return w;
}

// The /metrics handler uses this report too when there is no provider, so both routes show the
// same two unknown components.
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
  if (alive_.load()) co_return aliveAnswer_;
  Response w;
  w.status = 503;
  co_return w;
}

boost::asio::awaitable<Response> Server::handleNotFound(Request& request) const {
  Response w;
  // Paths are compared exactly and the method is not looked at: a POST to /metrics that lands here
  // gets 405, while /metrics/ gets 404.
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
