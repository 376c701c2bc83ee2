#include "httpapi/server.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace velmora::httpapi {

namespace {

using httpcore::Handler;
using httpcore::Request;
using httpcore::Response;

constexpr walltime::Duration defaultReadHeaderTimeout = std::chrono::seconds(2);
constexpr walltime::Duration defaultReadTimeout = std::chrono::seconds(5);
constexpr walltime::Duration defaultWriteTimeout = std::chrono::seconds(5);
constexpr std::int64_t defaultMaxBodyBytes = 1 << 20;

template <class T>
T orDefault(T value, T fallback) {
  return value <= T{} ? fallback : value;
}

}  // namespace

std::shared_ptr<Server> NewServer(contract::RobotIdentity identity,
                                  std::shared_ptr<health::Provider> provider, Config cfg,
                                  worker::Worker* worker) {
  auto mux = std::make_shared<router::Router>();
  auto s = std::make_shared<Server>(Server::Token{});

  cfg.ReadHeaderTimeout = orDefault(cfg.ReadHeaderTimeout, defaultReadHeaderTimeout);
  cfg.ReadTimeout = orDefault(cfg.ReadTimeout, defaultReadTimeout);
  cfg.WriteTimeout = orDefault(cfg.WriteTimeout, defaultWriteTimeout);
  cfg.MaxBodyBytes = orDefault(cfg.MaxBodyBytes, defaultMaxBodyBytes);

  s->worker_ = worker;
  s->identity_ = std::move(identity);
  // The identity never changes, so its answer is encoded once rather than on every request.
  s->writeJSON(s->identityAnswer_, 200, s->identity_);
  s->aliveAnswer_.headers.set("Content-Type", "text/plain; charset=utf-8");
  s->aliveAnswer_.body = "ok\n";
  // They carry the cache field already, so that serving a copy never grows its field list.
  Server::cacheControl(s->identityAnswer_);
  Server::cacheControl(s->aliveAnswer_);
  s->provider_ = std::move(provider);
  s->cfg_ = cfg;
  s->mux_ = mux;

  // The routes hold a plain pointer: the router belongs to the server, and every request holds
  // the server for as long as it runs (see ServeHTTP), so no cycle keeps the server alive.
  const Server* self = s.get();
  auto bind = [self](Server::Method method) -> Handler {
    return [self, method](Request& r) { return (self->*method)(r); };
  };
  // The patterns are fixed and never conflict, so registration cannot fail.
  for (const Server::Route& route : Server::routes()) {
    (void)mux->handle("GET " + std::string(route.path), bind(route.handler));
  }
  (void)mux->handle("/", bind(&Server::handleNotFound));

  s->alive_.store(true);
  return s;
}

Server::Server(Token)
    : requests_([] {
        std::vector<std::string_view> labels;
        for (const Route& route : routes()) labels.push_back(route.label);
        labels.push_back(kOtherLabel);
        return labels;
      }()) {}

std::span<const Server::Route> Server::routes() {
  static constexpr Route kRoutes[] = {
      {"/api/v1/identity", &Server::handleIdentity, "/api/v1/identity"},
      {"/api/v1/health", &Server::handleHealth, "/api/v1/health"},
      {"/healthz", &Server::handleHealthz, "/healthz"},
      {"/metrics", &Server::handleMetrics, "/metrics"},
  };
  return kRoutes;
}

std::size_t Server::routeOf(std::string_view path) {
  const auto table = routes();
  return static_cast<std::size_t>(
      std::find_if(table.begin(), table.end(), [&](const Route& r) { return r.path == path; }) -
      table.begin());
}

std::string_view routeLabel(std::string_view path) {
  const std::size_t route = Server::routeOf(path);
  return route < Server::routes().size() ? Server::routes()[route].label : Server::kOtherLabel;
}

boost::asio::awaitable<Response> Server::ServeHTTP(Request& request) {
  return serve(shared_from_this(), request);
}

boost::asio::awaitable<Response> Server::serve(std::shared_ptr<Server> self, Request& request) {
  try {
    Response resp;
    // The handler is awaited here rather than through the router's own coroutine: one frame
    // fewer per request. The routes live as long as the server, which self holds.
    if (!self->limitBodySize(request, resp)) {
      if (const Handler* handler = self->mux_->find(request, resp)) {
        resp = co_await (*handler)(request);
      }
    }
    cacheControl(resp);
    self->requests_.count(routeOf(request.path), resp.status);
    co_return resp;
  } catch (const std::exception&) {
    // Nothing may escape to the HTTP server; a failing handler is an internal error.
  }
  Response resp;
  self->writeError(resp, 500, "internal server error");
  cacheControl(resp);
  self->requests_.count(routeOf(request.path), resp.status);
  co_return resp;
}

void Server::cacheControl(Response& resp) {
  if (!resp.headers.has("Cache-Control")) resp.headers.set("Cache-Control", "no-store");
}

bool Server::limitBodySize(const Request& request, Response& refusal) const {
  const auto limit = static_cast<std::uint64_t>(cfg_.MaxBodyBytes);
  if (request.contentLength && *request.contentLength > limit) {
    writeError(refusal, 413, "request body too large");
    return true;
  }
  // A body of undeclared length passes; the HTTP server reads no more of it than the limit.
  return false;
}

void Server::writeError(Response& w, int status, std::string_view message) const {
  writeJSON(w, status, ErrorBody{std::string(message)});
}

}  // namespace velmora::httpapi
