#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cancel/context.hpp"
#include "contract/health.hpp"
#include "errors/error.hpp"
#include "httpcore/message.hpp"
#include "json/writer.hpp"
#include "walltime/time.hpp"

namespace velmora::health {

// ReadStates are the normalised component states of one read of the snapshot file, "controller"
// always among them and "rosbridge" never, shared by every report made from that read. What an
// answer derives from them is kept with them, so that it is made once a read, however many
// answers are made from it.
struct ReadStates {
  std::map<std::string, std::string> states;
  // bytes is about the memory the states take, to judge the work of going through them.
  std::size_t bytes = 0;

  // derived is the text kept under key, made by make the first time it is asked for; safe to
  // call from any thread, a caller waiting while another makes it.
  std::shared_ptr<const std::string> derived(int key,
                                             const std::function<std::string()>& make) const;

 private:
  mutable std::mutex mu_;
  mutable std::map<int, std::shared_ptr<const std::string>> derived_;
};

// Observation is a health report together with what went into it, for the monitoring route.
struct Observation {
  contract::RobotHealth report;
  // The snapshot file's own observation time; absent when the file could not be read.
  std::optional<walltime::Time> snapshotObservedAt;
  // How long the rosbridge check took; absent when no check was made.
  std::optional<walltime::Duration> probeDuration;
  // Set by ObserveShared instead of the report's components: the read's states, whether they
  // were fresh (else every one counts as "unknown") and whether rosbridge was reachable.
  std::shared_ptr<const ReadStates> read;
  bool fresh = false;
  bool reachable = false;
};

// Provider builds one health report per call; it never fails and honours the caller's
// cancellation (a null ctx is never cancelled).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual boost::asio::awaitable<contract::RobotHealth> Snapshot(
      std::shared_ptr<cancel::Context> ctx) = 0;

  // SnapshotJSON is a report in its JSON form, ended by a line feed, or the error that kept it
  // from being encoded. A provider may share the work and the memory of it among the answers made
  // from one read.
  virtual boost::asio::awaitable<errors::Result<httpcore::Body>> SnapshotJSON(
      std::shared_ptr<cancel::Context> ctx) {
    const contract::RobotHealth report = co_await Snapshot(std::move(ctx));
    std::string body;
    if (auto err = json::encode(body, report)) co_return errors::Result<httpcore::Body>{{}, err};
    body.push_back('\n');
    co_return errors::Result<httpcore::Body>{std::move(body), std::nullopt};
  }

  // Observe builds one report as Snapshot does, with its sources; a provider that cannot tell
  // them gives the report alone.
  virtual boost::asio::awaitable<Observation> Observe(std::shared_ptr<cancel::Context> ctx) {
    Observation o;
    o.report = co_await Snapshot(std::move(ctx));
    co_return o;
  }

  // ObserveShared is Observe for an answer that can share the read's states: a provider that
  // has them leaves the report's components absent and gives the states instead.
  virtual boost::asio::awaitable<Observation> ObserveShared(std::shared_ptr<cancel::Context> ctx) {
    co_return co_await Observe(std::move(ctx));
  }
};

}  // namespace velmora::health
