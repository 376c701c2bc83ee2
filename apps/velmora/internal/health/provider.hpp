#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "cancel/context.hpp"
#include "contract/health.hpp"
#include "walltime/time.hpp"

namespace velmora::health {

// Observation is a health report together with what went into it, for the monitoring route.
struct Observation {
  contract::RobotHealth report;
  // The snapshot file's own observation time; absent when the file could not be read.
  std::optional<walltime::Time> snapshotObservedAt;
  // How long the rosbridge check took; absent when no check was made.
  std::optional<walltime::Duration> probeDuration;
};

// Provider builds one health report per call; it never fails and honours the caller's
// cancellation (a null ctx is never cancelled).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual boost::asio::awaitable<contract::RobotHealth> Snapshot(
      std::shared_ptr<cancel::Context> ctx) = 0;
  // Observe builds one report as Snapshot does, with its sources; a provider that cannot tell
  // them gives the report alone.
  virtual boost::asio::awaitable<Observation> Observe(std::shared_ptr<cancel::Context> ctx) {
    Observation o;
    o.report = co_await Snapshot(std::move(ctx));
    co_return o;
  }
};

}  // namespace velmora::health
