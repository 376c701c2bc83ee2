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
#include <utility>

namespace sdnotify {

namespace {

using namespace std::chrono_literals;

// A message that could not be sent is tried again this soon, or with the next ping if sooner.
constexpr std::chrono::milliseconds kRetry = 100ms;
// A period of a few microseconds would make the timer spin; one millisecond is the floor.
constexpr std::chrono::microseconds kShortestPing = 1ms;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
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
  const auto period = decimal(usec);
  if (!period || *period == 0) return std::nullopt;
  if (pid != nullptr) {
    const auto meant = decimal(pid);
    if (!meant || *meant != static_cast<std::uint64_t>(self)) return std::nullopt;
  }
  return std::chrono::microseconds(*period);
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
  if (env_.watchdog) {
    // A little under half the period, so that a ping a turn of the loop late still comes within
    // half of it, as the manager asks.
    env_.watchdog = std::max(*env_.watchdog * 9 / 20, kShortestPing);
    nextPing_ = std::chrono::steady_clock::now() + *env_.watchdog;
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
      nextPing_ = now + *env_.watchdog;
    }
    flush();
  });
}

}  // namespace sdnotify
