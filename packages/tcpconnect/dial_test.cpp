#include "tcpconnect/dial.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/localhost.hpp"
#include "testsupport/loopback_listener.hpp"
#include "testsupport/tcp_table.hpp"

namespace tcpconnect {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FullBacklogListener;

// Result of one check, filled inside the coroutine; error stays empty when connected is true.
struct Outcome {
  bool connected = false;
  std::string error;
  Clock::duration took{};
};

// dialOn runs one connection check on io.
Outcome dialOn(asio::io_context& io, std::string address, walltime::Duration timeout,
               std::shared_ptr<cancel::Context> ctx) {
  // The parameters are taken by value so that the coroutine frame owns them: connectAndClose gets
  // only a view of address, which must stay valid across the suspension. The lambda captures
  // nothing, so its closure may go before the coroutine ends.
  auto task = [](std::string address, walltime::Duration timeout,
                 std::shared_ptr<cancel::Context> ctx) -> asio::awaitable<Outcome> {
    Outcome out;
    // The clock starts inside the coroutine, so took covers the dial alone and not the time the
    // loop spends on other timers afterwards.
    const auto start = Clock::now();
    auto err = co_await connectAndClose(address, timeout, std::move(ctx));
    out.took = Clock::now() - start;
    out.connected = !err;
    if (err) out.error = err->text();
    co_return out;
  };
  auto future =
      asio::co_spawn(io, task(std::move(address), timeout, std::move(ctx)), asio::use_future);
  // Returns as soon as io has no work left; 20 s is only the ceiling. Nothing else runs io, so a
  // task still pending here would leave get() waiting.
  io.run_for(20s);
  return future.get();
}

Outcome dialOnce(std::string address, walltime::Duration timeout,
                 std::shared_ptr<cancel::Context> ctx = nullptr) {
  asio::io_context io;
  return dialOn(io, std::move(address), timeout, std::move(ctx));
}

TEST(SplitHostPortTest, Accepts) {
  struct Case {
    std::string address, host;
    std::uint16_t port;
  };
  // Covers both ends of the port range, 0 and 65535, and an IPv6 zone, which stays part of the
  // host. A single space passes as a host: splitting rejects an empty host but does not judge
  // whether a name makes sense.
  const Case cases[] = {
      {"127.0.0.1:9090", "127.0.0.1", 9090},   {"[::1]:9090", "::1", 9090},
      {"localhost:0", "localhost", 0},         {"robot.local:65535", "robot.local", 65535},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", 1}, {" :80", " ", 80},
  };
  for (const Case& c : cases) {
    auto got = splitHostPort(c.address);
    // An assertion rather than an expectation, because value is worth reading only when the split
    // succeeded.
    ASSERT_TRUE(got.ok()) << c.address << ": " << got.error->text();
    EXPECT_EQ(got.value.host, c.host);
    EXPECT_EQ(got.value.port, c.port);
  }
}

TEST(JoinHostPortTest, BracketsWhatSplitHostPortUnbrackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"127.0.0.1", "127.0.0.1:80"},
                                                                  {"::1", "[::1]:80"},
                                                                  {"robot.local", "robot.local:80"},
                                                                  {"", ":80"}};
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(joinHostPort(host, "80"), want);
    auto split = splitHostPort(want);
    if (!host.empty()) {
      EXPECT_EQ(split.value.host, host);
    }
  }
  EXPECT_EQ(endpointText(tcp::endpoint(asio::ip::make_address("::1"), 8080)), "[::1]:8080");
}

TEST(DialTest, MalformedAddressesFailWithoutConnecting) {
  struct Case {
    std::string address, error;
  };
  // The port cases guard against wrapping: 65536 cut to 16 bits would become the valid port 0. The
  // two NUL cases give explicit lengths because building a string from a plain literal stops at
  // the first NUL; 9 host characters, the NUL, "junk" and ":9090" make 19, and the error adds 9 in
  // front and 18 behind, giving 46.
  const Case cases[] = {
      {"[[::1]]:9090", "dial tcp [[::1]]:9090: unexpected bracket in address"},
      {"::1:9090", "dial tcp ::1:9090: too many colons in address"},
      {"[::1]9090", "dial tcp [::1]9090: unexpected text after ']' in address"},
      {"[::1]", "dial tcp [::1]: missing port in address"},
      {"[::1:9090", "dial tcp [::1:9090: missing ']' in address"},
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "dial tcp 127.0.0.1:: missing port in address"},
      {":9090", "dial tcp :9090: missing host in address"},
      {"[]:9090", "dial tcp []:9090: missing host in address"},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid port \"65536\""},
      {"127.0.0.1:http", "dial tcp 127.0.0.1:http: invalid port \"http\""},
      {"127.0.0.1:-1", "dial tcp 127.0.0.1:-1: invalid port \"-1\""},
      {"127.0.0.1:99999999999", "dial tcp 127.0.0.1:99999999999: invalid port \"99999999999\""},
      {"a]b:1", "dial tcp a]b:1: unexpected bracket in address"},
      {std::string("127.0.0.1\0junk:9090", 19),
       std::string("dial tcp 127.0.0.1\0junk:9090: NUL byte in host", 46)},
      {std::string("localhost\0x:9090", 16),
       std::string("dial tcp localhost\0x:9090: NUL byte in host", 43)},
  };
  for (const Case& c : cases) {
    Outcome got = dialOnce(c.address, 1s);
    EXPECT_FALSE(got.connected) << c.address;
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(DialTest, ConnectsToAcceptingListener) {
  ASSERT_TRUE(testsupport::localhostResolves());
  struct Case {
    std::string host;     // listener address
    std::string address;  // what is dialled, {port} replaced
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:{port}"},
      {"::1", "[::1]:{port}"},
      {"127.0.0.1", "localhost:{port}"},  // name resolution; may try ::1 first, then 127.0.0.1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    tcp::endpoint at(asio::ip::make_address(c.host), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(4, ec);
    if (ec) {
      if (c.host == "::1") continue;  // no IPv6 loopback on this machine
      FAIL() << ec.message();
    }
    std::string address = c.address;
    address.replace(address.find("{port}"), 6, std::to_string(acceptor.local_endpoint().port()));
    Outcome got = dialOn(io, address, 2s, nullptr);
    EXPECT_TRUE(got.connected) << got.error;
    // The connection reached this listener.
    acceptor.non_blocking(true, ec);
    tcp::socket accepted(io);
    acceptor.accept(accepted, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST(DialTest, ClosedPortIsRefusedAtOnce) {
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  // The 5 s limit lies well above the 2 s bound below, so a dial that waited for its timeout could
  // not pass as a quick refusal.
  Outcome got = dialOnce(address, 5s);
  EXPECT_FALSE(got.connected);
  EXPECT_EQ(got.error, "dial tcp " + address + ": connection refused");
  EXPECT_LT(got.took, 2s) << "a refusal must not wait out the time limit";
}

TEST(DialTest, UnknownHostNameFails) {
  // The .invalid top-level name never resolves; a resolver may still take a moment to say so.
  Outcome got = dialOnce("no-such-host.invalid:80", 3s);
  EXPECT_FALSE(got.connected);
  // The text depends on whether the resolver answers within the 3 s limit.
  EXPECT_TRUE(got.error ==
                  "dial tcp no-such-host.invalid:80: lookup no-such-host.invalid: no such host" ||
              got.error == "dial tcp no-such-host.invalid:80: i/o timeout")
      << got.error;
}

TEST(DialTest, PendingConnectionEndsAtTimeoutOrCancellation) {
  FullBacklogListener listener;
  if (!listener.full()) GTEST_SKIP() << "could not fill a loopback accept queue";

  struct Case {
    std::string name;
    walltime::Duration timeout;
    Clock::duration cancelAfter;       // zero: no cancellation
    Clock::duration ctxDeadlineAfter;  // zero: no deadline on the context
    std::string reason;
    Clock::duration atLeast, atMost;
  };
  // The lower bounds sit 50 ms under the expected end, for example 250 ms for a 300 ms timeout,
  // because the cancel timer and the context deadline are set before the dial's own clock starts.
  // A context that reaches its deadline reads as "i/o timeout", while an explicit cancel reads as
  // "operation was canceled".
  const Case cases[] = {
      {"timeout", 300ms, {}, {}, "i/o timeout", 250ms, 2s},
      {"negative timeout has passed", -1ns, {}, {}, "i/o timeout", {}, 1s},
      {"cancelled while pending", 10s, 150ms, {}, "operation was canceled", 100ms, 2s},
      {"context deadline", 10s, {}, 200ms, "i/o timeout", 150ms, 2s},
      {"zero timeout waits for the context", 0ns, 200ms, {}, "operation was canceled", 150ms, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ctx = std::make_shared<cancel::Context>(io.get_executor());
    if (c.ctxDeadlineAfter != Clock::duration{})
      ctx->setDeadline(Clock::now() + c.ctxDeadlineAfter);
    asio::steady_timer canceller(io);
    if (c.cancelAfter != Clock::duration{}) {
      canceller.expires_after(c.cancelAfter);
      // The handler holds its own reference to ctx, and the wait stays pending until dialOn runs
      // io.
      canceller.async_wait([ctx](boost::system::error_code) { ctx->cancel(); });
    }
    Outcome got = dialOn(io, listener.address(), c.timeout, ctx);
    EXPECT_FALSE(got.connected);
    EXPECT_EQ(got.error, "dial tcp " + listener.address() + ": " + c.reason);
    EXPECT_GE(got.took, c.atLeast);
    EXPECT_LE(got.took, c.atMost);
  }
}

TEST(DialTest, PendingConnectionCompletesOnceTheListenerHasRoom) {
  FullBacklogListener listener;
  if (!listener.full()) GTEST_SKIP() << "could not fill a loopback accept queue";
  asio::io_context io;
  // The first handshake packet is dropped and sent again about a second later; the listener's own
  // pending client retries too, so room is made until the dial is through.
  asio::steady_timer room(io);
  // Calls itself through the timer, every 50 ms. It captures itself and room by reference, so both
  // must outlive the run of io. A cancelled wait arrives with an error and does not re-arm.
  std::function<void()> keepRoom = [&] {
    listener.makeRoom();
    room.expires_after(50ms);
    room.async_wait([&](boost::system::error_code ec) {
      if (!ec) keepRoom();
    });
  };
  // Room is made only once the dial's own attempt is pending against the full queue.
  const auto attempts = [&] {
    int n = 0;
    // Counts sockets to the listener's port whose handshake is still unanswered. The listener's
    // own pending clients are counted too, hence the baseline below.
    for (const testsupport::TcpSocket& s : testsupport::tcpSockets()) {
      if (s.remotePort == listener.port() && s.in(testsupport::TcpState::synSent)) ++n;
    }
    return n;
  };
  // Taken before the dial is spawned: with one filler pending the baseline is 1, and a count of 2
  // shows that the dial has joined it.
  const int fillerAttempts = attempts();
  // Polls every 2 ms, then hands over to keepRoom. Both use the same timer, but only one of them
  // waits at a time.
  std::function<void()> awaitDial = [&] {
    if (attempts() > fillerAttempts) return keepRoom();
    room.expires_after(2ms);
    room.async_wait([&](boost::system::error_code ec) {
      if (!ec) awaitDial();
    });
  };
  asio::post(io, awaitDial);
  // This lambda captures by reference, so the named closure has to live until the coroutine
  // finishes; calling a temporary one would leave the suspended frame with a dangling closure.
  auto task = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto err = co_await connectAndClose(listener.address(), 10s, nullptr);
    // Ends the room-making loop so that io can run out of work before its 20 s ceiling.
    room.cancel();
    out.connected = !err;
    if (err) out.error = err->text();
    co_return out;
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  io.run_for(20s);
  Outcome got = future.get();
  EXPECT_TRUE(got.connected) << got.error;
}

TEST(DialTest, ContextEndedBeforeDialStopsAtOnce) {
  FullBacklogListener listener;
  if (!listener.full()) GTEST_SKIP() << "could not fill a loopback accept queue";
  asio::io_context io;
  auto ctx = std::make_shared<cancel::Context>(io.get_executor());
  ctx->cancel();
  // The full queue keeps the connection from completing, so the quick return must come from the
  // context that has already ended.
  Outcome got = dialOn(io, listener.address(), 5s, ctx);
  EXPECT_EQ(got.error, "dial tcp " + listener.address() + ": operation was canceled");
  EXPECT_LT(got.took, 100ms);
}

TEST(DialTest, ErrorsKeepDistinguishedCauses) {
  asio::io_context io;
  auto ctx = std::make_shared<cancel::Context>(io.get_executor());
  ctx->cancel();
  auto task = [](std::shared_ptr<cancel::Context> ctx) -> asio::awaitable<bool> {
    auto err = co_await connectAndClose("127.0.0.1:1", 1s, ctx);
    // Tests the cause and not the text. A dial without an error also gives false, so success
    // cannot pass for cancellation.
    co_return err && err->is(canceledError()) && !err->is(timeoutError());
  };
  auto future = asio::co_spawn(io, task(ctx), asio::use_future);
  io.run_for(5s);
  EXPECT_TRUE(future.get());
}

// checkOnce runs one connectAndClose on io and gives its error text, empty for success.
std::string checkOnce(asio::io_context& io, std::string address, walltime::Duration timeout,
                      std::shared_ptr<cancel::Context> ctx = nullptr) {
  // Parameters by value again keep address alive in the coroutine frame while the dial is
  // suspended.
  auto task = [](std::string address, walltime::Duration timeout,
                 std::shared_ptr<cancel::Context> ctx) -> asio::awaitable<std::string> {
    auto err = co_await connectAndClose(address, timeout, std::move(ctx));
    co_return err ? err->text() : std::string();
  };
  auto future =
      asio::co_spawn(io, task(std::move(address), timeout, std::move(ctx)), asio::use_future);
  io.run_for(20s);
  return future.get();
}

// acceptWithin accepts one connection on acceptor, waiting at most limit; empty when none came.
std::optional<tcp::socket> acceptWithin(asio::io_context& io, tcp::acceptor& acceptor,
                                        Clock::duration limit) {
  std::optional<tcp::socket> got;
  asio::steady_timer timer(io, limit);
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
    timer.cancel();
    if (!ec) got.emplace(std::move(s));
  });
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) acceptor.cancel();
  });
  io.run();
  io.restart();
  return got;
}

TEST(ConnectAndCloseTest, ConnectsThenClosesWithoutSending) {
  ASSERT_TRUE(testsupport::localhostResolves());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  for (const std::string& address : {"127.0.0.1:" + port, "localhost:" + port}) {
    SCOPED_TRACE(address);
    const std::string err = checkOnce(io, address, 2s);
    io.restart();
    // A failed check left nothing to accept.
    ASSERT_EQ(err, "");
    // The listener got the connection, already reset by the client with nothing sent.
    std::optional<tcp::socket> accepted = acceptWithin(io, acceptor, 5s);
    ASSERT_TRUE(accepted) << "no connection reached the listener";
    char byte;
    boost::system::error_code ec;
    EXPECT_EQ(accepted->read_some(asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::connection_reset);
  }
}

// A peer that waits for the client to close first is left with no TIME_WAIT on either side, so no
// number of checks uses up the local ports.
TEST(ConnectAndCloseTest, LeavesNoTimeWait) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::vector<tcp::socket> kept;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(checkOnce(io, "127.0.0.1:" + std::to_string(port), 2s), "");
    io.restart();
    std::optional<tcp::socket> accepted = acceptWithin(io, acceptor, 5s);
    ASSERT_TRUE(accepted) << "no connection reached the listener";
    kept.push_back(std::move(*accepted));
  }
  for (tcp::socket& s : kept) s.close();
  int lingering = 0;
  for (const testsupport::TcpSocket& s : testsupport::tcpSockets()) {
    if ((s.localPort == port || s.remotePort == port) && s.in(testsupport::TcpState::timeWait)) {
      ++lingering;
    }
  }
  EXPECT_EQ(lingering, 0);
}

TEST(ConnectAndCloseTest, FailuresReadLikeDialErrors) {
  FullBacklogListener full;
  const std::string refused = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  struct Case {
    std::string address;
    walltime::Duration timeout;
    bool cancelled;
    std::string error;  // empty: skip the case when no accept queue could be filled
  };
  // The refused port also shows which cause wins: with a timeout already passed or a context
  // already cancelled, that reason is reported instead of the refusal. Only the last case needs
  // the full queue, so the others still run without it.
  const Case cases[] = {
      {refused, 2s, false, "dial tcp " + refused + ": connection refused"},
      {"127.0.0.1", 2s, false, "dial tcp 127.0.0.1: missing port in address"},
      {refused, -1ns, false, "dial tcp " + refused + ": i/o timeout"},
      {refused, 2s, true, "dial tcp " + refused + ": operation was canceled"},
      {full.address(), 200ms, false,
       full.full() ? "dial tcp " + full.address() + ": i/o timeout" : ""},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) continue;
    SCOPED_TRACE(c.address);
    asio::io_context io;
    // Uncancelled cases get a live context as well, which must not change their result.
    auto ctx = std::make_shared<cancel::Context>(io.get_executor());
    if (c.cancelled) ctx->cancel();
    const auto start = Clock::now();
    EXPECT_EQ(checkOnce(io, c.address, c.timeout, ctx), c.error);
    // Equals the longest timeout in the table, so no case may use up its 2 s limit.
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

// The connection that dial hands over is open and carries data both ways, whether connect()
// finished at once (loopback) or through the reactor; a failure has no socket.
TEST(DialSocketTest, HandsOverAnOpenConnection) {
  const std::string refused = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host == "[::1]" ? "::1" : host);
    acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, 0), ec);
    if (!ec) acceptor.listen(4, ec);
    if (ec) {
      if (address.is_v6()) continue;  // no IPv6 loopback here
      FAIL() << ec.message();
    }
    const std::string target = host + ":" + std::to_string(acceptor.local_endpoint().port());
    auto task = [](std::string target) -> asio::awaitable<std::string> {
      auto dialed = co_await dial(target, 2s, nullptr);
      if (!dialed.ok()) co_return "error: " + dialed.error->text();
      if (!dialed.value) co_return "no socket";
      co_await asio::async_write(*dialed.value, asio::buffer("ping", 4), asio::use_awaitable);
      char reply[4];
      co_await asio::async_read(*dialed.value, asio::buffer(reply), asio::use_awaitable);
      co_return std::string(reply, 4);
    };
    auto future = asio::co_spawn(io, task(target), asio::use_future);
    char got[4] = {};
    // The peer answers from a thread of its own while io runs the client.
    std::thread peer([&] {
      boost::system::error_code peerEc;
      tcp::socket accepted = acceptor.accept(peerEc);
      if (peerEc) return;
      asio::read(accepted, asio::buffer(got), peerEc);
      asio::write(accepted, asio::buffer("pong", 4), peerEc);
    });
    io.run_for(20s);
    peer.join();
    EXPECT_EQ(std::string(got, 4), "ping");
    EXPECT_EQ(future.get(), "pong");
  }
  asio::io_context io;
  auto task = [](std::string target) -> asio::awaitable<std::string> {
    auto dialed = co_await dial(target, 2s, nullptr);
    co_return (dialed.value ? "socket; " : "") + (dialed.ok() ? "" : dialed.error->text());
  };
  auto future = asio::co_spawn(io, task(refused), asio::use_future);
  io.run_for(20s);
  EXPECT_EQ(future.get(), "dial tcp " + refused + ": connection refused");
}

// The server's listen address goes through resolve: numeric hosts need no resolver, names give
// their addresses, and the errors say which part failed.
TEST(ResolveTest, Table) {
  ASSERT_TRUE(testsupport::localhostResolves());
  struct Case {
    std::string address;
    std::string want;  // the endpoints, or the error's text
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:80", "127.0.0.1:80"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:0", "[::]:0"},
      {"127.0.0.1", "missing port in address"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto task = [](std::string address) -> asio::awaitable<std::string> {
      auto found = co_await resolve(address);
      if (!found.ok()) co_return found.error->text();
      std::string text;
      for (const auto& e : found.value) {
        const auto a = e.address();
        text += (text.empty() ? "" : " ") +
                (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
                std::to_string(e.port());
      }
      co_return text;
    };
    auto future = asio::co_spawn(io, task(c.address), asio::use_future);
    io.run_for(20s);
    EXPECT_EQ(future.get(), c.want) << c.address;
  }
  // A name gives at least its loopback address.
  asio::io_context io;
  auto future = asio::co_spawn(io, resolve("localhost:80"), asio::use_future);
  io.run_for(20s);
  const auto found = future.get();
  ASSERT_TRUE(found.ok()) << found.error->text();
  EXPECT_TRUE(std::any_of(found.value.begin(), found.value.end(),
                          [](const tcp::endpoint& e) { return e.address().is_loopback(); }));
}

}  // namespace
}  // namespace tcpconnect
