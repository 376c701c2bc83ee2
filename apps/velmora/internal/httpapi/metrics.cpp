#include "httpapi/metrics.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>

#include "httpapi/server.hpp"
#include "text/utf8.hpp"
#include "worker/run_on.hpp"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION must name the agent's version"
#endif

namespace velmora::httpapi {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr std::array<std::string_view, 5> kRoutes{"/api/v1/identity", "/api/v1/health", "/healthz",
                                                  "/metrics", "other"};
constexpr std::array<std::string_view, 3> kStates{"ready", "offline", "unknown"};
// Up to this many components the text is built in well under a millisecond.
constexpr std::size_t kQuickExpositionComponents = 1024;

std::size_t routeIndex(std::string_view path) {
  const auto found = std::find(kRoutes.begin(), kRoutes.end() - 1, path);
  return static_cast<std::size_t>(found - kRoutes.begin());
}

// labelValue keeps a value the format can carry: the text format is UTF-8, so a byte that is not
// part of a well-formed sequence becomes U+FFFD; escaping is the serializer's.
std::string labelValue(std::string_view raw) {
  std::string v(raw);
  text::sanitizeUTF8(v, 0);
  return v;
}

ClientMetric gaugeSample(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

ClientMetric counterSample(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

MetricFamily family(std::string name, std::string help, MetricType type,
                    std::vector<ClientMetric> metrics) {
  return MetricFamily{std::move(name), std::move(help), type, std::move(metrics)};
}

void gauge(std::vector<MetricFamily>& out, std::string name, std::string help,
           std::optional<double> value) {
  if (value)
    out.push_back(
        family(std::move(name), std::move(help), MetricType::Gauge, {gaugeSample(*value)}));
}

double seconds(walltime::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string_view routeLabel(std::string_view path) { return kRoutes[routeIndex(path)]; }

void RequestCounters::count(std::string_view path, int status) {
  const std::size_t route = routeIndex(path);
  const auto code = std::find(kCodes.begin(), kCodes.end(), status);
  if (code != kCodes.end()) {
    fixed_[route][static_cast<std::size_t>(code - kCodes.begin())].fetch_add(
        1, std::memory_order_relaxed);
    return;
  }
  std::scoped_lock lock(rareMu_);
  ++rare_[{route, status}];
}

std::vector<RequestCount> RequestCounters::counts() const {
  std::map<std::pair<std::size_t, int>, std::uint64_t> all;
  {
    std::scoped_lock lock(rareMu_);
    all = rare_;
  }
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    for (std::size_t c = 0; c < kCodes.size(); ++c) {
      if (const auto n = fixed_[r][c].load(std::memory_order_relaxed)) all[{r, kCodes[c]}] = n;
    }
  }
  std::vector<RequestCount> out;
  for (const auto& [key, n] : all) out.push_back({kRoutes[key.first], key.second, n});
  return out;
}

std::string exposition(const Scrape& scrape, const contract::RobotIdentity& identity,
                       std::string_view version) {
  const contract::RobotHealth& report = scrape.observation.report;
  std::vector<MetricFamily> out;

  gauge(out, "velmora_ready", "1 when the robot's overall health status is ready, 0 otherwise.",
        report.Status == "ready" ? 1 : 0);

  std::vector<ClientMetric> states;
  if (report.Components) {
    for (const auto& [name, state] : *report.Components) {
      const std::string component = labelValue(name);
      for (std::string_view s : kStates) {
        states.push_back(
            gaugeSample(state == s ? 1 : 0, {{"component", component}, {"state", std::string(s)}}));
      }
    }
  }
  out.push_back(family("velmora_component_state",
                       "State of each component of the health report: 1 for its current state, 0 "
                       "for the others.",
                       MetricType::Gauge, std::move(states)));

  const auto& observedAt = scrape.observation.snapshotObservedAt;
  gauge(out, "velmora_snapshot_readable",
        "1 when the health snapshot file could be read and was accepted, 0 otherwise.",
        observedAt ? 1 : 0);
  if (observedAt) {
    gauge(out, "velmora_snapshot_age_seconds",
          "The report's time minus the health snapshot's observation time.",
          seconds(report.ObservedAt.sub(*observedAt)));
  }
  gauge(out, "velmora_uptime_seconds", "Whole seconds since the agent started.",
        static_cast<double>(report.UptimeSeconds));
  if (const auto& d = scrape.observation.probeDuration) {
    gauge(out, "velmora_rosbridge_probe_duration_seconds",
          "Duration of this scrape's rosbridge reachability check.", seconds(*d));
  }

  std::vector<ClientMetric> requests;
  for (const RequestCount& r : scrape.requests) {
    requests.push_back(
        counterSample(static_cast<double>(r.count),
                      {{"route", std::string(r.route)}, {"code", std::to_string(r.code)}}));
  }
  out.push_back(family("velmora_http_requests_total",
                       "Requests answered, by route (a served path or \"other\") and status code.",
                       MetricType::Counter, std::move(requests)));

  out.push_back(family(
      "velmora_info", "The robot's identity and the agent's version; always 1.", MetricType::Gauge,
      {gaugeSample(1, {{"robot_id", labelValue(identity.RobotID)},
                       {"model", labelValue(identity.Model)},
                       {"protocol_version", labelValue(identity.ProtocolVersion)},
                       {"simulator", identity.IsSimulator.value_or(false) ? "true" : "false"},
                       {"version", labelValue(version)}})}));

  const procstat::Usage& p = scrape.process;
  if (p.cpuSeconds) {
    out.push_back(family("process_cpu_seconds_total", "Total user and system CPU time in seconds.",
                         MetricType::Counter, {counterSample(*p.cpuSeconds)}));
  }
  gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", p.residentBytes);
  gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtualBytes);
  gauge(out, "process_open_fds", "Number of open file descriptors.", p.openFds);
  gauge(out, "process_max_fds", "Maximum number of open file descriptors.", p.maxFds);
  gauge(out, "process_start_time_seconds",
        "Start time of the process since the Unix epoch in seconds.", p.startTimeSeconds);

  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, out);
  return std::move(text).str();
}

boost::asio::awaitable<httpcore::Response> Server::handleMetrics(httpcore::Request& request) const {
  Scrape scrape;
  if (provider_) {
    scrape.observation = co_await provider_->Observe(request.ctx);
  } else {
    scrape.observation.report = reportWithoutProvider();
  }
  scrape.requests = requests_.counts();
  scrape.process = procstat::readSelf();

  auto render = [this](Scrape& s) {
    httpcore::Response w;
    w.headers.set("Content-Type", std::string(kMetricsContentType));
    w.status = 200;
    w.body = exposition(s, identity_, VELMORA_VERSION);
    s = {};
    return w;
  };
  const auto& components = scrape.observation.report.Components;
  // Like a large health report, a large exposition is built and freed off the serving thread.
  if (worker_ != nullptr && components && components->size() > kQuickExpositionComponents) {
    auto shared = std::make_shared<Scrape>(std::move(scrape));
    // Named, not a temporary of the co_await expression, which g++ 12 may destroy twice.
    auto job = [render, shared] { return render(*shared); };
    errors::Result<httpcore::Response> rendered =
        co_await worker::runOn<httpcore::Response>(*worker_, job);
    if (rendered.ok()) co_return std::move(rendered.value);
    httpcore::Response failed;
    writeError(failed, 500, "internal server error");
    co_return failed;
  }
  co_return render(scrape);
}

}  // namespace velmora::httpapi
