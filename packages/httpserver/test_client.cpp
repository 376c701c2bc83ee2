/*
 * Drives one loopback TCP connection for tests and parses HTTP replies out of it. Received bytes
 * pass through fill() into buffer_, and read() cuts one reply off its front, so surplus bytes wait
 * there for the next call. Timed operations fix one deadline at the start and give each poll only
 * what is left of it. An fd_ of -1 means there is no connection, and the socket operations then do
 * nothing or report failure.
 */
#include "httpserver/test_client.hpp"

#include "httpcore/headers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace httpserver::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The floor at zero matters because poll takes a negative timeout as "wait forever".
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (httpcore::equalFold(key, name)) return value;
  }
  return std::nullopt;
}

TestClient::TestClient(std::uint16_t port, bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int rc;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // fd_ is set only after connect succeeds, so a refused connection leaves connected() false and
  // nothing for the destructor to close.
  if (rc != 0) {
    ::close(fd);
    return;
  }
  // Without TCP_NODELAY, a small second write could be held back until the first is acknowledged,
  // which would blur tests that time split requests.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

TestClient::~TestClient() { close(); }

// Resetting fd_ makes a second call harmless, as when the destructor runs after an explicit close.
// buffer_ is kept, so a complete reply that has already arrived can still be read.
void TestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends only the sending side: the server sees end of input while replies can still be read.
void TestClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool TestClient::send(std::string_view data, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // One send may take just part of data, so the loop drops what was taken and polls again. Empty
  // data skips the loop and succeeds if connected.
  while (fd_ >= 0 && !data.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process. MSG_DONTWAIT keeps a large write from blocking past the deadline.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

// Makes one poll and at most one recv. A result of more can come with no new bytes, after EAGAIN
// or EINTR, so callers must check buffer_ again rather than assume it grew.
TestClient::Fill TestClient::fill(Clock::time_point deadline) {
  if (fd_ < 0) return Fill::closed;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, remainingMs(deadline));
  if (ready <= 0) return Fill::timedOut;
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return Fill::more;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Fill::more;
  return Fill::closed;
}

std::optional<Reply> TestClient::read(bool headRequest, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) != Fill::more) return std::nullopt;
  }
  Reply reply;
  // head points into buffer_, so everything kept in reply must be copied before the erase below.
  std::string_view head(buffer_.data(), end);
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, with the status code at index 9.
  if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/") return std::nullopt;
  reply.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const std::size_t next = rest.find("\r\n");
    const std::string_view line = rest.substr(0, next);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 2);
  }
  buffer_.erase(0, end + 4);
  // These replies end at the blank line even when they carry a Content-Length; waiting for that
  // many bytes would run into the timeout.
  const bool noBody =
      headRequest || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  if (!noBody) {
    const auto length = reply.header("Content-Length");
    if (length) {
      const std::size_t want = std::strtoull(length->c_str(), nullptr, 10);
      while (buffer_.size() < want) {
        if (fill(deadline) != Fill::more) return std::nullopt;
      }
      // With a length of 5 and 12 bytes buffered, 7 stay behind as the start of the next reply.
      reply.body = buffer_.substr(0, want);
      buffer_.erase(0, want);
    } else {
      // Without a length the body runs to the end of the connection. Running out of time also ends
      // it, and the reply then holds what has arrived.
      while (Clock::now() < deadline && fill(deadline) == Fill::more) {
      }
      reply.body = std::move(buffer_);
      buffer_.clear();
    }
  }
  return reply;
}

std::optional<std::chrono::milliseconds> TestClient::waitClosed(std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  while (Clock::now() < deadline) {
    const Fill result = fill(deadline);
    buffer_.clear();
    if (result == Fill::closed) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    if (result == Fill::timedOut) return std::nullopt;
  }
  return std::nullopt;
}

// Bytes buffered before the call do not count as arriving. One fill is enough, since new data or a
// close ends its poll early.
bool TestClient::silentFor(std::chrono::milliseconds span) {
  const std::size_t before = buffer_.size();
  return fill(Clock::now() + span) == Fill::timedOut && buffer_.size() == before;
}

}  // namespace httpserver::testing
