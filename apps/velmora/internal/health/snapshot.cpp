#include "health/snapshot.hpp"

#include "files/read_file.hpp"
#include "health/file_provider.hpp"
#include "json/reader.hpp"

namespace velmora::health {

errors::Result<HealthSnapshot> FileProvider::readSnapshot() {
  // Held until the result is complete, on every way out of this function.
  std::scoped_lock lock(readMu);
  return readSnapshotLocked(kMaxSnapshotBytes);
}

errors::Result<HealthSnapshot> FileProvider::readSnapshotLocked(std::size_t maxBytes) {
  // A path naming a pipe or a device must fail at once, not wait for a writer or read without
  // end.
  auto data = files::readRegularFile(Path, maxBytes);
  if (!data.ok()) return {{}, data.error};
  HealthSnapshot snapshot;
  if (auto err = json::decode(data.value, snapshot)) return {{}, err};
  if (snapshot.SchemaVersion != 1 || !snapshot.Components || snapshot.ObservedAt.isZero()) {
    return {{}, errors::Error("invalid health snapshot")};
  }
  return {std::move(snapshot), std::nullopt};
}

}  // namespace velmora::health
