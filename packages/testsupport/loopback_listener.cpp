/*
 * Provides TCP peers on the loopback interface that behave in fixed ways, and a way to pick an
 * unused port. The listeners bind to port 0 and publish the port the kernel chose only once setup
 * has succeeded, so a port of 0 means failure. FullBacklogListener builds on an IdleListener and
 * fills its queue with its own connections, while AcceptingListener runs a thread that is stopped
 * through a pipe.
 */
#include "testsupport/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

// bindLoopback binds fd to port 0 of the loopback address and returns the port the system chose,
// or 0.
std::uint16_t bindLoopback(int fd, bool ipv6) {
  sockaddr_storage address{};
  socklen_t length;
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  // A failed socket() may be passed in as fd. getsockname overwrites address, which until then
  // holds port 0, with the port assigned.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

IdleListener::IdleListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t port = bindLoopback(fd_, false);
  if (port != 0 && ::listen(fd_, backlog) == 0) port_ = port;
}

IdleListener::~IdleListener() {
  if (fd_ >= 0) ::close(fd_);
}

int IdleListener::acceptOne() const {
  pollfd p{fd_, POLLIN, 0};
  // The listening socket is blocking, so the zero-timeout poll keeps accept4 from waiting when the
  // queue is empty.
  if (port_ == 0 || ::poll(&p, 1, 0) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

FullBacklogListener::FullBacklogListener() : listener_(0) {
  if (listener_.port() == 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener_.port());
  // Connect until one attempt stays unanswered; bounded in count and time. The handshake is the
  // kernel's, so it is quick even when the test itself runs emulated.
  for (int i = 0; i < 64 && !full_; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Stored before connecting, so that the destructor closes it whichever way the attempt ends.
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
    if (errno != EINPROGRESS) return;
    pollfd p{fd, POLLOUT, 0};
    // No event within 300 ms means the handshake went unanswered, so the queue is full; an event
    // means this attempt was settled and the next one is tried.
    full_ = ::poll(&p, 1, 300) == 0;
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (const int fd : fillers_) ::close(fd);
}

std::string FullBacklogListener::address() const { return "127.0.0.1:" + std::to_string(port()); }

void FullBacklogListener::makeRoom() {
  for (int fd; (fd = listener_.acceptOne()) >= 0;) ::close(fd);
}

AcceptingListener::AcceptingListener(bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t port = bindLoopback(fd_, ipv6);
  if (port == 0 || ::listen(fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
  port_ = port;
  // Started last, because the thread uses fd_ and wake_ without a lock.
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // After EINTR both revents are still 0, so the loop just polls again.
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      ::close(accepted);
      ++accepted_;
    }
  });
}

AcceptingListener::~AcceptingListener() {
  // Closing the write end raises a hangup on wake_[0], which ends the poll. The join must come
  // before the other descriptors are closed, since the thread still polls them.
  if (wake_[1] >= 0) ::close(wake_[1]);
  if (thread_.joinable()) thread_.join();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t freeLoopbackPort(bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t port = bindLoopback(fd, ipv6);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace testsupport
