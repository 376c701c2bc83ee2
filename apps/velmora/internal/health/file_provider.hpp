#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cancel/context.hpp"
#include "contract/health.hpp"
#include "errors/error.hpp"
#include "health/provider.hpp"
#include "health/snapshot.hpp"
#include "walltime/time.hpp"
#include "worker/worker.hpp"

namespace velmora::health {

// ProbeFunc checks that a server accepts TCP connections at host and port (decimal text); no error
// means it did.
using ProbeFunc = std::function<boost::asio::awaitable<errors::MaybeError>(
    std::shared_ptr<cancel::Context> ctx, std::string host, std::string port)>;

// Clock reads the clocks: the wall clock dates reports and judges freshness, the monotonic clock
// measures uptime, so that setting the wall clock does not change the uptime.
using Clock = std::function<walltime::Reading()>;

// FileProvider builds health reports from the snapshot file, a live rosbridge check and its own
// uptime.
//
// A small file is read by each report on the caller's thread. A larger one would hold that
// thread up, so it is read on the worker, and all the reports that ask while that read is under
// way share it and its JSON form: the work grows with the reads, not with the requests.
class FileProvider : public Provider {
 public:
  // A provider made directly, not by NewFileProvider, has no start time and reports uptime 0.
  // Without a worker every file is read on the caller's thread.
  explicit FileProvider(worker::Worker* worker = nullptr);
  FileProvider(const FileProvider&) = delete;
  FileProvider& operator=(const FileProvider&) = delete;

  boost::asio::awaitable<contract::RobotHealth> Snapshot(
      std::shared_ptr<cancel::Context> ctx) override;
  boost::asio::awaitable<errors::Result<httpcore::Body>> SnapshotJSON(
      std::shared_ptr<cancel::Context> ctx) override;
  boost::asio::awaitable<Observation> Observe(std::shared_ptr<cancel::Context> ctx) override;
  boost::asio::awaitable<Observation> ObserveShared(std::shared_ptr<cancel::Context> ctx) override;

  // Public so that the code that builds a provider can replace them before the first report.
  std::string Path;
  std::string RosbridgeHost;
  std::uint16_t RosbridgePort = 0;
  walltime::Duration MaxAge{};
  ProbeFunc Probe;
  Clock Now;
  walltime::Duration DialTimeout{};

 private:
  struct Prepared;
  struct Flight;
  struct Reads;

  friend std::shared_ptr<FileProvider> NewFileProvider(std::string path, std::string host,
                                                       std::uint16_t port, worker::Worker* worker,
                                                       Clock now);

  // Judged is one report before it takes its final form.
  struct Judged {
    std::shared_ptr<const Prepared> read;
    bool fresh = false;
    bool reachable = false;
    std::int64_t uptime = 0;
    walltime::Time now;
    std::optional<walltime::Duration> probeDuration;  // absent when no check was made
  };

  // prepare turns a read into what every report made from it shares; a large one is freed on
  // worker, when there is one. Only a shared read needs its stale form made in advance.
  static std::shared_ptr<const Prepared> prepare(errors::Result<HealthSnapshot> read,
                                                 worker::Worker* worker, bool shared,
                                                 std::string bytes);
  boost::asio::awaitable<Judged> judge(std::shared_ptr<cancel::Context> ctx);
  boost::asio::awaitable<std::shared_ptr<const Prepared>> read(
      const std::shared_ptr<cancel::Context>& ctx);
  boost::asio::awaitable<errors::MaybeError> probe(std::shared_ptr<cancel::Context> ctx,
                                                   std::string host, std::string port);

  worker::Worker* worker_;
  std::shared_ptr<Reads> reads_;
  walltime::Reading startedAt_;
};

// NewFileProvider makes a provider with the default limits and its own probe. now is its clock,
// read once here for the start of the uptime; worker reads the larger snapshot files.
std::shared_ptr<FileProvider> NewFileProvider(std::string path, std::string host,
                                              std::uint16_t port, worker::Worker* worker = nullptr,
                                              Clock now = &walltime::readClocks);

// probeAddress is the address that the probe dials for host and port: an IPv6 literal, or
// anything else with a colon in it, goes in brackets.
std::string probeAddress(const std::string& host, const std::string& port);

}  // namespace velmora::health
