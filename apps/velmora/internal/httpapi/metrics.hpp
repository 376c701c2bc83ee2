#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/identity.hpp"
#include "health/provider.hpp"
#include "httpcore/message.hpp"
#include "procstat/usage.hpp"

namespace velmora::httpapi {

// kMetricsContentType is the media type of the Prometheus text exposition format 0.0.4.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// routeLabel names the route of a request path for the request counters: one of the served paths,
// or "other", so that no client can add series by inventing paths.
std::string_view routeLabel(std::string_view path);

// RequestCount is the number of answers given on one route with one status code.
struct RequestCount {
  std::string_view route;
  int code = 0;
  std::uint64_t count = 0;
  bool operator==(const RequestCount&) const = default;
};

// RequestCounters counts answered requests by route and status code; the codes the API server
// gives are counted without a lock.
class RequestCounters {
 public:
  void count(std::string_view path, int status);
  // counts lists the non-zero counters, by route, then code.
  std::vector<RequestCount> counts() const;

 private:
  static constexpr std::array<int, 8> kCodes{200, 307, 400, 404, 405, 413, 500, 503};
  static constexpr std::size_t kRouteCount = 5;

  std::array<std::array<std::atomic<std::uint64_t>, kCodes.size()>, kRouteCount> fixed_{};
  mutable std::mutex rareMu_;
  std::map<std::pair<std::size_t, int>, std::uint64_t> rare_;
};

// Scrape is everything one answer of the monitoring route shows.
struct Scrape {
  health::Observation observation;
  std::vector<RequestCount> requests;
  procstat::Usage process;
};

// LinePair are the shared lines of the components of one read: those that sort before
// "rosbridge" and those after it.
using LinePair = std::pair<httpcore::Body::Piece, httpcore::Body::Piece>;

// exposition renders a scrape in the Prometheus text format; every label value is escaped as the
// format requires, whatever bytes it holds.
std::string exposition(const Scrape& scrape, const contract::RobotIdentity& identity,
                       std::string_view version);

}  // namespace velmora::httpapi
