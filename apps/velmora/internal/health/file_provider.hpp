#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cancel/context.hpp"
#include "contract/health.hpp"
#include "errors/error.hpp"
#include "health/provider.hpp"
#include "health/snapshot.hpp"
#include "walltime/time.hpp"

namespace velmora::health {

// ProbeFunc checks that a server accepts TCP connections at host and port (decimal text); no error
// means it did.
using ProbeFunc = std::function<boost::asio::awaitable<errors::MaybeError>(
    std::shared_ptr<cancel::Context> ctx, std::string host, std::string port)>;

// FileProvider builds health reports from the snapshot file, a live rosbridge check and its own
// uptime.
class FileProvider : public Provider {
 public:
  // A provider made directly, not by NewFileProvider, has no start time and reports uptime 0.
  FileProvider() = default;
  FileProvider(const FileProvider&) = delete;
  FileProvider& operator=(const FileProvider&) = delete;

  boost::asio::awaitable<contract::RobotHealth> Snapshot(
      std::shared_ptr<cancel::Context> ctx) override;
  boost::asio::awaitable<Observation> Observe(std::shared_ptr<cancel::Context> ctx) override;

  // Public so that the code that builds a provider can replace them before the first report.
  std::string Path;
  std::string RosbridgeHost;
  std::uint16_t RosbridgePort = 0;
  walltime::Duration MaxAge{};
  ProbeFunc Probe;
  // Now reads the clocks: the wall clock dates reports and judges freshness, the monotonic clock
  // measures uptime, so that setting the wall clock does not change the uptime.
  std::function<walltime::Reading()> Now;
  walltime::Duration DialTimeout{};

 private:
  friend std::shared_ptr<FileProvider> NewFileProvider(std::string path, std::string host,
                                                       std::uint16_t port);
  friend struct FileProviderTestAccess;

  // Components is the component map of a report before the rosbridge check, and whether the
  // snapshot it comes from was fresh.
  struct Components {
    std::map<std::string, std::string> states;
    bool fresh = false;
    std::optional<walltime::Time> observedAt;  // absent when the file could not be read
  };

  errors::Result<HealthSnapshot> readSnapshot();
  // readSnapshotLocked is readSnapshot for a caller that holds readMu, with a size limit.
  errors::Result<HealthSnapshot> readSnapshotLocked(std::size_t maxBytes);
  // componentsAt judges the snapshot file at the instant now. With quick set it reads only a
  // small file, and only when no other read is under way; otherwise it gives nothing.
  std::optional<Components> componentsAt(walltime::Time now, bool quick);
  boost::asio::awaitable<errors::MaybeError> probe(std::shared_ptr<cancel::Context> ctx,
                                                   std::string host, std::string port);

  std::mutex readMu;  // makes reads of the snapshot file one at a time
  walltime::Reading startedAt;
  // Reading and decoding a snapshot file of up to 4 MiB can take far longer than any answer may
  // wait, so a file that is not small is read here, off the thread that serves every connection.
  boost::asio::thread_pool reader{1};
};

// NewFileProvider makes a provider with the default limits, the wall clock and its own probe.
std::shared_ptr<FileProvider> NewFileProvider(std::string path, std::string host,
                                              std::uint16_t port);

}  // namespace velmora::health
