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
      // Infinity, and what lies beyond it, ask for no watchdog.
      {"18446744073709551615", nullptr, std::nullopt},
      {"99999999999999999999999", nullptr, std::nullopt},
      // A period beyond any clock is held at the longest one, never wrapped to a short one.
      {"18446744073709551614", nullptr, std::chrono::microseconds::max()},
      {"9223372036854775808", nullptr, std::chrono::microseconds::max()},
      {"9223372036854775807", nullptr, std::chrono::microseconds::max()},
      {"20500000000000000", nullptr, std::chrono::microseconds(20500000000000000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watchdogPeriod(c.usec, c.pid, 42), c.want)
        << (c.usec ? c.usec : "(unset)") << " " << (c.pid ? c.pid : "(unset)");
  }
}

// A ping comes strictly within half the period, so that one a turn of the loop late is still on
// time, yet never more often than the floor, and a period too long for the clock waits its
// longest instead of wrapping around.
TEST(PingIntervalTest, Table) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Case {
    microseconds period;
    nanoseconds want;
  };
  const Case cases[] = {
      {1s, 450ms},
      {40ms, 18ms},
      {3us, kShortestPing},
      {1ms, kShortestPing},
      {2ms, kShortestPing},
      {2222us, kShortestPing},
      {2223us, 1000350ns},
      {microseconds(20500000000000000), kLongestPing},
      {microseconds::max(), kLongestPing},
      {0us, kShortestPing},
      {microseconds::min(), kShortestPing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period.count());
    const nanoseconds got = pingInterval(c.period);
    EXPECT_EQ(got, c.want);
    EXPECT_GE(got, kShortestPing);
    EXPECT_LE(got, kLongestPing);
    // Only a period too short for the floor gets a ping at half of it or later. Compared in the
    // period's own unit: the longest periods do not fit in nanoseconds.
    if (got > kShortestPing) {
      EXPECT_LT(std::chrono::duration_cast<microseconds>(got * 2), c.period);
    }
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

// Readiness that the manager's full queue refused at first still arrives when no watchdog is
// asked, so that no ping would ever carry it.
TEST(NotifierTest, OwedReadinessArrivesWithoutAWatchdog) {
  ManagerSocket manager;
  ASSERT_GT(manager.fill(), 0);
  boost::asio::io_context io;
  Notifier n(io.get_executor(), {manager.path(), std::nullopt});
  n.ready("serving");
  EXPECT_EQ(manager.next(), std::nullopt);  // dropped, and the manager reads again
  std::optional<std::string> got;
  for (int i = 0; i < 200 && !got; ++i) {
    io.run_one_for(50ms);
    got = manager.next();
  }
  EXPECT_EQ(got, "READY=1\nSTATUS=serving");
}

// A period too long for the clock neither wraps into a short one nor lets the timer spin: nothing
// is due for years, so nothing is sent and the loop has nothing to run.
TEST(NotifierTest, LongestPeriodsSendNoPings) {
  for (const char* usec : {"9223372036854775807", "20500000000000000", "18446744073709551614"}) {
    SCOPED_TRACE(usec);
    ManagerSocket manager;
    boost::asio::io_context io;
    Notifier n(io.get_executor(), {manager.path(), watchdogPeriod(usec, nullptr, 1)});
    n.ready("serving");
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving");
    EXPECT_EQ(io.run_for(50ms), 0u);
    EXPECT_EQ(manager.next(), std::nullopt);
  }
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
