// Measures the snapshot writer against the rosbridge stand-in: the time from its start to its
// first written file, its memory while idle, and its CPU time and memory for a stream of status
// arrays of 100 statuses, at 1 Hz and as fast as they can be sent. Loopback only, bounded.
// Usage: velmora_diagnostics_benchmark [SECONDS_AT_1HZ] [FAST_MESSAGES]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_rosbridge.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/tcp_table.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kWriter[] = VELMORA_DIAGNOSTICS_BINARY;

// cpuSeconds is the user and system time of process pid so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// memoryKiB is a line of /proc/pid/status in KiB: VmRSS or VmHWM.
long memoryKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

std::string hundredStatuses(int round) {
  std::string out = R"({"op":"publish","topic":"\/diagnostics","msg":{"header":{"seq":)" +
                    std::to_string(round) +
                    R"(,"stamp":{"secs":1798764289,"nsecs":538814067},"frame_id":""},"status":[)";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) out += ",";
    out += R"({"level":)" + std::to_string((i + round) % 3) + R"(,"name":"node_)" +
           std::to_string(i / 4) + ": task " + std::to_string(i) +
           R"(","message":"nominal","hardware_id":"hw-)" + std::to_string(i) +
           R"(","values":[{"key":"temperature","value":"41.5"},{"key":"voltage","value":"24.1"}]})";
  }
  return out + "]}}";
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int fast = argc > 2 ? std::atoi(argv[2]) : 2000;
  velmora::testing::FakeRosbridge rosbridge;
  if (rosbridge.port() == 0) return 1;
  testsupport::TempDir dir;
  const std::string snapshot = dir.file("health.json");
  // The identity is not the writer's concern, but the agent's loader checks it.
  const std::string config = dir.write(
      "velmora.json",
      R"({"identity":{"schemaVersion":1,"protocolVersion":"1.2.0","robotId":"r1",)"
      R"("displayName":"R","model":"m","capabilities":[],"rosbridgePort":9090,)"
      R"("isSimulator":false},"listenAddress":"127.0.0.1","httpPort":1,)"
      R"("rosbridgeHost":"127.0.0.1","rosbridgePort":)" +
          std::to_string(rosbridge.port()) + R"(,"healthSnapshotPath":")" + snapshot +
          R"(","diagnostics":{"components":[{"component":"controller","match":"^node_0: "}]}})");

  const auto start = Clock::now();
  testsupport::ChildProcess writer(kWriter, {"-config", config}, kWriter);
  if (!testsupport::waitUntil([&] { return std::filesystem::exists(snapshot); }, 10s)) return 1;
  const double firstFileMs =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!rosbridge.waitReceived(1, 10s)) return 1;
  std::this_thread::sleep_for(3s);  // settled: a few writes, no message yet
  const pid_t pid = writer.pid();
  const long idleRss = memoryKiB(pid, "VmRSS");

  const std::string sample = hundredStatuses(0);
  const double cpu0 = cpuSeconds(pid);
  const auto streamStart = Clock::now();
  for (int i = 0; i < seconds; ++i) {
    rosbridge.publish(hundredStatuses(i));
    std::this_thread::sleep_until(streamStart + std::chrono::seconds(i + 1));
  }
  const double cpu1 = cpuSeconds(pid);
  const long streamRss = memoryKiB(pid, "VmRSS");

  for (int i = 0; i < fast; ++i) rosbridge.publish(hundredStatuses(i));
  std::this_thread::sleep_for(2s);  // let the last of them be read
  const double cpu2 = cpuSeconds(pid);
  const long fastRss = memoryKiB(pid, "VmRSS");
  const long peak = memoryKiB(pid, "VmHWM");

  std::printf("start to first written file: %.1f ms\n", firstFileMs);
  std::printf("idle RSS (connected, no message): %ld KiB\n", idleRss);
  std::printf(
      "1 Hz, 100 statuses (%zu bytes a message), %d s: CPU %.2f ms a second "
      "(message and write), RSS %ld KiB\n",
      sample.size(), seconds, (cpu1 - cpu0) * 1000.0 / seconds, streamRss);
  std::printf(
      "%d messages of 100 statuses at once: CPU %.3f ms a message (2 s of writes "
      "included), RSS %ld KiB, peak RSS %ld KiB\n",
      fast, (cpu2 - cpu1) * 1000.0 / fast, fastRss, peak);
  writer.signal(SIGTERM);
  const testsupport::Outcome outcome = writer.wait(20s);
  return outcome.status;
}
