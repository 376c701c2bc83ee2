#include "httpapi/metrics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <utility>

#include "httpapi/server.hpp"
#include "text/utf8.hpp"
#include "worker/run_on.hpp"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION must name the agent's version"
#endif

namespace velmora::httpapi {
namespace {

constexpr std::array<std::string_view, 5> kRoutes{"/api/v1/identity", "/api/v1/health", "/healthz",
                                                  "/metrics", "other"};
constexpr std::array<std::string_view, 3> kStates{"ready", "offline", "unknown"};
// Up to about this size the lines of a read's components are made in well under a millisecond;
// more goes to the worker.
constexpr std::size_t kQuickExpositionBytes = 256 << 10;
// The state lines of a component take about three times its name and this much more.
constexpr std::size_t kStateLinesBytes = 3 * 64;

using Label = std::pair<std::string_view, std::string_view>;

std::size_t routeIndex(std::string_view path) {
  // The search stops before the last entry, so a miss yields the position of "other" itself:
  // "/nope" gives index 4, which is still a valid row.
  const auto found = std::find(kRoutes.begin(), kRoutes.end() - 1, path);
  return static_cast<std::size_t>(found - kRoutes.begin());
}

// appendLabelValue writes a value the format can carry: the text format is UTF-8, so a byte that
// is not part of a well-formed sequence becomes U+FFFD; then backslash, quote and line feed are
// escaped.
void appendLabelValue(std::string& out, std::string_view raw) {
  std::string v(raw);
  text::sanitizeUTF8(v, 0);
  for (char c : v) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\\':
      case '"':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
}

// appendValue writes a sample value with up to 16 significant digits, the way Prometheus' own
// clients do.
void appendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "Nan";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Inf" : "+Inf";
  } else {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.16g", value);
    out.append(text, static_cast<std::size_t>(n));
  }
}

void appendFamily(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void appendSample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
                  double value) {
  out += name;
  if (labels.size() > 0) {
    out.push_back('{');
    const char* separator = "";
    for (const auto& [label, raw] : labels) {
      out.append(separator).append(label).append("=\"");
      appendLabelValue(out, raw);
      out.push_back('"');
      separator = ",";
    }
    out.push_back('}');
  }
  out.push_back(' ');
  appendValue(out, value);
  out.push_back('\n');
}

void appendGauge(std::string& out, std::string_view name, std::string_view help,
                 std::optional<double> value) {
  if (!value) return;
  appendFamily(out, name, help, "gauge");
  appendSample(out, name, {}, *value);
}

double seconds(walltime::Duration d) { return std::chrono::duration<double>(d).count(); }

// appendComponent writes the three state lines of one component.
void appendComponent(std::string& out, std::string_view name, std::string_view state) {
  for (std::string_view s : kStates) {
    appendSample(out, "velmora_component_state", {{"component", name}, {"state", s}},
                 state == s ? 1 : 0);
  }
}

// headOf is the exposition up to the first component's lines.
std::string headOf(const contract::RobotHealth& report) {
  std::string out;
  appendGauge(out, "velmora_ready",
              "1 when the robot's overall health status is ready, 0 otherwise.",
              report.Status == "ready" ? 1 : 0);
  appendFamily(out, "velmora_component_state",
               "State of each component of the health report: 1 for its current state, 0 for the "
               "others.",
               "gauge");
  return out;
}

// tailOf is the exposition after the last component's lines.
std::string tailOf(const Scrape& scrape, const contract::RobotIdentity& identity,
                   std::string_view version) {
  const contract::RobotHealth& report = scrape.observation.report;
  std::string out;
  const auto& observedAt = scrape.observation.snapshotObservedAt;
  appendGauge(out, "velmora_snapshot_readable",
              "1 when the health snapshot file could be read and was accepted, 0 otherwise.",
              observedAt ? 1 : 0);
  if (observedAt) {
    appendGauge(out, "velmora_snapshot_age_seconds",
                "The report's time minus the health snapshot's observation time.",
                seconds(report.ObservedAt.sub(*observedAt)));
  }
  appendGauge(out, "velmora_uptime_seconds", "Whole seconds since the agent started.",
              static_cast<double>(report.UptimeSeconds));
  if (const auto& d = scrape.observation.probeDuration) {
    appendGauge(out, "velmora_rosbridge_probe_duration_seconds",
                "Duration of this scrape's rosbridge reachability check.", seconds(*d));
  }

  appendFamily(out, "velmora_http_requests_total",
               "Requests answered, by route (a served path or \"other\") and status code.",
               "counter");
  for (const RequestCount& r : scrape.requests) {
    const std::string code = std::to_string(r.code);
    appendSample(out, "velmora_http_requests_total", {{"route", r.route}, {"code", code}},
                 static_cast<double>(r.count));
  }

  appendFamily(out, "velmora_info", "The robot's identity and the agent's version; always 1.",
               "gauge");
  appendSample(out, "velmora_info",
               {{"robot_id", identity.RobotID},
                {"model", identity.Model},
                {"protocol_version", identity.ProtocolVersion},
                {"simulator", identity.IsSimulator.value_or(false) ? "true" : "false"},
                {"version", version}},
               1);

  const procstat::Usage& p = scrape.process;
  if (p.cpuSeconds) {
    appendFamily(out, "process_cpu_seconds_total", "Total user and system CPU time in seconds.",
                 "counter");
    appendSample(out, "process_cpu_seconds_total", {}, *p.cpuSeconds);
  }
  appendGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
              p.residentBytes);
  appendGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtualBytes);
  appendGauge(out, "process_open_fds", "Number of open file descriptors.", p.openFds);
  appendGauge(out, "process_max_fds", "Maximum number of open file descriptors.", p.maxFds);
  appendGauge(out, "process_start_time_seconds",
              "Start time of the process since the Unix epoch in seconds.", p.startTimeSeconds);
  return out;
}

// componentLines are the lines of a read's components that sort before "rosbridge", or after it;
// each state "unknown" for a stale read.
std::string componentLines(const health::ReadStates& read, bool before, bool fresh) {
  std::string out;
  for (const auto& [name, state] : read.states) {
    if ((name < "rosbridge") == before) appendComponent(out, name, fresh ? state : "unknown");
  }
  return out;
}

// sharedLines are the lines of a read's components before and after "rosbridge", made once a
// read and freshness.
LinePair sharedLines(const std::shared_ptr<const health::ReadStates>& read, bool fresh) {
  const int key = fresh ? 0 : 2;
  // The pieces hold the read itself, which keeps them: while an answer waits for its client, a
  // later read of the same file finds this one and shares it.
  const auto held = [&read](const std::shared_ptr<const std::string>& text) {
    return httpcore::Body::Piece(read, text.get());
  };
  return {held(read->derived(key, [&] { return componentLines(*read, true, fresh); })),
          held(read->derived(key + 1, [&] { return componentLines(*read, false, fresh); }))};
}

// linesOf gives the shared lines of a read, made on worker when there is one and they are large.
// Nobody left to read the answer (ctx done) is an error: the lines are not made for it.
boost::asio::awaitable<errors::Result<LinePair>> linesOf(
    worker::Worker* worker, std::shared_ptr<const health::ReadStates> read, bool fresh,
    const cancel::Context* ctx) {
  const std::size_t size = read->bytes * 3 + read->states.size() * kStateLinesBytes;
  if (worker == nullptr || size <= kQuickExpositionBytes) {
    co_return errors::Result<LinePair>{sharedLines(read, fresh), std::nullopt};
  }
  if (ctx != nullptr && ctx->done()) {
    co_return errors::Result<LinePair>{{}, errors::Error("client gone")};
  }
  // Named, not a temporary of the co_await expression, which g++ 12 may destroy twice.
  auto job = [read, fresh] { return sharedLines(read, fresh); };
  co_return co_await worker::runOn<LinePair>(*worker, job);
}

}  // namespace

std::string_view routeLabel(std::string_view path) { return kRoutes[routeIndex(path)]; }

void RequestCounters::count(std::string_view path, int status) {
  const std::size_t route = routeIndex(path);
  const auto code = std::find(kCodes.begin(), kCodes.end(), status);
  if (code != kCodes.end()) {
    // Relaxed order is enough because each counter stands alone and no other data is published
    // through it; the addition itself is still atomic.
    fixed_[route][static_cast<std::size_t>(code - kCodes.begin())].fetch_add(
        1, std::memory_order_relaxed);
    return;
  }
  // A status outside kCodes, such as 418, takes this slower path, so the table needs no column for
  // it.
  std::scoped_lock lock(rareMu_);
  ++rare_[{route, status}];
}

std::vector<RequestCount> RequestCounters::counts() const {
  std::map<std::pair<std::size_t, int>, std::uint64_t> all;
  {
    // The map is copied under the lock and merged after its release, so counting rare codes waits
    // only for the copy.
    std::scoped_lock lock(rareMu_);
    all = rare_;
  }
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    for (std::size_t c = 0; c < kCodes.size(); ++c) {
      // This assignment cannot overwrite a rare count, since count sends a code in kCodes to the
      // table alone. Requests may be counted while the loop runs, so the result is not one instant
      // across all counters.
      if (const auto n = fixed_[r][c].load(std::memory_order_relaxed)) all[{r, kCodes[c]}] = n;
    }
  }
  std::vector<RequestCount> out;
  // The map's key order gives the promised order by route index, then code. The route views point
  // into kRoutes, which has static storage, so they outlive the counters.
  for (const auto& [key, n] : all) out.push_back({kRoutes[key.first], key.second, n});
  return out;
}

std::string exposition(const Scrape& scrape, const contract::RobotIdentity& identity,
                       std::string_view version) {
  const contract::RobotHealth& report = scrape.observation.report;
  std::string out = headOf(report);
  if (report.Components) {
    for (const auto& [name, state] : *report.Components) appendComponent(out, name, state);
  }
  out += tailOf(scrape, identity, version);
  return out;
}

boost::asio::awaitable<httpcore::Response> Server::handleMetrics(httpcore::Request& request) const {
  Scrape scrape;
  if (provider_) {
    scrape.observation = co_await provider_->ObserveShared(request.ctx);
  } else {
    scrape.observation.report = reportWithoutProvider();
  }
  scrape.requests = requests_.counts();
  scrape.process = procstat::readSelf();
  errors::Result<LinePair> lines;
  if (scrape.observation.read) {
    lines = co_await linesOf(worker_, scrape.observation.read, scrape.observation.fresh,
                             request.ctx.get());
  }
  co_return metricsAnswer(scrape, lines);
}

httpcore::Response Server::metricsAnswer(const Scrape& scrape,
                                         errors::Result<LinePair>& lines) const {
  httpcore::Response w;
  if (!lines.ok()) {
    writeError(w, 500, "internal server error");
    return w;
  }
  w.headers.set("Content-Type", std::string(kMetricsContentType));
  w.status = 200;
  if (!scrape.observation.read) {
    w.body = exposition(scrape, identity_, VELMORA_VERSION);
    return w;
  }
  // The lines of the read's components are shared by every scrape of that read; the scrape's own
  // part is small: its head, the "rosbridge" lines and its tail.
  std::string rosbridge;
  appendComponent(rosbridge, "rosbridge", scrape.observation.reachable ? "ready" : "offline");
  w.body = httpcore::Body({httpcore::Body::own(headOf(scrape.observation.report)),
                           std::move(lines.value.first), httpcore::Body::own(std::move(rosbridge)),
                           std::move(lines.value.second),
                           httpcore::Body::own(tailOf(scrape, identity_, VELMORA_VERSION))});
  return w;
}

}  // namespace velmora::httpapi
