#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "cancel/context.hpp"
#include "contract/health.hpp"

namespace velmora::health {

// Provider builds one health report per call; it never fails and honours the caller's
// cancellation (a null ctx is never cancelled).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual boost::asio::awaitable<contract::RobotHealth> Snapshot(
      std::shared_ptr<cancel::Context> ctx) = 0;
};

}  // namespace velmora::health
