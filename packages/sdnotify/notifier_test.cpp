#include "sdnotify/notifier.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "testsupport/temp_dir.hpp"

namespace sdnotify {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogPeriodTest, Table) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"1000000", nullptr, 1s},
      {"20000", "42", 20ms},
      {"20000", "43", std::nullopt},  // meant for another process
      {"20000", "x", std::nullopt},
      {"0", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"10s", nullptr, std::nullopt},
      {"99999999999999999999999", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watchdogPeriod(c.usec, c.pid, 42), c.want)
        << (c.usec ? c.usec : "(unset)") << " " << (c.pid ? c.pid : "(unset)");
  }
}

TEST(MessageTest, Table) {
  struct Case {
    Owed owed;
    std::string want;
  };
  const Case cases[] = {
      {{.ready = true, .status = "serving on 127.0.0.1:80"},
       "READY=1\nSTATUS=serving on 127.0.0.1:80"},
      {{.stopping = true, .status = "shutting down", .ping = false},
       "STOPPING=1\nSTATUS=shutting down"},
      {{.status = std::nullopt, .ping = true}, "WATCHDOG=1"},
      // What a dropped message said goes out with the next one.
      {{.ready = true, .stopping = true, .status = "shutting down", .ping = true},
       "READY=1\nSTOPPING=1\nSTATUS=shutting down\nWATCHDOG=1"},
      {{.ready = true, .status = "a\nb\nWATCHDOG=0", .ping = false},
       "READY=1\nSTATUS=a b WATCHDOG=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.owed), c.want);
}

// ManagerSocket stands in for a service manager that may stop reading its socket.
class ManagerSocket {
 public:
  ManagerSocket() : path_(dir_.path() + "/notify") {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~ManagerSocket() { ::close(fd_); }

  const std::string& path() const { return path_; }

  // fill queues datagrams of its own until the socket takes no more.
  int fill() {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    int queued = 0;
    while (queued < 100000 &&
           ::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1) {
      ++queued;
    }
    ::close(sender);
    return queued;
  }

  // next is the next datagram that is not one of fill's, if one is queued.
  std::optional<std::string> next() {
    for (;;) {
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return std::nullopt;
      std::string got(buf, static_cast<std::size_t>(n));
      if (got != "x") return got;
    }
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// With the manager's queue full, every call returns at once; what it had to say arrives once the
// manager reads again, readiness and stopping included.
TEST(NotifierTest, AFullQueueNeitherBlocksNorLosesReadinessOrStopping) {
  ManagerSocket manager;
  ASSERT_GT(manager.fill(), 0);
  boost::asio::io_context io;
  Notifier n(io.get_executor(), {manager.path(), 2ms});
  n.ready("serving");
  io.run_for(30ms);  // pings fall due and are dropped: nothing blocks this thread
  n.stopping("shutting down");
  io.run_for(30ms);
  EXPECT_EQ(manager.next(), std::nullopt);

  // The manager reads again: the next send says everything still owed.
  std::optional<std::string> got;
  for (int i = 0; i < 200 && !got; ++i) {
    io.run_one_for(50ms);
    got = manager.next();
  }
  ASSERT_TRUE(got) << "nothing arrived once the queue had room";
  EXPECT_EQ(*got, "READY=1\nSTOPPING=1\nSTATUS=shutting down\nWATCHDOG=1");
}

// Sent at once when the socket takes it, and nothing owed afterwards but pings.
TEST(NotifierTest, SendsAtOnceAndPings) {
  ManagerSocket manager;
  boost::asio::io_context io;
  Notifier n(io.get_executor(), {manager.path(), 40ms});
  n.ready("serving");
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving");
  std::optional<std::string> ping;
  for (int i = 0; i < 200 && !ping; ++i) {
    io.run_one_for(50ms);
    ping = manager.next();
  }
  EXPECT_EQ(ping, "WATCHDOG=1");
}

// No socket, no work: nothing is scheduled.
TEST(NotifierTest, WithoutSocketDoesNothing) {
  boost::asio::io_context io;
  Notifier n(io.get_executor(), {"", 1ms});
  n.ready("serving");
  EXPECT_EQ(io.run_for(10ms), 0u);
}

}  // namespace
}  // namespace sdnotify
