// Sends arbitrary bytes, in input-chosen pieces, to the agent's HTTP server with the API handler
// over loopback, all in this one process and on one thread: no input may crash it or keep a
// connection from ending once the client has finished sending.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contract/health.hpp"
#include "contract/identity.hpp"
#include "health/provider.hpp"
#include "httpapi/server.hpp"
#include "httpserver/server.hpp"
#include "walltime/time.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Longer than any of the server's own timeouts, so that only a connection that never ends trips it.
constexpr auto kInputLimit = 8s;

// FixedProvider answers every health request with the same report, at once.
class FixedProvider : public velmora::health::Provider {
 public:
  asio::awaitable<contract::RobotHealth> Snapshot(std::shared_ptr<cancel::Context>) override {
    contract::RobotHealth report;
    report.SchemaVersion = 1;
    report.Status = "ready";
    report.Components = {{{"controller", "ready"}, {"rosbridge", "ready"}}};
    report.UptimeSeconds = 42;
    report.ObservedAt = walltime::Time::fromUnix(1767225600, 0);
    co_return report;
  }
};

// Agent is the server under test, listening on an ephemeral loopback port.
struct Agent {
  asio::io_context io{1};
  std::unique_ptr<httpserver::Server> server;
  tcp::endpoint endpoint;

  Agent() {
    contract::RobotIdentity identity;
    identity.SchemaVersion = 1;
    identity.ProtocolVersion = "1.0.0";
    identity.RobotID = "fuzz-01";
    identity.DisplayName = "Fuzz <robot> & \"co\"";
    identity.Model = "sim";
    identity.Capabilities = std::vector<std::string>{"navigation"};
    identity.RosbridgePort = 9090;
    identity.IsSimulator = true;
    auto api = velmora::httpapi::NewServer(identity, std::make_shared<FixedProvider>(), {});
    const auto effective = api->EffectiveConfig();
    httpserver::Options options;
    options.address = "127.0.0.1:0";
    options.readHeaderTimeout = effective.ReadHeaderTimeout;
    options.readTimeout = effective.ReadTimeout;
    options.writeTimeout = effective.WriteTimeout;
    options.maxBodyBytes = static_cast<std::uint64_t>(effective.MaxBodyBytes);
    options.diagnostics = [](std::string_view) {};
    server = std::make_unique<httpserver::Server>(
        io.get_executor(), options,
        [api](httpcore::Request& request) { return api->ServeHTTP(request); });
    asio::co_spawn(io, server->serve(), asio::detached);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!server->localEndpoint() && std::chrono::steady_clock::now() < until) {
      io.run_one_for(100ms);
    }
    if (!server->localEndpoint()) {
      std::fprintf(stderr, "the server did not start listening\n");
      std::abort();
    }
    endpoint = *server->localEndpoint();
  }
};

// Exchange is one client connection: it sends the pieces, then ends its sending side, and reads
// everything the server answers until the server closes.
struct Exchange {
  std::vector<std::string> pieces;
  std::string received;
  bool connected = false;
  bool written = false;
  bool ended = false;
};

asio::awaitable<void> send(std::shared_ptr<tcp::socket> socket, std::shared_ptr<Exchange> x) {
  for (const std::string& piece : x->pieces) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(piece),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Lets the server read what has arrived so far, so that pieces reach the parser apart.
    co_await asio::post(socket->get_executor(), asio::use_awaitable);
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  x->written = true;
}

asio::awaitable<void> exchange(tcp::endpoint endpoint, std::shared_ptr<Exchange> x) {
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  auto [ec] = co_await socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
    std::abort();
  }
  x->connected = true;
  asio::co_spawn(socket->get_executor(), send(socket, x), asio::detached);
  char buffer[16384];
  for (;;) {
    auto [readEc, n] =
        co_await socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    x->received.append(buffer, n);
    // A refused request may end the connection with a reset once its answer is out.
    if (readEc) break;
  }
  x->ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Agent* agent = new Agent();
  FuzzedDataProvider in(data, size);
  auto x = std::make_shared<Exchange>();
  std::vector<std::size_t> sizes(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (std::size_t& s : sizes) s = in.ConsumeIntegralInRange<std::size_t>(1, 512);
  const std::string stream = in.ConsumeRemainingBytesAsString();
  for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], stream.size() - at);
    x->pieces.push_back(stream.substr(at, n));
    at += n;
  }

  asio::co_spawn(agent->io, exchange(agent->endpoint, x), asio::detached);
  const auto until = std::chrono::steady_clock::now() + kInputLimit;
  while (!x->ended) {
    agent->io.run_one_for(100ms);
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "the connection did not end within %lld s (connected %d, sent %d)\n",
                   static_cast<long long>(kInputLimit.count()), x->connected, x->written);
      std::abort();
    }
  }
  if (!x->received.empty() && !x->received.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr, "answer does not begin with a status line\n");
    std::abort();
  }
  return 0;
}
