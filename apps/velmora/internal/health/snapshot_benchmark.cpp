// Measures the CPU cost of one health report: a fresh snapshot file read and decoded, a live
// loopback rosbridge probed, the report encoded as JSON.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "health/file_provider.hpp"
#include "json/writer.hpp"

namespace velmora::health {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Rosbridge stands in for the robot's rosbridge server: a loopback listener on a thread of its
// own that accepts and drops every connection.
class Rosbridge {
 public:
  Rosbridge() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Rosbridge() {
    asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket) {
      if (!ec) accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Fixture holds a snapshot file that stays fresh for the whole run.
class Fixture {
 public:
  explicit Fixture(std::uint16_t port) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = pattern;
    provider = NewFileProvider((dir_ / "snapshot.json").string(), "", port);
    provider->MaxAge = std::chrono::hours(1);
    std::ofstream(provider->Path)
        << R"({"schemaVersion":1,"components":{"controller":"ready","arm":"ready",)"
           R"("camera":"offline","lidar":"ready"},"observedAt":")"
        << walltime::formatRFC3339(walltime::Time::now()) << "\"}";
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<FileProvider> provider;

 private:
  std::filesystem::path dir_;
};

bool oneReport(asio::io_context& io, FileProvider& p, std::string& body) {
  std::optional<contract::RobotHealth> health;
  asio::co_spawn(io, p.Snapshot(nullptr),
                 [&](std::exception_ptr, contract::RobotHealth h) { health = std::move(h); });
  io.restart();
  io.run();
  body.clear();
  return health && !json::encode(body, *health).has_value() && health->Status == "ready";
}

void runReports(benchmark::State& state, bool probe) {
  Rosbridge rosbridge;
  Fixture f(rosbridge.port());
  if (!probe) f.provider->Probe = nullptr;
  asio::io_context io;
  std::string body;
  for (auto _ : state) {
    if (!oneReport(io, *f.provider, body)) {
      state.SkipWithError("report was not ready");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetLabel(std::to_string(body.size()) + " bytes of JSON");
}

void BM_ReportWithLiveProbe(benchmark::State& state) { runReports(state, true); }
void BM_ReportWithoutProbe(benchmark::State& state) { runReports(state, false); }

// Every probe leaves a connection in TIME_WAIT, so the count is fixed well below the number of
// local ports.
BENCHMARK(BM_ReportWithLiveProbe)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReportWithoutProbe)->MinTime(0.5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora::health

BENCHMARK_MAIN();
