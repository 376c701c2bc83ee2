#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sdnotify {

// Environment is what the service manager tells the process it started: where to send its
// notifications (empty: nowhere) and, when it watches the process, the watchdog period.
struct Environment {
  std::string socket;
  std::optional<std::chrono::microseconds> watchdog;
};

// fromEnvironment reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
Environment fromEnvironment();

// watchdogPeriod is the period that WATCHDOG_USEC asks of the process self; none when it is
// missing, zero, infinity (the largest 64-bit value, or more) or not a decimal number, or when
// WATCHDOG_PID names another process. A period longer than the type holds is held at its largest.
std::optional<std::chrono::microseconds> watchdogPeriod(const char* usec, const char* pid,
                                                        pid_t self);

// Pings are never closer together than kShortestPing, and a period too long for the clock waits
// kLongestPing (about a century) between them.
inline constexpr std::chrono::nanoseconds kShortestPing = std::chrono::milliseconds(1);
inline constexpr std::chrono::nanoseconds kLongestPing =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::years(100));

// pingInterval is the time between pings for a watchdog period: strictly under half of it, so
// that a ping a turn of the loop late still comes within half, as the manager asks, but never
// under kShortestPing nor over kLongestPing.
std::chrono::nanoseconds pingInterval(std::chrono::microseconds period);

// Owed is what the service manager has still to hear; a later message says all of it at once.
struct Owed {
  bool ready = false;
  bool stopping = false;
  std::optional<std::string> status;
  bool ping = false;
};

// message is the datagram that tells owed, one assignment a line; a status is one line, so its
// own line breaks become blanks.
std::string message(const Owed& owed);

// Notifier sends readiness, stopping and watchdog pings to the service manager without ever
// blocking: the manager may stop reading, and the thread that sends is the one that serves. A
// message the socket does not take at once is dropped, and what it said is sent again with the
// next one, so readiness and stopping are never lost; only pings may be. Without a socket it does
// nothing at all: no timer, no system call. Pings go out at pingInterval of the watchdog period.
class Notifier {
 public:
  Notifier(boost::asio::any_io_executor executor, Environment environment);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void ready(std::string status);
  void stopping(std::string status);

 private:
  void flush();
  bool send(const std::string& datagram);
  void schedule();

  Environment env_;
  int fd_ = -1;
  Owed owed_;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::nanoseconds pingEvery_{};
  std::chrono::steady_clock::time_point nextPing_;
};

}  // namespace sdnotify
