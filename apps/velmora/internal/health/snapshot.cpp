#include "health/snapshot.hpp"

#include <utility>

#include "files/read_file.hpp"
#include "json/reader.hpp"

namespace velmora::health {

errors::Result<HealthSnapshot> readSnapshot(const std::string& path, std::size_t maxBytes) {
  // A path naming a pipe or a device must fail at once, not wait for a writer or read without
  // end.
  auto data = files::readRegularFile(path, maxBytes);
  if (!data.ok()) return {{}, data.error};
  return decodeSnapshot(data.value);
}

errors::Result<HealthSnapshot> decodeSnapshot(std::string_view data) {
  HealthSnapshot snapshot;
  if (auto err = json::decode(data, snapshot)) return {{}, err};
  if (snapshot.SchemaVersion != 1 || !snapshot.Components || snapshot.ObservedAt.isZero()) {
    return {{}, errors::Error("invalid health snapshot")};
  }
  return {std::move(snapshot), std::nullopt};
}

}  // namespace velmora::health
