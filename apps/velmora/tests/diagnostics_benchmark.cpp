// Measures the snapshot writer against the rosbridge stand-in: the time from its start to its
// first written file, its memory while idle, and its CPU time and memory for a stream of status
// arrays of 100 statuses, at 1 Hz and as fast as they can be sent; each over ws and over wss (a
// certificate made for the run, trusted through caFile). Loopback only, bounded.
// Usage: velmora_diagnostics_benchmark [IDLE_SECONDS] [SECONDS_AT_1HZ] [FAST_MESSAGES]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// memoryKiB is a line of /proc/pid/status in KiB: VmRSS or VmHWM.
long memoryKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// cpuSeconds is the process's user and system time so far, from /proc/pid/stat.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields are counted from its closing parenthesis.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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

// Figures is what one run of the writer gave.
struct Figures {
  double cpu = 0;          // seconds of CPU time of the whole run, start and stop included
  double firstFileMs = 0;  // start to first written file
  long rssKiB = 0;         // at the end of the run, before the stop
  long peakKiB = 0;
  double windowCpu = 0;  // seconds of CPU time from the subscription to the end of the messages
};

// Scheme is the link's: plain, or TLS with the authority that signed the stand-in's certificate.
struct Scheme {
  const char* name;
  std::optional<velmora::testing::TestCertificates> pki;
};

// run starts a writer, lets it idle, sends it messages at 1 Hz, then a burst of fast ones, and
// stops it; the CPU time is that of the reaped process, exact to the scheduler's accounting.
std::optional<Figures> run(const Scheme& scheme, int idleSeconds, int atOneHz, int fast) {
  velmora::testing::FakeRosbridge::Options options;
  testsupport::TempDir dir;
  std::string tls;
  if (scheme.pki) {
    options.tls = velmora::testing::FakeRosbridge::Tls{scheme.pki->certPem, scheme.pki->keyPem, 0};
    tls = R"("scheme":"wss","caFile":")" + dir.write("ca.pem", scheme.pki->caPem) + "\",";
  }
  velmora::testing::FakeRosbridge rosbridge(options);
  if (rosbridge.port() == 0) return std::nullopt;
  const std::string snapshot = dir.file("health.json");
  const std::string config = dir.write(
      "velmora.json", R"({"identity":{"schemaVersion":1,"protocolVersion":"1.2.0","robotId":"r1",)"
                      R"("displayName":"R","model":"m","capabilities":[],"rosbridgePort":9090,)"
                      R"("isSimulator":false},"listenAddress":"127.0.0.1","httpPort":1,)"
                      R"("rosbridgeHost":"127.0.0.1","rosbridgePort":)" +
                          std::to_string(rosbridge.port()) + R"(,"healthSnapshotPath":")" +
                          snapshot + R"(","diagnostics":{)" + tls +
                          R"("components":[{"component":"controller","match":"^node_0: "}]}})");
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  Figures out;
  const auto start = Clock::now();
  testsupport::ChildProcess writer(kWriter, {"-config", config}, kWriter);
  if (!testsupport::waitUntil([&] { return std::filesystem::exists(snapshot); }, 10s)) {
    return std::nullopt;
  }
  out.firstFileMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!rosbridge.waitReceived(1, 10s)) return std::nullopt;
  const double subscribedCpu = cpuSeconds(writer.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const auto streamStart = Clock::now();
  for (int i = 0; i < atOneHz; ++i) {
    rosbridge.publish(hundredStatuses(i));
    std::this_thread::sleep_until(streamStart + std::chrono::seconds(i + 1));
  }
  for (int i = 0; i < fast; ++i) rosbridge.publish(hundredStatuses(i));
  if (fast > 0) std::this_thread::sleep_for(2s);  // the last of them read
  out.windowCpu = cpuSeconds(writer.pid()) - subscribedCpu;
  out.rssKiB = memoryKiB(writer.pid(), "VmRSS");
  out.peakKiB = memoryKiB(writer.pid(), "VmHWM");
  writer.signal(SIGTERM);
  if (writer.wait(20s).status != 0) return std::nullopt;
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  out.cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
            seconds(before.ru_stime);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::atoi(argv[1]) : 20;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const int fast = argc > 3 ? std::atoi(argv[3]) : 2000;
  const auto pki = velmora::testing::makeCertificates({"localhost"}, {"127.0.0.1"});
  if (pki.caPem.empty()) {
    std::fprintf(stderr, "no test certificate could be made\n");
    return 1;
  }
  std::printf("1 Hz messages: 100 statuses, %zu bytes each\n", hundredStatuses(0).size());
  for (const Scheme& scheme : {Scheme{"ws", std::nullopt}, Scheme{"wss", pki}}) {
    const auto base = run(scheme, 0, 0, 0);
    const auto idling = run(scheme, idle, 0, 0);
    const auto stream = run(scheme, 0, seconds, 0);
    const auto burst = run(scheme, 0, 0, fast);
    if (!base || !idling || !stream || !burst) {
      std::fprintf(stderr, "%s: a run failed\n", scheme.name);
      return 1;
    }
    // From /proc/pid/stat over the idle and the streaming time alone: the start and the stop
    // are no part of them.
    const double idlePerSecond = idling->windowCpu / idle;
    const double streamPerSecond = stream->windowCpu / seconds;
    std::printf("%s: start to first written file: %.1f ms\n", scheme.name, base->firstFileMs);
    std::printf("%s: start and stop alone: CPU %.2f ms\n", scheme.name, base->cpu * 1000);
    std::printf("%s: idle, connected, writing once a second: CPU %.3f ms a second, RSS %ld KiB\n",
                scheme.name, idlePerSecond * 1000, idling->rssKiB);
    std::printf(
        "%s: 1 Hz for %d s: CPU %.3f ms a second, of which %.3f ms for the message; RSS %ld KiB, "
        "peak %ld KiB\n",
        scheme.name, seconds, streamPerSecond * 1000, (streamPerSecond - idlePerSecond) * 1000,
        stream->rssKiB, stream->peakKiB);
    std::printf("%s: %d messages at once: CPU %.3f ms a message; RSS %ld KiB, peak %ld KiB\n",
                scheme.name, fast, (burst->windowCpu - 2 * idlePerSecond) * 1000 / fast,
                burst->rssKiB, burst->peakKiB);
  }
  return 0;
}
