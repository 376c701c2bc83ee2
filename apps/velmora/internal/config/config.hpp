#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "contract/identity.hpp"
#include "errors/error.hpp"
#include "json/fields.hpp"

namespace velmora::config {

// Config is the agent's configuration file as a record: identity, listener, rosbridge, snapshot.
struct Config {
  contract::RobotIdentity Identity;
  std::string ListenAddress;
  std::uint16_t HTTPPort = 0;
  std::string RosbridgeHost;
  std::uint16_t RosbridgePort = 0;
  std::string HealthSnapshotPath;

  // Validate returns the error of the first rule that the record breaks, if any.
  errors::MaybeError Validate() const;

  bool operator==(const Config&) const = default;
};

constexpr auto jsonFields(const Config*) {
  return std::make_tuple(json::field("identity", &Config::Identity),
                         json::field("listenAddress", &Config::ListenAddress),
                         json::field("httpPort", &Config::HTTPPort),
                         json::field("rosbridgeHost", &Config::RosbridgeHost),
                         json::field("rosbridgePort", &Config::RosbridgePort),
                         json::field("healthSnapshotPath", &Config::HealthSnapshotPath));
}

// Load reads, decodes and validates the configuration file at path, which is used as given. On
// failure the record is zeroed and the error says why.
errors::Result<Config> Load(std::string_view path);

}  // namespace velmora::config
