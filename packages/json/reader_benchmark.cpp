// Measures the decoding of the two documents the agent reads: a small health snapshot on every
// health request and the configuration file once at start.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/reader.hpp"
#include "walltime/time.hpp"

namespace readerbench {

// The records below have the shapes of the agent's own snapshot and configuration records.
struct Snapshot {
  // A key the document leaves out does not touch its member, so this default is what remains after
  // decoding.
  std::int64_t SchemaVersion = 0;
  // A null in the document leaves this empty, while an object, even one without members, makes the
  // map present.
  std::optional<std::map<std::string, std::string>> Components;
  walltime::Time ObservedAt;
};

// The pointer only selects the overload and is null when the decoder calls this, so it must not be
// read. The function has to stay constexpr because the decoder builds its key table at compile
// time.
constexpr auto jsonFields(const Snapshot*) {
  return std::make_tuple(json::field("schemaVersion", &Snapshot::SchemaVersion),
                         json::field("components", &Snapshot::Components),
                         json::field("observedAt", &Snapshot::ObservedAt));
}

struct Identity {
  std::int64_t SchemaVersion = 0;
  std::string ProtocolVersion;
  std::string RobotID;
  std::string DisplayName;
  std::string Model;
  std::optional<std::vector<std::string>> Capabilities;
  std::uint16_t RosbridgePort = 0;
  std::optional<bool> IsSimulator;
};

constexpr auto jsonFields(const Identity*) {
  return std::make_tuple(json::field("schemaVersion", &Identity::SchemaVersion),
                         json::field("protocolVersion", &Identity::ProtocolVersion),
                         json::field("robotId", &Identity::RobotID),
                         json::field("displayName", &Identity::DisplayName),
                         json::field("model", &Identity::Model),
                         json::field("capabilities", &Identity::Capabilities),
                         json::field("rosbridgePort", &Identity::RosbridgePort),
                         json::field("isSimulator", &Identity::IsSimulator));
}

// Both this record and the nested identity take a key named rosbridgePort. They do not clash,
// since a key is looked up only among the fields of the record whose object holds it.
struct Config {
  Identity Ident;
  std::string ListenAddress;
  std::uint16_t HTTPPort = 0;
  std::string RosbridgeHost;
  std::uint16_t RosbridgePort = 0;
  std::string HealthSnapshotPath;
};

constexpr auto jsonFields(const Config*) {
  return std::make_tuple(json::field("identity", &Config::Ident),
                         json::field("listenAddress", &Config::ListenAddress),
                         json::field("httpPort", &Config::HTTPPort),
                         json::field("rosbridgeHost", &Config::RosbridgeHost),
                         json::field("rosbridgePort", &Config::RosbridgePort),
                         json::field("healthSnapshotPath", &Config::HealthSnapshotPath));
}

}  // namespace readerbench

namespace {

const char kSnapshot[] =
    R"({"schemaVersion":1,"components":{"controller":"ready","arm":"ready",)"
    R"("camera":"offline","lidar":"ready"},"observedAt":"2024-03-09T07:05:03.25Z"})";

// The delimiter after R is needed because the display name contains a closing parenthesis followed
// by a quote, which would end a plain raw string.
const char kConfig[] = R"json({
  "identity": {
    "schemaVersion": 1,
    "protocolVersion": "1.2.0",
    "robotId": "rover-07",
    "displayName": "Rover 07 (simulated)",
    "model": "rover-sim",
    "capabilities": ["navigation", "telemetry"],
    "rosbridgePort": 9090,
    "isSimulator": true
  },
  "listenAddress": "127.0.0.1",
  "httpPort": 8080,
  "rosbridgeHost": "127.0.0.1",
  "rosbridgePort": 9090,
  "healthSnapshotPath": "/var/run/robot/health.json"
})json";

// T is named by the caller, since it cannot be deduced from the arguments.
template <class T>
void decodeEach(benchmark::State& state, std::string_view document) {
  for (auto _ : state) {
    // A fresh record for each pass keeps map members of the previous pass from being merged into.
    // Its construction and destruction are part of the measured time.
    T record;
    // decode returns an error or nothing, so a present value means refusal.
    if (json::decode(document, record).has_value()) {
      state.SkipWithError("document refused");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    // Without this the compiler could drop work whose result nobody reads.
    benchmark::DoNotOptimize(record);
  }
}

void BM_DecodeSnapshot(benchmark::State& state) {
  decodeEach<readerbench::Snapshot>(state, kSnapshot);
}
void BM_DecodeConfig(benchmark::State& state) { decodeEach<readerbench::Config>(state, kConfig); }

// A configuration padded with two million small values under a key that no field takes.
void BM_DecodeIgnoredPadding(benchmark::State& state) {
  // The first 0 stands here without a comma and the loop adds the other 1,999,999, giving about 4
  // MB of text.
  std::string document = R"({"httpPort":8080,"pad":[0)";
  for (int i = 1; i < 2'000'000; ++i) document += ",0";
  document += "]}";
  decodeEach<readerbench::Config>(state, document);
  // The iteration count is final only once the loop in decodeEach has ended.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

BENCHMARK(BM_DecodeSnapshot)->MinTime(0.5);
BENCHMARK(BM_DecodeConfig)->MinTime(0.5);
// Five fixed passes bound the run time, as each one reads the whole padded text.
BENCHMARK(BM_DecodeIgnoredPadding)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
