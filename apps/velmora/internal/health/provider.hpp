#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "cancel/context.hpp"
#include "contract/health.hpp"
#include "errors/error.hpp"
#include "json/writer.hpp"

namespace velmora::health {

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
};

}  // namespace velmora::health
