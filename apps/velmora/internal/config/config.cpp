/*
 * Turns the JSON file at a path into a checked Config: Load reads, decodes and validates in that
 * order, and the first step to fail ends the load with its error.
 */
#include "config/config.hpp"

#include <utility>

#include "contract/whitespace.hpp"
#include "files/read_file.hpp"
#include "json/reader.hpp"

namespace velmora::config {

// Stops at the first broken rule, so a config with two mistakes reports the second only once the
// first is corrected.
errors::MaybeError Config::Validate() const {
  if (errors::MaybeError err = Identity.ValidateIdentity()) {
    return errors::Error::wrap("identity", *err);
  }
  if (contract::isBlank(ListenAddress)) return errors::Error("listenAddress must not be empty");
  if (HTTPPort == 0) return errors::Error("httpPort must be in 1..65535");
  if (contract::isBlank(RosbridgeHost)) return errors::Error("rosbridgeHost must not be empty");
  if (RosbridgePort == 0) return errors::Error("rosbridgePort must be in 1..65535");
  if (contract::isBlank(HealthSnapshotPath)) {
    return errors::Error("healthSnapshotPath must not be empty");
  }
  return std::nullopt;
}

errors::Result<Config> Load(std::string_view path) {
  if (contract::isBlank(path)) return {{}, errors::Error("config path must not be empty")};
  errors::Result<std::string> data = files::readFile(path);
  if (!data.ok()) return {{}, errors::Error::wrap("read config", *data.error)};
  Config config;
  if (errors::MaybeError err = json::decode(data.value, config)) {
    return {{}, errors::Error::wrap("decode config", *err)};
  }
  // Passed on without a prefix, since the message already names its field: httpPort 0 gives
  // "httpPort must be in 1..65535". The decoded values are dropped.
  if (errors::MaybeError err = config.Validate()) return {{}, *err};
  return {std::move(config), std::nullopt};
}

}  // namespace velmora::config
