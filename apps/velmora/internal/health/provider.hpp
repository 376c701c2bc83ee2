#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "cancel/context.hpp"
#include "contract/health.hpp"
#include "errors/error.hpp"
#include "json/writer.hpp"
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

  // SnapshotJSON is a report in its JSON form, ended by a line feed, or the error that kept it
  // from being encoded. A provider may share the work of it among concurrent requests.
  virtual boost::asio::awaitable<errors::Result<std::string>> SnapshotJSON(
      std::shared_ptr<cancel::Context> ctx) {
    const contract::RobotHealth report = co_await Snapshot(std::move(ctx));
    std::string body;
    if (auto err = json::encode(body, report)) co_return errors::Result<std::string>{{}, err};
    body.push_back('\n');
    co_return errors::Result<std::string>{std::move(body), std::nullopt};
  }

  // Observe builds one report as Snapshot does, with its sources; a provider that cannot tell
  // them gives the report alone.
  virtual boost::asio::awaitable<Observation> Observe(std::shared_ptr<cancel::Context> ctx) {
    Observation o;
    o.report = co_await Snapshot(std::move(ctx));
    co_return o;
  }
};

}  // namespace velmora::health
