/*
 * Pairs a plain health record with the table of JSON names and member pointers that describes it.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "json/fields.hpp"
#include "walltime/time.hpp"

namespace contract {

// RobotHealth is one health report of the robot, built per request and published as JSON.
struct RobotHealth {
  std::int64_t SchemaVersion = 0;
  std::string Status;
  std::optional<std::map<std::string, std::string>> Components;
  std::int64_t UptimeSeconds = 0;
  walltime::Time ObservedAt;

  // Compares ObservedAt too, so reports that differ only in their time are unequal.
  bool operator==(const RobotHealth&) const = default;
};

// The pointer only selects the overload by type and is not read, so a null one will do.
constexpr auto jsonFields(const RobotHealth*) {
  return std::make_tuple(json::field("schemaVersion", &RobotHealth::SchemaVersion),
                         json::field("status", &RobotHealth::Status),
                         json::field("components", &RobotHealth::Components),
                         json::field("uptimeSeconds", &RobotHealth::UptimeSeconds),
                         json::field("observedAt", &RobotHealth::ObservedAt));
}

}  // namespace contract
