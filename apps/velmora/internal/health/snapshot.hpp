#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "errors/error.hpp"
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

// decodeSnapshot decodes and checks the contents of a snapshot file: the JSON reader's error, or
// "invalid health snapshot" for a document that fails a check. On failure the snapshot is the
// empty record.
errors::Result<HealthSnapshot> decodeSnapshot(std::string_view data);

// readSnapshot reads, decodes and checks the snapshot file at path, refusing a file larger than
// maxBytes. On every failure the snapshot is the empty record and the error is the file
// system's, the JSON reader's, or "invalid health snapshot" for a document that fails a check.
errors::Result<HealthSnapshot> readSnapshot(const std::string& path,
                                            std::size_t maxBytes = kMaxSnapshotBytes);

}  // namespace velmora::health
