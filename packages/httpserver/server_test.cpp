/*
 * Tests Server over real loopback TCP connections, then checks the descriptor reserve, accept
 * pause and hold text functions against tables. A Harness runs serve() on its own I/O thread while
 * the test thread drives blocking LoopbackClients against the port it bound. Handlers run on that
 * I/O thread, so what they change and the test reads passes through atomics or promises, or is
 * touched only after stop() has joined the thread. Whatever a handler refers to is declared before
 * the Harness, whose destructor ends the thread first. Where a step depends on what the kernel or
 * the server has already taken in, tests poll the socket table for that state instead of sleeping.
 */
#include "httpserver/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/localhost.hpp"
#include "testsupport/loopback_client.hpp"
#include "testsupport/tcp_table.hpp"

namespace httpserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using httpcore::Request;
using httpcore::Response;
using testsupport::LoopbackClient;
using Clock = std::chrono::steady_clock;

// Completes an awaited operation with a tuple that holds the error code instead of throwing it. A
// cancelled timer or context wait then simply resumes the handler, which several tests rely on.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Port 0 lets the kernel pick a free port, so harnesses can exist side by side; the real port
// comes from localEndpoint(). The limits are long enough that a test which is not about time
// should not meet them, and timing tests shorten just the one they measure.
Options roomyOptions() {
  Options options;
  options.address = "127.0.0.1:0";
  options.readHeaderTimeout = 2s;
  options.readTimeout = 5s;
  options.writeTimeout = 5s;
  return options;
}

// Suspends the coroutine without blocking the I/O thread, so the server's own timers and reads go
// on while a handler sleeps.
asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asTuple);
}

// textHandler answers every request with status and body, counting the calls.
httpcore::Handler textHandler(std::string body, std::atomic<int>* calls = nullptr,
                              int status = 200) {
  // The body is captured by value and copied into each response, while calls is a bare pointer:
  // the counter must outlive the server. It is atomic because the I/O thread increments it and the
  // test thread reads it.
  return [body, calls, status](Request&) -> asio::awaitable<Response> {
    if (calls != nullptr) ++*calls;
    Response response;
    response.status = status;
    response.headers.set("Content-Type", "text/plain");
    response.body = body;
    co_return response;
  };
}

// Harness runs a Server on its own I/O thread, as the agent does, and records its diagnostics.
class Harness {
 public:
  // Returns once the server has bound its port, or once serve() has ended without binding. Tests
  // that expect a bind failure therefore look at bound() and then served(), with no wait of their
  // own.
  explicit Harness(httpcore::Handler handler, Options options = roomyOptions()) {
    // Replaces any diagnostics callback in the caller's options. It runs on the I/O thread and
    // appends under mu_, since diagnostics() copies the list from the test thread. Capturing this
    // ties the callback to the harness's address.
    options.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      diagnostics_.emplace_back(line);
    };
    server_ = std::make_unique<Server>(io_.get_executor(), std::move(options), std::move(handler));
    // serve() is queued before the thread starts, so it is among the first things run() executes.
    // use_future turns its result into something the test thread can wait for.
    served_ = asio::co_spawn(
        io_, [this] { return server_->serve(); }, asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
    // Polls for the endpoint up to 400 times with 5 ms pauses, about two seconds besides the time
    // the queries take. A ready served_ means serve() has already failed, so waiting longer could
    // not produce an endpoint.
    for (int i = 0; i < 400 && !endpoint_; ++i) {
      if (served_.wait_for(0s) == std::future_status::ready) break;
      endpoint_ = onIo([this] { return server_->localEndpoint(); });
      if (!endpoint_) std::this_thread::sleep_for(5ms);
    }
  }

  ~Harness() { stop(); }

  // Gives 0 when nothing was bound; tests that depend on the port can assert bound() first.
  std::uint16_t port() const { return endpoint_ ? endpoint_->port() : 0; }
  bool bound() const { return endpoint_.has_value(); }

  // Runs shutdown() as a coroutine on the I/O thread and hands back its future, so the caller can
  // go on using clients while the shutdown waits for connections. The deadline is fixed here, at
  // the call, not when the coroutine first runs.
  std::future<errors::MaybeError> startShutdown(Clock::duration within) {
    const auto deadline = Clock::now() + within;
    return asio::co_spawn(
        io_, [this, deadline] { return server_->shutdown(deadline); }, asio::use_future);
  }

  // served is serve()'s result, waited for at most a few seconds.
  std::optional<errors::MaybeError> served() {
    // nullopt means serve() is still running, which is distinct from a finished serve() whose
    // MaybeError is empty. get() takes the value out and leaves served_ without a state, so this
    // can yield the result only once; stop() checks valid() for the same reason.
    if (served_.wait_for(3s) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }

  // post runs f on the I/O thread, where the server runs, without waiting for it.
  void post(std::function<void()> f) { asio::post(io_, std::move(f)); }

  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mu_);
    return diagnostics_;
  }

  // May be called more than once: after the join the thread is no longer joinable and later calls,
  // the destructor's included, return at once. A test calls it early when it must touch state that
  // the handler used.
  void stop() {
    if (!thread_.joinable()) return;
    // A deadline of now means that connections still busy are not waited for. The shutdown and
    // serve() are given time to finish while the loop still runs; only then is the work guard
    // dropped and the loop stopped, because coroutines make no progress after io_.stop().
    auto done = startShutdown(0s);
    done.wait_for(3s);
    if (served_.valid()) served_.wait_for(3s);
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  // Runs f on the I/O thread and passes its result back through a promise, so that server state
  // such as the local endpoint is read only on the thread that changes it.
  template <class F>
  auto onIo(F f) -> decltype(f()) {
    std::promise<decltype(f())> result;
    auto future = result.get_future();
    asio::post(io_, [&] { result.set_value(f()); });
    if (future.wait_for(3s) != std::future_status::ready) return {};
    return future.get();
  }

  // Declared first and so destroyed last: the server, the work guard and the pending operations
  // all use this context.
  asio::io_context io_;
  // Keeps the I/O thread up after serve() ends, until stop().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::unique_ptr<Server> server_;
  std::future<errors::MaybeError> served_;
  std::thread thread_;
  // Written by the constructor on the test thread and constant afterwards, so port() and bound()
  // need no lock. Empty when the server could not bind.
  std::optional<asio::ip::tcp::endpoint> endpoint_;
  std::mutex mu_;
  std::vector<std::string> diagnostics_;
};

// A complete request without a body. Some tests join several of these into one send for
// pipelining, and others compare its size with the bytes waiting in a receive queue.
std::string get(std::string_view path = "/") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// A client that sends its last request together with the end of its input gets the answer and
// then the end of the stream at once, not at the idle limit: the two often arrive as one
// readiness event, so a read may not wait for another one after taking the request.
// expectKeptOrClosed checks that the connection answers a next request, or that it closes.
void expectKeptOrClosed(LoopbackClient& client, bool keeps, const std::string& name) {
  // An assertion that fails in here returns only from this helper, so the caller's loop still goes
  // on to its remaining cases.
  if (!keeps) {
    EXPECT_TRUE(client.waitClosed(3s)) << name;
    return;
  }
  ASSERT_TRUE(client.send(get())) << name;
  auto next = client.readAnswer();
  ASSERT_TRUE(next) << name;
  EXPECT_EQ(next->body, "ok") << name;
}

TEST(ServerTest, EndOfInputAfterTheLastRequestClosesAtOnce) {
  Options options = roomyOptions();
  options.idleTimeout = 120s;  // far beyond the wait below, even under emulation
  Harness harness(textHandler("hello\n"), options);
  ASSERT_TRUE(harness.bound());
  // Whether the request and the end of input reach the server as one event is a matter of timing,
  // hence the many rounds. Each round covers both a connection's first request and one that
  // follows an earlier answer, since the server waits under different limits in the two.
  for (int i = 0; i < 40; ++i) {
    for (const bool kept : {false, true}) {
      LoopbackClient client(harness.port());
      ASSERT_TRUE(client.connected());
      if (kept) {
        ASSERT_TRUE(client.send(get()));
        ASSERT_TRUE(client.readAnswer()) << i;
      }
      ASSERT_TRUE(client.send(get()));
      client.shutdownWrite();
      auto reply = client.readAnswer();
      ASSERT_TRUE(reply) << i << (kept ? " kept" : " first");
      EXPECT_EQ(reply->body, "hello\n");
      // The wait of 30 s is well below the idle limit of 120 s, so a server that closed only when
      // that limit ran out would fail here.
      ASSERT_TRUE(client.waitClosed(30s)) << i << (kept ? " kept" : " first");
      EXPECT_TRUE(client.endedInOrder());
    }
  }
}

TEST(ServerTest, KeepAliveServesRequestsInTurnAndPipelined) {
  Harness harness(textHandler("hello\n"));
  ASSERT_TRUE(harness.bound());
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(get()));
    auto reply = client.readAnswer();
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello\n");
    EXPECT_EQ(reply->header("Content-Length"), "6");
    EXPECT_TRUE(reply->header("Date").has_value());
    // Persistence is the default in HTTP/1.1, so an answer that keeps the connection open says
    // nothing about it.
    EXPECT_FALSE(reply->header("Connection").has_value());
  }
  // All three requests go out in one send, so the server may find the second and third already in
  // its buffer after the first. It must answer those without waiting for new input.
  ASSERT_TRUE(client.send(get() + get() + get()));
  for (int i = 0; i < 3; ++i) {
    auto reply = client.readAnswer();
    ASSERT_TRUE(reply) << "pipelined request " << i;
    EXPECT_EQ(reply->body, "hello\n");
  }
}

struct KeepAliveCase {
  const char* name;
  std::string request;
  // The Connection field expected in the answer; nullopt means that the field must be absent, not
  // merely empty.
  std::optional<std::string> connectionField;
  bool staysOpen;
};

TEST(ServerTest, KeepAliveFollowsVersionAndConnectionField) {
  // The default flips between versions: 1.1 stays open unless told to close, 1.0 closes unless
  // asked to stay. A 1.0 client that asked must be told "keep-alive" explicitly, while a kept 1.1
  // connection carries no field.
  const std::vector<KeepAliveCase> cases = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt, true},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close", false},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", "close", false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
  };
  Harness harness(textHandler("x"));
  for (const auto& c : cases) {
    LoopbackClient client(harness.port());
    ASSERT_TRUE(client.send(c.request)) << c.name;
    auto reply = client.readAnswer();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_EQ(reply->header("Connection"), c.connectionField) << c.name;
    EXPECT_TRUE(reply->header("Date").has_value()) << c.name;
    EXPECT_EQ(reply->header("Content-Length"), "1") << c.name;
    if (c.staysOpen) {
      // An open socket alone would prove little, so the same request is sent again and must be
      // answered.
      ASSERT_TRUE(client.send(c.request)) << c.name;
      EXPECT_TRUE(client.readAnswer()) << c.name;
    } else {
      EXPECT_TRUE(client.waitClosed(1s)) << c.name;
    }
  }
}

TEST(ServerTest, HandlerConnectionCloseEndsTheConnection) {
  // The request itself allows keep-alive, so the close can come only from the handler's own
  // header. The untouched body also shows that an empty answer is still given a Content-Length of
  // 0.
  Harness harness([](Request&) -> asio::awaitable<Response> {
    Response response;
    response.headers.set("Connection", "close");
    co_return response;
  });
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.send(get()));
  auto reply = client.readAnswer();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_EQ(reply->header("Content-Length"), "0");
  EXPECT_TRUE(client.waitClosed(1s));
}

TEST(ServerTest, HeadSendsTheLengthButNoBody) {
  Harness harness(textHandler("hello\n"));
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The flag tells the client that no body follows. Without it the Content-Length of 6 would make
  // it wait for bytes that a HEAD answer never carries.
  auto head = client.readAnswer(LoopbackClient::kDefaultLimit, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "6");
  EXPECT_EQ(head->header("Content-Type"), "text/plain");
  // A body sent after the HEAD answer would be read here as the start of the next answer.
  ASSERT_TRUE(client.send(get()));
  auto next = client.readAnswer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "hello\n");
}

TEST(ServerTest, AnswerOfSeveralPiecesArrivesWhole) {
  // The middle piece is larger than one write takes at a time.
  const auto middle = std::make_shared<const std::string>(std::string(100000, 'm'));
  Harness harness([&middle](Request&) -> asio::awaitable<Response> {
    Response response;
    // The total length is 5 + 100000 + 5 = 100010 bytes, announced as one Content-Length. The
    // middle piece is shared by both answers, so the second round also shows that sending it does
    // not use it up.
    response.body =
        httpcore::Body({httpcore::Body::own("head-"), middle, httpcore::Body::own("-tail")});
    co_return response;
  });
  LoopbackClient client(harness.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.send(get()));
    auto reply = client.readAnswer();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->header("Content-Length"), "100010") << i;
    EXPECT_EQ(reply->body, "head-" + *middle + "-tail") << i;
  }
}

TEST(ServerTest, OptionsStarIsAnsweredWithoutTheHandler) {
  std::atomic<int> calls{0};
  // The counter tells who answered: it stays at 0 after the server's own reply to OPTIONS * and
  // becomes 1 once GET * reaches the handler. Both go over one connection, so the built-in reply
  // also leaves it usable.
  Harness harness(textHandler("body", &calls));
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto reply = client.readAnswer();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(reply->header("Content-Length"), "0");
  EXPECT_TRUE(reply->header("Date").has_value());
  EXPECT_FALSE(reply->header("Content-Type").has_value());
  EXPECT_EQ(calls.load(), 0);
  // Another method with "*" goes to the handler.
  ASSERT_TRUE(client.send("GET * HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(client.readAnswer());
  EXPECT_EQ(calls.load(), 1);
}

// One malformed request with the exact status and text it must be refused with. The texts are
// compared whole, so a changed wording in the parser's errors shows up here.
struct RefusalCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
};

TEST(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  // Each request breaks a single rule, so the expected text names the check that caught it. The
  // unsupported transfer coding is the one case answered with 501 instead of 400.
  const std::vector<RefusalCase> cases = {
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "400 Bad Request: invalid URL escape \"%zz\""},
      {"bad request line", "HELLO\r\n\r\n", 400, "400 Bad Request: malformed HTTP method"},
      {"bad version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400,
       "400 Bad Request: malformed HTTP version"},
      {"relative target", "GET abc HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "400 Bad Request: invalid request target"},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400,
       "400 Bad Request: conflicting Content-Length headers"},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400,
       "400 Bad Request: bad Content-Length"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\n\r\n", 400,
       "400 Bad Request: malformed header line"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "501 Not Implemented: unsupported transfer encoding"},
  };
  std::atomic<int> calls{0};
  Harness harness(textHandler("ok", &calls));
  for (const auto& c : cases) {
    LoopbackClient client(harness.port());
    ASSERT_TRUE(client.send(c.request)) << c.name;
    auto reply = client.readAnswer();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
    EXPECT_TRUE(reply->header("Date").has_value()) << c.name;
    // After a malformed request the server cannot tell where the next one would start, so each
    // refusal must end the connection.
    EXPECT_TRUE(client.waitClosed(2s)) << c.name;
  }
  // One count over all the cases: none of the malformed requests may have got as far as the
  // handler.
  EXPECT_EQ(calls.load(), 0);
}

struct HeaderSizeCase {
  const char* name;
  // Zero selects the server's default of 1 MiB; ServerState adds 4096 bytes of slack in either
  // case.
  std::size_t maxHeaderBytes;
  std::size_t fieldBytes;
  int status;
};

TEST(ServerTest, HeaderSizeLimitAllowsSlackThenAnswers431) {
  // The rest of the request takes 36 bytes around the field. With a limit of 1000 the server takes
  // 1000 + 4096 = 5096 bytes, so 4036 passes and 6036 does not. By default it takes 1048576 + 4096
  // = 1052672, which the last request, at 1053612, exceeds.
  const std::vector<HeaderSizeCase> cases = {
      {"within the limit", 1000, 900, 200},
      {"within the slack", 1000, 4000, 200},
      {"past the slack", 1000, 6000, 431},
      {"default limit, past it", 0, (1 << 20) + 5000, 431},
  };
  for (const auto& c : cases) {
    Options options = roomyOptions();
    options.maxHeaderBytes = c.maxHeaderBytes;
    Harness harness(textHandler("ok"), options);
    LoopbackClient client(harness.port());
    const std::string request =
        "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(c.fieldBytes, 'b') + "\r\n\r\n";
    // The result is left unchecked because the server may answer 431 and close while part of a
    // large header is still on its way, which can make the send fail.
    client.send(request);
    auto reply = client.readAnswer();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status == 431) {
      EXPECT_EQ(reply->body, "431 Request Header Fields Too Large") << c.name;
      EXPECT_EQ(reply->header("Connection"), "close") << c.name;
      EXPECT_TRUE(client.waitClosed(3s)) << c.name;
    }
  }
}

// An answer far larger than the socket buffers, to a client that starts reading only once the
// server can write no more, arrives whole: each write the socket took only in part goes on from
// the first byte it did not take.
TEST(ServerTest, LargeAnswerToALateReaderArrivesWhole) {
  std::string text(16 << 20, '\0');
  // No period that a skipped slice could hide in.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i * 7 alone would repeat every 26 bytes; the quotient shifts the pattern by one letter every
    // 4093 bytes. At i = 4092 the sum is 28644, remainder 18, an 's'; at 4093 it is 28652,
    // remainder 0, an 'a' where the plain pattern would give a 'z'.
    text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  }
  // The handler hands out this shared string, so the 16 MiB are not copied per answer and the test
  // can compare against the same bytes later.
  const auto body = std::make_shared<const std::string>(std::move(text));
  Harness harness([body](Request&) -> asio::awaitable<Response> {
    Response response;
    response.body = httpcore::Body({body});
    co_return response;
  });
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.send(get()));
  // The server can write no more once its send queue holds bytes that the client's full receive
  // queue leaves no window for: neither moves between looks at the table.
  std::optional<std::pair<std::size_t, std::size_t>> last;
  int still = 0;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        // The same connection seen from its two ends: swapping the ports selects the client's own
        // socket.
        const auto server = testsupport::serverEnd(harness.port(), client.localPort());
        const auto own = testsupport::serverEnd(client.localPort(), harness.port());
        // Both queues must hold something. An empty one means that the answer has not started, or
        // that the connection is not yet in the table, and equal zeros would pass for a
        // standstill.
        if (!server || !own || server->unacked == 0 || own->unread == 0) return false;
        const std::pair now{server->unacked, own->unread};
        // Counts how often the pair of queue sizes was found unchanged, and starts again at any
        // change. A pair must therefore be seen once and then three more times before the server
        // counts as stuck.
        still = last == now ? still + 1 : 0;
        last = now;
        return still >= 3;
      },
      10s));
  const auto answer = client.readAnswer(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("Content-Length"), std::to_string(body->size()));
  ASSERT_EQ(answer->body.size(), body->size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 16 MiB.
  EXPECT_TRUE(answer->body == *body) << "the body arrived with bytes out of place";
}

// Builds a body in chunked coding: pieces of at most 1000 bytes, each after its size in
// hexadecimal, then the closing chunk of size 0. For 1001 bytes that is a chunk "3e8", a chunk "1"
// and the end; for 0 bytes only the end remains.
std::string chunked(std::size_t total) {
  std::string out;
  const std::string piece(1000, 'c');
  // Room enough because a chunk is never larger than 1000 bytes: "3e8" with its line end and the
  // terminating NUL takes six characters.
  char size[16];
  while (total > 0) {
    const std::size_t n = std::min<std::size_t>(total, piece.size());
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out.append(size).append(piece, 0, n).append("\r\n");
    total -= n;
  }
  return out + "0\r\n\r\n";
}

struct DrainCase {
  const char* name;
  std::string request;
  bool keeps;
  bool announcesClose;  // the answer itself says "Connection: close"
};

TEST(ServerTest, UnreadBodyIsDrainedUpTo256KiB) {
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
  // 256 KiB is 262144 bytes, so a body of 262143 is still dropped and the connection kept. A
  // declared length of 307200 is known to be too much before the answer is written, and the answer
  // can say so; for the chunked body of that size the close comes unannounced.
  const std::vector<DrainCase> cases = {
      {"100 KiB declared", post + "Content-Length: 102400\r\n\r\n" + std::string(102400, 'x'), true,
       false},
      {"256 KiB less one", post + "Content-Length: 262143\r\n\r\n" + std::string(262143, 'x'), true,
       false},
      {"300 KiB declared", post + "Content-Length: 307200\r\n\r\n" + std::string(307200, 'x'),
       false, true},
      {"small chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(5000), true, false},
      // The size of a chunked body shows only while it is drained, after the answer.
      {"300 KiB chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(307200), false,
       false},
  };
  Harness harness(textHandler("ok"));
  for (const auto& c : cases) {
    LoopbackClient client(harness.port());
    ASSERT_TRUE(client.send(c.request)) << c.name;
    auto reply = client.readAnswer();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_EQ(reply->header("Connection"),
              c.announcesClose ? std::optional<std::string>("close") : std::nullopt)
        << c.name;
    // A kept connection must also answer a further request correctly, which shows that the drain
    // stopped exactly at the end of the body: a byte too few or too many would spoil the next
    // request line.
    expectKeptOrClosed(client, c.keeps, c.name);
  }
}

TEST(ServerTest, AnswerComesBeforeAnUnreadBodyArrives) {
  struct Case {
    const char* name;
    bool restComes;
  };
  Options options = roomyOptions();
  // Short enough to make the second case quick, yet longer than the 500 ms the answer is given. An
  // answer held back until the read timeout would therefore miss its limit.
  options.readTimeout = 800ms;
  Harness harness(textHandler("ok"), options);
  for (const Case c : {Case{"rest comes later", true}, Case{"rest never comes", false}}) {
    LoopbackClient client(harness.port());
    const auto start = Clock::now();
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc"))
        << c.name;
    // Well within the read timeout: the answer does not wait for the body.
    auto reply = client.readAnswer(500ms);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_FALSE(reply->header("Connection").has_value()) << c.name;
    if (c.restComes) {
      // Three bytes of the declared 100 went out with the header, so 97 complete the body. The
      // next request follows in the same send and must be found right behind them.
      ASSERT_TRUE(client.send(std::string(97, 'x') + get())) << c.name;
      auto next = client.readAnswer();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->body, "ok") << c.name;
    } else {
      ASSERT_TRUE(client.waitClosed(3s)) << c.name;
      // Without the rest of the body the read timeout of 800 ms ends the drain; the other second
      // is room for a slow machine.
      EXPECT_LT(Clock::now() - start, 2s) << c.name;
    }
  }
}

// Dropping the unread rest of a body after the answer is part of reading the request: it ends by
// the request's own read deadline, however long the handler took, never a read limit later.
TEST(ServerTest, DrainEndsByTheRequestsReadDeadline) {
  struct Case {
    const char* name;
    Clock::duration readTimeout;
    Clock::duration handling;
    // When the connection closes, counted from the answer.
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds atMost;
  };
  // The first deadline falls 3 - 2 = 1 s after the answer. In the second case it passed while the
  // handler ran, so the close follows the answer at once. A read limit restarted at the answer
  // would close after 3 s and 2 s instead, beyond atMost in both cases.
  const Case cases[] = {
      {"deadline during the drain", 3s, 2s, 500ms, 2000ms},
      {"deadline during the handler", 2s, 3s, 0ms, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = roomyOptions();
    options.readTimeout = c.readTimeout;
    const Clock::duration handling = c.handling;
    Harness harness(
        [handling](Request&) -> asio::awaitable<Response> {
          co_await sleepFor(handling);
          co_return Response{};
        },
        options);
    LoopbackClient client(harness.port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc"));
    const auto answer = client.readAnswer(5s);
    ASSERT_TRUE(answer);
    // An answer announcing a close would mean that the server had given up on the body beforehand,
    // and the timing below would then measure something else.
    EXPECT_FALSE(answer->header("Connection").has_value()) << "the body was not to be drained";
    const auto closed = client.waitClosed(5s);
    ASSERT_TRUE(closed);
    EXPECT_GE(*closed, c.atLeast);
    EXPECT_LE(*closed, c.atMost);
  }
}

TEST(ServerTest, BodyDeclaredOverTheLimitClosesTheConnectionAfterTheAnswer) {
  Options options = roomyOptions();
  // The body of 20 bytes is over this limit but far below the 256 KiB the server is willing to
  // drop, so only the limit can explain the close.
  options.maxBodyBytes = 10;
  Harness harness(textHandler("refused", nullptr, 413), options);
  LoopbackClient client(harness.port());
  // The whole body is sent: only its declared size, not what arrived, closes the connection.
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n" +
                          std::string(20, 'x')));
  auto reply = client.readAnswer();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "refused");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(client.waitClosed(2s));
}

TEST(ServerTest, UndeclaredBodyIsReadNoFurtherThanTheLimit) {
  struct Case {
    const char* name;
    std::size_t bodyBytes;
    bool keeps;
  };
  Options options = roomyOptions();
  options.maxBodyBytes = 1000;
  Harness harness(textHandler("ok"), options);
  // The limit is inclusive: 1000 bytes are dropped and the connection goes on, while one byte more
  // closes it.
  for (const Case c : {Case{"within the limit", 1000, true}, Case{"past it", 1001, false}}) {
    LoopbackClient client(harness.port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            chunked(c.bodyBytes)))
        << c.name;
    auto reply = client.readAnswer();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    // The size shows only while the body is dropped, after the answer.
    EXPECT_FALSE(reply->header("Connection").has_value()) << c.name;
    expectKeptOrClosed(client, c.keeps, c.name);
  }
}

TEST(ServerTest, LargeDeclaredBodyIsNeverReadWhenTheHandlerIgnoresIt) {
  std::atomic<int> calls{0};
  Harness harness(textHandler("refused", &calls));
  LoopbackClient client(harness.port());
  // Only the header goes out: the answer must come without waiting for the 2 MiB body.
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152\r\n\r\n"));
  auto reply = client.readAnswer(1s);
  ASSERT_TRUE(reply);
  // 2 MiB is more than the server drops after an answer, so it announces the close instead of
  // waiting for a body it would not read through.
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(client.waitClosed(2s));
}

TEST(ServerTest, LastChunkArrivingByteByByteIsDropped) {
  Harness harness(textHandler("ok"));
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
  auto reply = client.readAnswer();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->header("Connection").has_value());
  // Each byte is read on its own: the next one goes out once the server has read the last.
  for (char c : std::string_view("0\r\n\r\n")) {
    // Both halves are needed. A byte still on its way leaves the server's receive queue empty too,
    // so the client must have nothing unacknowledged, and only then does an empty queue mean that
    // the server has read the byte.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          const auto end = testsupport::serverEnd(harness.port(), client.localPort());
          return client.unacknowledged() == std::size_t{0} && end && end->unread == 0;
        },
        5s));
    ASSERT_TRUE(client.send(std::string_view(&c, 1)));
  }
  // The body has ended in order: the connection serves the next request.
  ASSERT_TRUE(client.send(get()));
  auto next = client.readAnswer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST(ServerTest, ExpectContinueUnansweredWhenTheHandlerIgnoresTheBody) {
  Harness harness(textHandler("ignored"));
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.send(
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto reply = client.readAnswer();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The client holds its four bytes back until it is told to continue, which never happens here.
  // Whatever came next could be the body or a new request, so the connection cannot be used again.
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(client.waitClosed(2s));
}

// Bounds for when the server closes a connection that stops sending. An empty firstRequest makes
// it a new connection, and an empty partial leaves it silent.
struct TimeoutCase {
  const char* name;
  Options options;
  std::string firstRequest;  // answered before the wait starts
  std::string partial;       // sent, then nothing more
  std::chrono::milliseconds atLeast;
  std::chrono::milliseconds atMost;
};

TEST(ServerTest, SlowOrSilentClientsAreClosedOnTime) {
  Options headerLimited = roomyOptions();
  headerLimited.readHeaderTimeout = 200ms;
  Options idleLimited = roomyOptions();
  // This case sets no idleTimeout; when that is zero or less, ServerState falls back to the read
  // timeout, here 300 ms. The header limit of 5 s lies beyond atMost, so it cannot be what closes
  // the idle connection.
  idleLimited.readTimeout = 300ms;
  idleLimited.readHeaderTimeout = 5s;
  const std::vector<TimeoutCase> cases = {
      {"silent new connection", headerLimited, "", "", 150ms, 1500ms},
      {"half a header", headerLimited, "", "GET / HTTP/1.1\r\nHo", 150ms, 1500ms},
      {"half a header after a request", headerLimited, get(), "GET / HTTP/1.1\r\nHo", 150ms,
       1500ms},
      {"idle kept-alive connection", idleLimited, get(), "", 250ms, 1500ms},
  };
  for (const auto& c : cases) {
    Harness harness(textHandler("ok"), c.options);
    // The server starts its timer (at the accept, after an answer, or at the partial's first byte)
    // between these two instants, however late the client gets to run: the close comes at least
    // atLeast after the first and at most atMost after the second.
    const auto beforeConnect = Clock::now();
    LoopbackClient client(harness.port());
    if (!c.firstRequest.empty()) {
      ASSERT_TRUE(client.send(c.firstRequest)) << c.name;
      ASSERT_TRUE(client.readAnswer()) << c.name;
    }
    const auto start = Clock::now();
    // An empty partial sends nothing, and the client just stays silent.
    ASSERT_TRUE(client.send(c.partial)) << c.name;
    const auto closedAfter = client.waitClosed(3s);
    ASSERT_TRUE(closedAfter) << c.name;
    const auto closed = Clock::now();
    EXPECT_GE(closed - beforeConnect, c.atLeast) << c.name;
    EXPECT_LE(closed - start, c.atMost) << c.name;
  }
}

TEST(ServerTest, KeptAliveConnectionGetsAFreshHeaderTimeoutAfterItsFirstByte) {
  // The idle wait is long and the header limit short: a slow header after a long pause fails on
  // the header limit, counted from its first byte, not from the end of the previous answer.
  Options options = roomyOptions();
  options.readHeaderTimeout = 300ms;
  options.idleTimeout = 3s;
  Harness harness(textHandler("ok"), options);
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.send(get()));
  ASSERT_TRUE(client.readAnswer());
  // The silence outlasts the header limit of 300 ms, so the connection surviving it shows that
  // this limit does not run while the connection is idle.
  EXPECT_TRUE(client.silentFor(500ms));
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
  const auto closed = client.waitClosed(3s);
  ASSERT_TRUE(closed);
  // The count starts a little after the partial header went out, so a close at the 300 ms limit
  // may measure slightly less; 200 ms leaves room for that.
  EXPECT_GE(*closed, 200ms);
}

TEST(ServerTest, AnswerLaterThanTheWriteTimeoutIsNeverSent) {
  Options options = roomyOptions();
  options.writeTimeout = 200ms;
  std::promise<bool> cancelled;
  Harness harness(
      [&cancelled](Request& request) -> asio::awaitable<Response> {
        // The deadline merely keeps the handler from waiting forever. Its expiry alone leaves
        // cancelled() false, as the pipelining case of the next test expects, so a true result
        // shows that the server ended the context.
        request.ctx->setDeadline(Clock::now() + 2s);
        co_await request.ctx->asyncWait(asTuple);
        cancelled.set_value(request.ctx->cancelled());
        co_return Response{};
      },
      options);
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.send(get()));
  const auto closed = client.waitClosed(3s);
  ASSERT_TRUE(closed);
  // The handler would wait up to 2 s, so a close before 1.5 s comes from the write timeout of 200
  // ms and not from the handler finishing.
  EXPECT_LT(*closed, 1500ms);
  auto outcome = cancelled.get_future();
  ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

struct CancelCase {
  const char* name;
  bool closeClient;  // else pipeline the start of another request
  bool wantCancelled;
};

// While a handler runs, the server must notice that the client has left, yet not mistake early
// bytes of the next request for that. Both cases use the same handler and differ only in what the
// client does once it has started.
TEST(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  const std::vector<CancelCase> cases = {
      {"client closes", true, true},
      {"client pipelines another request", false, false},
  };
  for (const auto& c : cases) {
    std::promise<void> started;
    std::promise<bool> cancelled;
    // A promise may be set only once and throws the second time; these flags let the handler run
    // again without that.
    std::atomic<bool> begun{false};
    std::atomic<bool> once{false};
    Harness harness([&](Request& request) -> asio::awaitable<Response> {
      if (!begun.exchange(true)) started.set_value();
      // In the pipelining case nothing cancels the context, so this deadline ends the wait and
      // lets the answer go out.
      request.ctx->setDeadline(Clock::now() + 700ms);
      co_await request.ctx->asyncWait(asTuple);
      if (!once.exchange(true)) cancelled.set_value(request.ctx->cancelled());
      co_return Response{};
    });
    LoopbackClient client(harness.port());
    ASSERT_TRUE(client.send(get())) << c.name;
    ASSERT_EQ(started.get_future().wait_for(3s), std::future_status::ready) << c.name;
    if (c.closeClient) {
      client.close();
    } else {
      // Deliberately an unfinished header: the server has bytes to read during the first request
      // but no second request to serve.
      ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\n")) << c.name;
    }
    auto outcome = cancelled.get_future();
    ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready) << c.name;
    EXPECT_EQ(outcome.get(), c.wantCancelled) << c.name;
    if (!c.closeClient) {
      auto reply = client.readAnswer();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, 200) << c.name;
    }
  }
}

TEST(ServerTest, RequestContextEndsWhenTheRequestIsFinished) {
  // Each request reports whether the context of the one before it has ended.
  std::shared_ptr<cancel::Context> previous;
  Harness harness([&](Request& request) -> asio::awaitable<Response> {
    Response response;
    // Runs on the I/O thread and looks at the context kept from the request before. Holding that
    // shared pointer keeps the context alive after its request is done, so its state can still be
    // asked for.
    response.body = previous ? (previous->cancelled() ? "ended" : "running") : "first";
    previous = request.ctx;
    co_return response;
  });
  LoopbackClient client(harness.port());
  for (const char* expected : {"first", "ended", "ended"}) {
    ASSERT_TRUE(client.send(get()));
    auto reply = client.readAnswer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, expected);
  }
  // The context's timer belongs to the harness's I/O context, which must outlive it.
  harness.stop();
  previous.reset();
}

TEST(ServerTest, HandlerFailureClosesOnlyItsConnection) {
  Harness harness([](Request& request) -> asio::awaitable<Response> {
    // Two ways for a handler to fail: an exception, and a response that cannot be sent because its
    // status is out of range. Neither yields an answer; the connection is closed and one
    // diagnostic line written.
    if (request.path == "/throw") throw std::runtime_error("boom");
    Response response;
    if (request.path == "/badstatus") response.status = 42;
    co_return response;
  });
  for (const char* path : {"/throw", "/badstatus"}) {
    LoopbackClient client(harness.port());
    ASSERT_TRUE(client.send(get(path))) << path;
    EXPECT_FALSE(client.readAnswer()) << path;
    EXPECT_TRUE(client.waitClosed(1s)) << path;
  }
  // A new connection served after both failures shows that they did not reach the rest of the
  // server.
  LoopbackClient other(harness.port());
  ASSERT_TRUE(other.send(get()));
  auto reply = other.readAnswer();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The lines come in the order of the loop, since each failed connection was seen closed before
  // the next was opened.
  const auto lines = harness.diagnostics();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("http: handler failed serving 127.0.0.1:"), std::string::npos);
  EXPECT_NE(lines[0].find(": boom"), std::string::npos);
  EXPECT_NE(lines[1].find("invalid response status 42"), std::string::npos);
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAtOnceAndAnswersStartedOnes) {
  // Three connections in different states when the shutdown starts: fresh has sent nothing, kept
  // is between two requests, and halfHeader has sent part of one. Only kept may be closed without
  // a further answer.
  Harness harness(textHandler("ok"));
  LoopbackClient fresh(harness.port());
  LoopbackClient kept(harness.port());
  LoopbackClient halfHeader(harness.port());
  ASSERT_TRUE(kept.send(get()));
  ASSERT_TRUE(kept.readAnswer());
  ASSERT_TRUE(halfHeader.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        // A connection still waiting to be accepted shows inode 0 in the kernel's table. A nonzero
        // one with an empty receive queue means that the server has taken the connection and the
        // partial header.
        const auto end = testsupport::serverEnd(harness.port(), halfHeader.localPort());
        return end && end->inode != 0 && end->unread == 0;
      },
      3s))
      << "the server has not read the start of the header";

  const auto start = Clock::now();
  auto done = harness.startShutdown(3s);
  // Between two requests a kept-alive connection is idle and goes at once.
  EXPECT_TRUE(kept.waitClosed(1s));
  // The idle connection has just been closed, so the shutdown is under way and the listener must
  // already be gone.
  LoopbackClient late(harness.port());
  EXPECT_FALSE(late.connected());

  // A connection that had not sent its first request, or was in the middle of one, still gets
  // its answer, and is closed after it.
  ASSERT_TRUE(halfHeader.send("Host: test\r\n\r\n"));
  ASSERT_TRUE(fresh.send(get()));
  for (LoopbackClient* client : {&fresh, &halfHeader}) {
    auto reply = client->readAnswer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_TRUE(client->waitClosed(1s));
  }
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(done.get().has_value());
  // Well under the 3 s allowed: the shutdown returns when the last connection ends and does not
  // sit out its deadline.
  EXPECT_LT(Clock::now() - start, 1s);
  auto served = harness.served();
  ASSERT_TRUE(served);
  ASSERT_TRUE(served->has_value());
  // shutdown() reports success by an empty error, whereas serve() always has an error to return
  // here; ServerClosed is the one that marks an orderly end.
  EXPECT_TRUE((*served)->is(ServerClosed()));
  EXPECT_EQ((*served)->text(), "http server closed");
}

TEST(ServerTest, ShutdownEndsIdleConnectionsInOrderEvenWithTheNextRequestUnread) {
  // Declared first: the I/O thread may still use them while the server is taken down.
  std::promise<void> held;
  std::promise<void> release;
  std::future<void> released = release.get_future();
  // A future inside a promise: startShutdown() is called on the I/O thread, and the future it
  // returns has to travel back to the test thread.
  std::promise<std::future<errors::MaybeError>> started;
  Harness harness(textHandler("0:"));
  ASSERT_TRUE(harness.bound());
  std::vector<LoopbackClient> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back(harness.port());
    ASSERT_TRUE(clients.back().send(get())) << "client " << i;
    auto reply = clients.back().readAnswer();
    ASSERT_TRUE(reply) << "client " << i;
    EXPECT_EQ(reply->body, "0:");
  }

  // The I/O thread is held while the clients send their next request, so that none of it is
  // read before the shutdown starts; shutdown() started on that thread closes the idle
  // connections before anything else runs there.
  // The hold is bounded so that a failed check cannot leave the I/O thread stuck.
  harness.post([&] {
    held.set_value();
    released.wait_for(30s);
    started.set_value(harness.startShutdown(3s));
  });
  // Only once the I/O thread is known to be blocked may the clients send; otherwise the server
  // could read and answer a request before the shutdown.
  ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);
  std::set<std::uint16_t> ports;
  for (LoopbackClient& client : clients) {
    ASSERT_TRUE(client.send(get()));
    ports.insert(client.localPort());
  }
  // One look at the kernel's table for all the clients: under emulation a look is slow.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        std::size_t waiting = 0;
        // Counts the server's sockets whose receive queue holds exactly one whole request.
        // Matching the remote port against ports leaves out connections of other tests or
        // programs.
        for (const testsupport::TcpSocket& s : testsupport::tcpSockets()) {
          if (s.localPort == harness.port() && ports.contains(s.remotePort) &&
              s.unread == get().size()) {
            ++waiting;
          }
        }
        return waiting == ports.size();
      },
      20s));
  release.set_value();

  // Every client sees an end of stream, not a reset, and nothing before it.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // Closing a socket with unread bytes normally makes TCP send a reset, which the client would
    // see as an error. This checks that the server ends the stream properly even so, and without
    // answering the waiting request.
    EXPECT_EQ(clients[i].discard(3s), 0u) << "client " << i;
    EXPECT_TRUE(clients[i].endedInOrder()) << "client " << i;
  }
  auto shutdown = started.get_future().get();
  ASSERT_EQ(shutdown.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get().has_value());
}

TEST(ServerTest, ShutdownLetsABusyRequestFinishThenCloses) {
  // The handler is busy until the test releases it, once the shutdown has closed the listener.
  std::promise<asio::steady_timer*> started;
  Harness harness([&](Request&) -> asio::awaitable<Response> {
    asio::steady_timer busy(co_await asio::this_coro::executor, 10s);
    started.set_value(&busy);
    co_await busy.async_wait(asTuple);
    Response response;
    response.body = "late";
    co_return response;
  });
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.send(get()));
  auto handler = started.get_future();
  ASSERT_EQ(handler.wait_for(3s), std::future_status::ready);
  asio::steady_timer* busy = handler.get();
  auto done = harness.startShutdown(3s);
  // The handler is released only after the listener has gone, so its answer is certain to be
  // written during the shutdown and must announce the close.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !testsupport::listening(harness.port()); }, 3s));
  // A timer may not be used from two threads at once, so the cancel is posted to its own executor.
  // The wait then completes with an error that asTuple returns as a value, and the handler goes on
  // to answer.
  asio::post(busy->get_executor(), [busy] { busy->cancel(); });
  auto reply = client.readAnswer();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "late");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(client.waitClosed(1s));
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(done.get().has_value());
}

TEST(ServerTest, ShutdownReportsTheDeadline) {
  std::promise<void> started;
  Harness harness([&](Request&) -> asio::awaitable<Response> {
    started.set_value();
    co_await sleepFor(1500ms);
    co_return Response{};
  });
  LoopbackClient client(harness.port());
  ASSERT_TRUE(client.send(get()));
  ASSERT_EQ(started.get_future().wait_for(3s), std::future_status::ready);
  const auto start = Clock::now();
  // The handler needs 1500 ms and the shutdown gets 150 ms, so it must return the deadline error
  // while the request is still running. The upper bound of 1000 ms shows that it did not wait for
  // the handler.
  auto done = harness.startShutdown(150ms);
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  const auto result = done.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text(), "context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_LT(Clock::now() - start, 1000ms);
}

// Uses a bare Server and runs the io_context on the test thread, since a Harness would start
// serve() first. The two coroutines start in the order they were spawned, so the shutdown is
// already under way when serve() looks.
TEST(ServerTest, ServeAfterShutdownReturnsClosedWithoutBinding) {
  asio::io_context io;
  Options options = roomyOptions();
  Server server(io.get_executor(), options, textHandler("ok"));
  auto shut = asio::co_spawn(io, server.shutdown(Clock::now() + 1s), asio::use_future);
  auto served = asio::co_spawn(io, server.serve(), asio::use_future);
  // Returns early once both coroutines are done and no work is left, so the 2 s are only a
  // ceiling.
  io.run_for(2s);
  ASSERT_EQ(shut.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(shut.get().has_value());
  ASSERT_EQ(served.wait_for(0s), std::future_status::ready);
  const auto result = served.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->is(ServerClosed()));
  EXPECT_FALSE(server.localEndpoint().has_value());
}

// Tries to bind ::1 with port 0, which fails on a machine or container without IPv6. The IPv6
// address case is skipped there instead of failing.
bool ipv6LoopbackAvailable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct AddressCase {
  std::string address;
  bool binds;
  bool ipv6Client;
  // Text that serve()'s error must contain; unused for addresses that bind.
  std::string errorPart;
};

TEST(ServerTest, ListenAddressForms) {
  ASSERT_TRUE(testsupport::localhostResolves());
  const bool haveIpv6 = ipv6LoopbackAvailable();
  const std::vector<AddressCase> cases = {
      {"127.0.0.1:0", true, false, ""},
      {"localhost:0", true, false, ""},
      {":0", true, false, ""},
      {"[::1]:0", true, true, ""},
      {"::1:0", false, false, "listen tcp ::1:0: too many colons in address"},
      {"127.0.0.1:99999", false, false, "invalid port"},
      {"127.0.0.1", false, false, "missing port in address"},
      {std::string("127.0.0.1\0x:0", 13), false, false, "NUL byte in host"},
  };
  for (const auto& c : cases) {
    if (c.ipv6Client && !haveIpv6) continue;
    Options options = roomyOptions();
    options.address = c.address;
    Harness harness(textHandler("ok"), options);
    EXPECT_EQ(harness.bound(), c.binds) << c.address;
    if (c.binds) {
      LoopbackClient client(harness.port(), {.ipv6 = c.ipv6Client});
      ASSERT_TRUE(client.send(get())) << c.address;
      auto reply = client.readAnswer();
      ASSERT_TRUE(reply) << c.address;
      EXPECT_EQ(reply->status, 200) << c.address;
    } else {
      auto served = harness.served();
      ASSERT_TRUE(served) << c.address;
      ASSERT_TRUE(served->has_value()) << c.address;
      EXPECT_NE((*served)->text().find(c.errorPart), std::string::npos) << (*served)->text();
      // A server that could not listen must not look like one that was shut down in order.
      EXPECT_FALSE((*served)->is(ServerClosed())) << c.address;
    }
  }
}

TEST(ServerTest, PortInUseFailsToBind) {
  Harness first(textHandler("ok"));
  ASSERT_TRUE(first.bound());
  Options options = roomyOptions();
  // The first harness still listens on this port, so the second cannot take it.
  options.address = "127.0.0.1:" + std::to_string(first.port());
  Harness second(textHandler("ok"), options);
  EXPECT_FALSE(second.bound());
  auto served = second.served();
  ASSERT_TRUE(served && served->has_value());
  EXPECT_NE((*served)->text().find("bind: Address already in use"), std::string::npos)
      << (*served)->text();
}

TEST(ServerTest, ListeningIsCalledOnceTheListenerTakesConnections) {
  Harness holder(textHandler("ok"));
  ASSERT_TRUE(holder.bound());
  struct Case {
    std::string name;
    std::string address;
    bool binds;
  };
  const std::vector<Case> cases = {
      {"free port", "127.0.0.1:0", true},
      {"port in use", "127.0.0.1:" + std::to_string(holder.port()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Options options = roomyOptions();
    options.address = c.address;
    int calls = 0;
    bool connected = false;
    // The callback below refers to this pointer while it is still null. It is filled in before io
    // runs, and the callback is called only from serve(), which runs on io.
    std::unique_ptr<Server> server;
    options.listening = [&] {
      ++calls;
      // Nothing accepts yet: the connection must succeed on the listener's backlog alone.
      const auto endpoint = server->localEndpoint();
      connected = endpoint && LoopbackClient(endpoint->port()).connected();
      // Ends serve() again so that run_for() can return; without it the successful case would keep
      // listening until the 5 s were over.
      asio::co_spawn(io, server->shutdown(Clock::now() + 1s), asio::detached);
    };
    server = std::make_unique<Server>(io.get_executor(), options, textHandler("ok"));
    auto served = asio::co_spawn(io, server->serve(), asio::use_future);
    io.run_for(5s);
    ASSERT_EQ(served.wait_for(0s), std::future_status::ready);
    const errors::MaybeError result = served.get();
    EXPECT_EQ(calls, c.binds ? 1 : 0);
    EXPECT_EQ(connected, c.binds);
    ASSERT_TRUE(result.has_value());
    // With a free port the shutdown from the callback ends serve() as closed; with a taken port
    // serve() returns the bind error and never makes the call.
    EXPECT_EQ(result->is(ServerClosed()), c.binds) << result->text();
  }
}

// FileLimit lowers the open-file limit so that no new descriptor can be made, until destroyed.
class FileLimit {
 public:
  FileLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // open() returns the lowest unused number, so every number below it is taken. If 0 to 9 are in
    // use it returns 10, and with the limit lowered to 10 the next descriptor would need a number
    // that is no longer allowed. The probe is closed again because only its number matters.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree >= 0) ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    // False if the probe or the new limit failed, in which case there is nothing to restore. Tests
    // check it through active() before relying on the shortage.
    active_ = lowestFree >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FileLimit() { restore(); }
  bool active() const { return active_; }
  // Puts the saved limit back once; further calls, the destructor's included, do nothing.
  void restore() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    active_ = false;
  }

 private:
  rlimit saved_{};
  bool active_ = false;
};

TEST(ServerTest, AcceptRetriesWhenOutOfFileDescriptors) {
  Options options = roomyOptions();
  options.keepDescriptorReserve = false;  // so that the accept itself runs out
  Harness harness(textHandler("ok"), options);
  // The client's own descriptor must exist before the limit drops. No other connection may end
  // meanwhile: a descriptor freed under the limit would let one accept through.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  {
    // The limit applies only within this block. When it ends, the server's next retry can accept
    // the connection that has been waiting in the backlog.
    FileLimit limit;
    ASSERT_TRUE(limit.active());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(harness.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect succeeds although the server cannot accept, because the kernel completes the
    // handshake for a listening socket by itself.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return harness.diagnostics().size() >= 2; }, 3s));
  }
  const std::string request = get();
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Polling first bounds the wait for an answer to 3 s, so a server that never recovered would
  // fail the test here. At most 15 bytes are read below, enough for the 12 of "HTTP/1.1 200".
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 3000), 1);
  char reply[16] = {};
  EXPECT_GT(::recv(fd, reply, sizeof reply - 1, 0), 0);
  EXPECT_EQ(std::string(reply).substr(0, 12), "HTTP/1.1 200");
  ::close(fd);

  const auto lines = harness.diagnostics();
  ASSERT_GE(lines.size(), 2u);
  // The pause doubles from one failed attempt to the next. Later lines may exist, since the server
  // goes on retrying until the limit is restored, so only the first two are compared.
  EXPECT_EQ(lines[0], "http: Accept error: Too many open files; retrying in 5ms");
  EXPECT_EQ(lines[1], "http: Accept error: Too many open files; retrying in 10ms");
}

TEST(DescriptorReserveTest, Table) {
  // Each row feeds two separate functions: near is decided from the limit and the highest
  // descriptor number, room from the limit and the count of open ones.
  struct Case {
    long limit, open;
    int highest;
    bool near, room;
  };
  // The rows sit on both sides of each edge. With a limit of 4096 the highest number 3966 is not
  // near but 3967 is, and room ends at 4032 open, 64 short of the limit. For limits of 64 and 16
  // room ends 4 short, at 60 and 12. A highest number of -1 is not near.
  const Case cases[] = {
      {4096, 100, 99, false, true},    {4096, 4031, 3966, false, true},
      {4096, 4032, 4031, true, false}, {4096, 4000, 3967, true, true},
      {1024, 959, 958, true, true},    {1024, 960, 959, true, false},
      {64, 59, 58, true, true},        {64, 60, 59, true, false},
      {16, 11, 10, true, true},        {16, 12, 11, true, false},
      {1 << 20, 100, -1, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearDescriptorLimit(c.limit, c.highest), c.near) << c.limit << " " << c.highest;
    EXPECT_EQ(roomToAccept(c.limit, c.open), c.room) << c.limit << " " << c.open;
  }
}

// The pauses while accepting is held or fails, one after the other, from the first.
TEST(AcceptPauseTest, Series) {
  using std::chrono::milliseconds;
  // Starting from zero the pause is 5 ms and doubles from there; after 640 ms it would be 1280 ms
  // and is held at one second from then on.
  const milliseconds want[] = {5ms,   10ms,  20ms,   40ms,   80ms,  160ms,
                               320ms, 640ms, 1000ms, 1000ms, 1000ms};
  milliseconds pause{0};
  for (const milliseconds w : want) {
    pause = acceptPause(pause);
    EXPECT_EQ(pause, w);
  }
  // Whatever came before, the next pause is 5 ms to 1 s.
  for (const milliseconds previous : {-1ms, 1ms, 499ms, 500ms, 501ms, milliseconds::max()}) {
    // The inputs probe the edges: a negative or tiny pause must be raised to 5 ms, 501 ms doubled
    // would pass the cap at 1002 ms, and the largest value cannot be doubled without overflow.
    const milliseconds next = acceptPause(previous);
    EXPECT_GE(next, 5ms) << previous.count();
    EXPECT_LE(next, 1000ms) << previous.count();
  }
}

TEST(ReserveHoldTextTest, SaysWhatHoldsAccepting) {
  // The reserve named in the text depends on the limit: 64 descriptors at 1024 but 4 at 20. Both
  // examples have fewer left than that, 11 and 2.
  EXPECT_EQ(reserveHoldText(1024, 1013),
            "Too many open files (1013 of 1024 open, 64 kept in reserve)");
  EXPECT_EQ(reserveHoldText(20, 18), "Too many open files (18 of 20 open, 4 kept in reserve)");
}

}  // namespace
}  // namespace httpserver
