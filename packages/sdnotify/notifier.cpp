#include "sdnotify/notifier.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace sdnotify {

namespace {

using namespace std::chrono_literals;

// A message that could not be sent is tried again this soon, or with the next ping if sooner.
constexpr std::chrono::milliseconds kRetry = 100ms;

// decimal reads an unsigned decimal number; one too large for 64 bits is held at the largest.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// address is the socket address of a path, or of an abstract name written with a leading "@".
std::optional<std::pair<sockaddr_un, socklen_t>> address(const std::string& socket) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (socket.empty() || socket.size() >= sizeof a.sun_path) return std::nullopt;
  if (socket[0] != '/' && socket[0] != '@') return std::nullopt;
  std::memcpy(a.sun_path, socket.data(), socket.size());
  if (socket[0] == '@') a.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() +
                                             (socket[0] == '@' ? 0 : 1));
  return std::pair{a, length};
}

}  // namespace

std::optional<std::chrono::microseconds> watchdogPeriod(const char* usec, const char* pid,
                                                        pid_t self) {
  if (usec == nullptr) return std::nullopt;
  // Zero and the largest value, infinity, both mean that the manager does not watch.
  const auto period = decimal(usec);
  if (!period || *period == 0 || *period == std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  if (pid != nullptr) {
    const auto meant = decimal(pid);
    if (!meant || *meant != static_cast<std::uint64_t>(self)) return std::nullopt;
  }
  using std::chrono::microseconds;
  const auto longest = static_cast<std::uint64_t>(microseconds::max().count());
  return microseconds(static_cast<microseconds::rep>(std::min(*period, longest)));
}

std::chrono::nanoseconds pingInterval(std::chrono::microseconds period) {
  // 0.45 of the period: 450 ns for each of its microseconds, exact and well under half. Only a
  // period shorter than this bound can be multiplied without overflow or going past the longest.
  constexpr auto kNanosPerMicro = 450;
  if (period.count() <= 0) return kShortestPing;
  if (period.count() > kLongestPing.count() / kNanosPerMicro) return kLongestPing;
  return std::max(std::chrono::nanoseconds(period.count() * kNanosPerMicro), kShortestPing);
}

Environment fromEnvironment() {
  Environment env;
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) env.socket = socket;
  env.watchdog =
      watchdogPeriod(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  return env;
}

std::string message(const Owed& owed) {
  std::string out;
  auto line = [&out](std::string_view text) {
    if (!out.empty()) out.push_back('\n');
    out += text;
  };
  if (owed.ready) line("READY=1");
  if (owed.stopping) line("STOPPING=1");
  if (owed.status) {
    std::string status = "STATUS=" + *owed.status;
    std::replace(status.begin(), status.end(), '\n', ' ');
    line(status);
  }
  if (owed.ping) line("WATCHDOG=1");
  return out;
}

Notifier::Notifier(boost::asio::any_io_executor executor, Environment environment)
    : env_(std::move(environment)) {
  if (env_.socket.empty()) return;
  timer_.emplace(std::move(executor));
  if (env_.watchdog && env_.watchdog->count() <= 0) env_.watchdog.reset();  // as from the manager
  if (env_.watchdog) {
    pingEvery_ = pingInterval(*env_.watchdog);
    nextPing_ = std::chrono::steady_clock::now() + pingEvery_;
    schedule();
  }
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

void Notifier::ready(std::string status) {
  if (env_.socket.empty()) return;
  owed_.ready = true;
  owed_.status = std::move(status);
  flush();
}

void Notifier::stopping(std::string status) {
  if (env_.socket.empty()) return;
  owed_.stopping = true;
  owed_.status = std::move(status);
  flush();
}

void Notifier::flush() {
  if (send(message(owed_))) owed_ = {};
  schedule();
}

bool Notifier::send(const std::string& datagram) {
  const auto to = address(env_.socket);
  if (!to) return false;
  if (fd_ < 0) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
  }
  const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to->first), to->second);
  return n == static_cast<ssize_t>(datagram.size());
}

void Notifier::schedule() {
  const bool owes = owed_.ready || owed_.stopping || owed_.status;
  if (!owes && !env_.watchdog) return;
  auto at = env_.watchdog ? nextPing_ : std::chrono::steady_clock::time_point::max();
  if (owes) at = std::min(at, std::chrono::steady_clock::now() + kRetry);
  if (timer_->expiry() == at) return;
  timer_->expires_at(at);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    const auto now = std::chrono::steady_clock::now();
    if (env_.watchdog && now >= nextPing_) {
      owed_.ping = true;
      nextPing_ = now + pingEvery_;
    }
    flush();
  });
}

}  // namespace sdnotify
