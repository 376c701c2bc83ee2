#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "errors/error.hpp"
#include "json/fields.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace contract {

// RobotIdentity is who the robot is: read from the configuration, validated once, served as is.
struct RobotIdentity {
  std::int64_t SchemaVersion = 0;
  std::string ProtocolVersion;
  std::string RobotID;
  std::string DisplayName;
  std::string Model;
  // A missing list and an empty list mean different things: only the first is invalid.
  std::optional<std::vector<std::string>> Capabilities;
  std::uint16_t RosbridgePort = 0;
  std::optional<bool> IsSimulator;

  // ValidateIdentity returns the error of the first rule that the record breaks, if any.
  errors::MaybeError ValidateIdentity() const;

  bool operator==(const RobotIdentity&) const = default;
};

constexpr auto jsonFields(const RobotIdentity*) {
  return std::make_tuple(json::field("schemaVersion", &RobotIdentity::SchemaVersion),
                         json::field("protocolVersion", &RobotIdentity::ProtocolVersion),
                         json::field("robotId", &RobotIdentity::RobotID),
                         json::field("displayName", &RobotIdentity::DisplayName),
                         json::field("model", &RobotIdentity::Model),
                         json::field("capabilities", &RobotIdentity::Capabilities),
                         json::field("rosbridgePort", &RobotIdentity::RosbridgePort),
                         json::field("isSimulator", &RobotIdentity::IsSimulator));
}

// semverPattern matches a semantic version when applied to the whole text; compiled at start-up
// and shared read-only. Only declared here, so that including this header does not need RE2.
extern const re2::RE2& semverPattern;

}  // namespace contract
