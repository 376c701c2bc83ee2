#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "json/fields.hpp"
#include "walltime/time.hpp"

namespace velmora::health {

// kMaxSnapshotBytes bounds the snapshot file, a thousand times any real one: a writer that
// appends instead of rewriting must not hold the agent up or take its memory.
constexpr std::size_t kMaxSnapshotBytes = 4 << 20;

// HealthSnapshot is the decoded snapshot file that another process on the robot keeps current.
struct HealthSnapshot {
  std::int64_t SchemaVersion = 0;
  // A missing map is rejected, an empty one accepted.
  std::optional<std::map<std::string, std::string>> Components;
  walltime::Time ObservedAt;
};

constexpr auto jsonFields(const HealthSnapshot*) {
  return std::make_tuple(json::field("schemaVersion", &HealthSnapshot::SchemaVersion),
                         json::field("components", &HealthSnapshot::Components),
                         json::field("observedAt", &HealthSnapshot::ObservedAt));
}

}  // namespace velmora::health
