#include "health/file_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <utility>

#include "files/read_file.hpp"
#include "health/snapshot.hpp"
#include "json/reader.hpp"
#include "tcpconnect/dial.hpp"

namespace velmora::health {
namespace {

using namespace std::chrono_literals;

constexpr walltime::Duration kDefaultMaxAge = 5s;
constexpr walltime::Duration kDefaultDialTimeout = 250ms;
// A snapshot may be stamped this far ahead of our clock: the robot's clocks may disagree a little.
constexpr walltime::Duration kFutureTolerance = 2s;
constexpr const char* kDefaultHost = "127.0.0.1";
// A snapshot file up to this size is read and decoded in well under a millisecond, on the
// serving thread; a larger one goes to the reader thread, which costs a hand-over each way.
constexpr std::size_t kQuickSnapshotBytes = 64 << 10;

const std::string kController = "controller";
const std::string kRosbridge = "rosbridge";
const std::string kReady = "ready";
const std::string kOffline = "offline";
const std::string kUnknown = "unknown";

const std::string& normalise(const std::string& state) {
  if (state == kReady) return kReady;
  if (state == kOffline) return kOffline;
  return kUnknown;
}

}  // namespace

std::shared_ptr<FileProvider> NewFileProvider(std::string path, std::string host,
                                              std::uint16_t port) {
  auto p = std::make_shared<FileProvider>();
  p->startedAt = walltime::readClocks();
  p->Path = std::move(path);
  p->RosbridgeHost = std::move(host);
  p->RosbridgePort = port;
  p->MaxAge = kDefaultMaxAge;
  p->Now = [] { return walltime::readClocks(); };
  p->DialTimeout = kDefaultDialTimeout;
  // The provider lives as long as the process, so the bound probe may hold a plain pointer.
  FileProvider* self = p.get();
  p->Probe = [self](std::shared_ptr<cancel::Context> ctx, std::string h, std::string port) {
    return self->probe(std::move(ctx), std::move(h), std::move(port));
  };
  return p;
}

boost::asio::awaitable<contract::RobotHealth> FileProvider::Snapshot(
    std::shared_ptr<cancel::Context> ctx) {
  co_return (co_await Observe(std::move(ctx))).report;
}

boost::asio::awaitable<Observation> FileProvider::Observe(std::shared_ptr<cancel::Context> ctx) {
  const walltime::Reading clocks = Now ? Now() : walltime::readClocks();
  const walltime::Time now = clocks.wall;

  std::optional<Components> judged = componentsAt(now, true);
  if (!judged) {
    judged = co_await boost::asio::co_spawn(
        reader,
        [this, now]() -> boost::asio::awaitable<std::optional<Components>> {
          co_return componentsAt(now, false);
        },
        boost::asio::use_awaitable);
  }
  auto& [components, fresh, observedAt] = *judged;

  bool reachable = true;
  std::optional<walltime::Duration> probeDuration;
  if (Probe) {
    const auto probeStart = std::chrono::steady_clock::now();
    if (!ctx) ctx = std::make_shared<cancel::Context>(co_await boost::asio::this_coro::executor);
    const std::string host = RosbridgeHost.empty() ? kDefaultHost : RosbridgeHost;
    try {
      reachable = !(co_await Probe(ctx, host, std::to_string(RosbridgePort))).has_value();
    } catch (const std::exception&) {
      reachable = false;
    }
    probeDuration = std::chrono::steady_clock::now() - probeStart;
  }
  components.insert_or_assign(kRosbridge, reachable ? kReady : kOffline);

  const bool ready = fresh && components[kController] == kReady && reachable;
  std::int64_t uptime = 0;
  if (!startedAt.wall.isZero() && clocks.monotonic >= startedAt.monotonic) {
    uptime =
        std::chrono::duration_cast<std::chrono::seconds>(clocks.monotonic - startedAt.monotonic)
            .count();
  }
  co_return Observation{{1, ready ? kReady : "degraded", std::move(components), uptime, now},
                        observedAt,
                        probeDuration};
}

std::optional<FileProvider::Components> FileProvider::componentsAt(walltime::Time now, bool quick) {
  errors::Result<HealthSnapshot> read;
  {
    std::unique_lock lock(readMu, std::defer_lock);
    if (!quick) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return std::nullopt;
    }
    const std::size_t limit = quick ? kQuickSnapshotBytes : kMaxSnapshotBytes;
    read = readSnapshotLocked(limit);
    if (quick && read.error && files::isTooLarge(*read.error, Path, limit)) return std::nullopt;
  }
  Components out{{{kController, kUnknown}}, false, std::nullopt};
  if (!read.error) {
    const HealthSnapshot& snapshot = read.value;
    out.observedAt = snapshot.ObservedAt;
    out.fresh =
        now.sub(snapshot.ObservedAt) <= MaxAge && snapshot.ObservedAt <= now.add(kFutureTolerance);
    for (const auto& [name, state] : *snapshot.Components) {
      out.states.insert_or_assign(name, normalise(state));
    }
  }
  if (!out.fresh) {
    for (auto& entry : out.states) entry.second = kUnknown;
  }
  return out;
}

boost::asio::awaitable<errors::MaybeError> FileProvider::probe(std::shared_ptr<cancel::Context> ctx,
                                                               std::string host, std::string port) {
  const std::string address =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  co_return co_await tcpconnect::connectAndClose(address, DialTimeout, std::move(ctx));
}

errors::Result<HealthSnapshot> FileProvider::readSnapshot() {
  // Held until the result is complete, on every way out of this function.
  std::scoped_lock lock(readMu);
  return readSnapshotLocked(kMaxSnapshotBytes);
}

errors::Result<HealthSnapshot> FileProvider::readSnapshotLocked(std::size_t maxBytes) {
  // A path naming a pipe or a device must fail at once, not wait for a writer or read without
  // end.
  auto data = files::readRegularFile(Path, maxBytes);
  if (!data.ok()) return {{}, data.error};
  HealthSnapshot snapshot;
  if (auto err = json::decode(data.value, snapshot)) return {{}, err};
  if (snapshot.SchemaVersion != 1 || !snapshot.Components || snapshot.ObservedAt.isZero()) {
    return {{}, errors::Error("invalid health snapshot")};
  }
  return {std::move(snapshot), std::nullopt};
}

}  // namespace velmora::health
