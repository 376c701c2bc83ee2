#include "httpserver/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/server.hpp"
#include "testsupport/tcp_table.hpp"

namespace httpserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Running is a Server on an I/O thread of its own, as the agent runs it.
class Running {
 public:
  explicit Running(httpcore::Handler handler)
      : server_(io_.get_executor(), options(), std::move(handler)) {
    served_ = asio::co_spawn(io_, server_.serve(), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
    // Posted after serve() started, so it runs once the listener is bound or has failed.
    std::promise<std::uint16_t> port;
    asio::post(io_, [&] {
      const auto local = server_.localEndpoint();
      port.set_value(local ? local->port() : 0);
    });
    auto bound = port.get_future();
    if (bound.wait_for(5s) == std::future_status::ready) port_ = bound.get();
  }

  ~Running() {
    auto done = asio::co_spawn(io_, server_.shutdown(Clock::now()), asio::use_future);
    done.wait_for(3s);
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  asio::io_context& io() { return io_; }
  Server& server() { return server_; }

 private:
  static Options options() {
    Options options;
    options.address = "127.0.0.1:0";
    options.readTimeout = 5s;
    options.writeTimeout = 5s;
    return options;
  }

  asio::io_context io_;
  Server server_;
  std::future<errors::MaybeError> served_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

httpcore::Handler bodySize() {
  return [](httpcore::Request& request) -> asio::awaitable<httpcore::Response> {
    httpcore::Response response;
    std::size_t total = 0;
    char piece[256];
    for (int i = 0; request.body && i < 1000; ++i) {
      auto got = co_await request.body->readSome(piece);
      if (!got.ok()) {
        response.status = 500;
        co_return response;
      }
      if (got.value == 0) break;
      total += got.value;
    }
    response.body = "size " + std::to_string(total);
    co_return response;
  };
}

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Received is what one read from a client socket gave: bytes, an orderly end, or an error.
struct Received {
  std::string bytes;
  bool ended = false;
  int error = 0;
};

Received receive(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {"", false, ETIMEDOUT};
  char data[4096];
  const ssize_t n = ::recv(fd, data, sizeof data, 0);
  if (n < 0) return {"", false, errno};
  return {std::string(data, static_cast<std::size_t>(n)), n == 0, 0};
}

// readAnswer reads until the whole of an answer ending in body has come.
bool readAnswer(int fd, std::string_view body) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos ||
         got.size() < got.find("\r\n\r\n") + 4 + body.size()) {
    Received r = receive(fd, 3s);
    if (r.bytes.empty()) return false;
    got += r.bytes;
  }
  return got.ends_with(body);
}

std::uint16_t localPort(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

// unreadByServer is what the server's end of a client's connection holds unread, if that end
// exists yet.
std::optional<std::size_t> unreadByServer(std::uint16_t serverPort, int client) {
  const auto end = testsupport::serverEnd(serverPort, localPort(client));
  if (!end) return std::nullopt;
  return end->unread;
}

bool waitUntil(const std::function<bool()>& condition) {
  return testsupport::waitUntil(condition, 5s);
}

int unacked(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(ConnectionTest, ShutdownEndsIdleConnectionsInOrderEvenWithTheNextRequestUnread) {
  // Declared first: the I/O thread may still use them while the server is taken down.
  std::promise<void> held;
  std::promise<void> release;
  std::future<void> released = release.get_future();
  std::promise<std::future<errors::MaybeError>> started;
  Running running(bodySize());
  ASSERT_NE(running.port(), 0);
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) {
    const int fd = connectTo(running.port());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_TRUE(sendAll(fd, kGet));
    ASSERT_TRUE(readAnswer(fd, "size 0")) << "client " << i;
  }

  // The I/O thread is held while the clients send their next request, so that none of it is
  // read before the shutdown starts; shutdown() started on that thread closes the idle
  // connections before anything else runs there.
  asio::post(running.io(), [&] {
    held.set_value();
    released.wait_for(10s);
    started.set_value(asio::co_spawn(running.io(), running.server().shutdown(Clock::now() + 3s),
                                     asio::use_future));
  });
  ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);
  for (int fd : clients) ASSERT_TRUE(sendAll(fd, kGet));
  for (int fd : clients) {
    ASSERT_TRUE(waitUntil([&] { return unreadByServer(running.port(), fd) == kGet.size(); }));
  }
  release.set_value();

  for (std::size_t i = 0; i < clients.size(); ++i) {
    const Received r = receive(clients[i], 3s);
    EXPECT_TRUE(r.ended) << "client " << i << ": " << (r.error ? std::strerror(r.error) : r.bytes);
    ::close(clients[i]);
  }
  auto shutdown = started.get_future().get();
  ASSERT_EQ(shutdown.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get().has_value());
}

TEST(ConnectionTest, LastChunkArrivingByteByByteIsAnswered) {
  Running running(bodySize());
  ASSERT_NE(running.port(), 0);
  const int client = connectTo(running.port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(sendAll(client, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Each byte is read on its own: the next one goes out once the server has read the last.
  for (char c : std::string_view("0\r\n\r\n")) {
    ASSERT_TRUE(waitUntil([&] {
      return unacked(client) == 0 && unreadByServer(running.port(), client) == std::size_t{0};
    }));
    ASSERT_TRUE(sendAll(client, std::string_view(&c, 1)));
  }
  EXPECT_TRUE(readAnswer(client, "size 0"));
  ::close(client);
}

}  // namespace
}  // namespace httpserver
