#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "contract/identity.hpp"
#include "health/provider.hpp"
#include "httpapi/metrics.hpp"
#include "httpcore/message.hpp"
#include "json/fields.hpp"
#include "json/writer.hpp"
#include "router/router.hpp"
#include "walltime/time.hpp"
#include "worker/worker.hpp"

namespace velmora::httpapi {

// Config holds the API server's settings; a field that is zero or negative takes its default.
struct Config {
  walltime::Duration ReadHeaderTimeout{0};
  walltime::Duration ReadTimeout{0};
  walltime::Duration WriteTimeout{0};
  std::int64_t MaxBodyBytes = 0;
};

// ErrorBody is the JSON form of every error answer.
struct ErrorBody {
  std::string Error;
};

constexpr auto jsonFields(const ErrorBody*) {
  return std::make_tuple(json::field("error", &ErrorBody::Error));
}

class Server;

// NewServer builds the API server with its routes and middleware; it cannot fail. Work that
// may take long (a large exposition) runs on worker when one is given.
std::shared_ptr<Server> NewServer(contract::RobotIdentity identity,
                                  std::shared_ptr<health::Provider> provider, Config cfg,
                                  worker::Worker* worker = nullptr);

// Server is the one HTTP handler of the agent: identity, health, liveness and monitoring routes
// behind the cache field and the body-size limit. Only alive and the request counters change after
// NewServer returns.
class Server : public std::enable_shared_from_this<Server> {
  struct Token {};

 public:
  explicit Server(Token) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ServeHTTP answers one request; the server stays alive until the answer is complete.
  boost::asio::awaitable<httpcore::Response> ServeHTTP(httpcore::Request& request);
  Config EffectiveConfig() const { return cfg_; }
  void SetAlive(bool alive) { alive_.store(alive); }

 private:
  friend std::shared_ptr<Server> NewServer(contract::RobotIdentity identity,
                                           std::shared_ptr<health::Provider> provider, Config cfg,
                                           worker::Worker* worker);

  static boost::asio::awaitable<httpcore::Response> serve(std::shared_ptr<Server> self,
                                                          httpcore::Request& request);

  // cacheControl gives an answer "Cache-Control: no-store"; every answer passes through it, the
  // handlers never set the header themselves.
  static void cacheControl(httpcore::Response& resp);
  // limitBodySize writes the 413 refusal of a body declared too large and returns true, or caps
  // the body the handlers will read.
  bool limitBodySize(httpcore::Request& request, httpcore::Response& refusal) const;

  template <class T>
  void writeJSON(httpcore::Response& w, int status, const T& value) const;
  void writeError(httpcore::Response& w, int status, std::string_view message) const;

  boost::asio::awaitable<httpcore::Response> handleIdentity(httpcore::Request& request) const;
  boost::asio::awaitable<httpcore::Response> handleHealth(httpcore::Request& request) const;
  boost::asio::awaitable<httpcore::Response> handleHealthz(httpcore::Request& request) const;
  boost::asio::awaitable<httpcore::Response> handleMetrics(httpcore::Request& request) const;
  httpcore::Response metricsAnswer(const Scrape& scrape, errors::Result<LinePair>& lines) const;
  boost::asio::awaitable<httpcore::Response> handleNotFound(httpcore::Request& request) const;
  void methodNotAllowed(httpcore::Response& w) const;
  static contract::RobotHealth reportWithoutProvider();

  contract::RobotIdentity identity_;
  // The answers that never change are made once; a request's copy shares their body.
  httpcore::Response identityAnswer_;
  httpcore::Response aliveAnswer_;
  std::shared_ptr<health::Provider> provider_;
  Config cfg_;
  std::atomic<bool> alive_{false};
  std::shared_ptr<router::Router> mux_;
  RequestCounters requests_;
  // Builds large expositions off the serving thread; without one they are built in place.
  worker::Worker* worker_ = nullptr;
};

// The body is built whole before the answer is fixed, so a value that cannot be encoded turns
// into a 500 error answer instead of a success with an unreadable body.
template <class T>
void Server::writeJSON(httpcore::Response& w, int status, const T& value) const {
  std::string body;
  if (json::encode(body, value)) {
    status = 500;
    body.clear();
    // An error object holds one plain string and always encodes.
    (void)json::encode(body, ErrorBody{"internal server error"});
  }
  body.push_back('\n');
  w.headers.set("Content-Type", "application/json");
  w.status = status;
  w.body = std::move(body);
}

}  // namespace velmora::httpapi
