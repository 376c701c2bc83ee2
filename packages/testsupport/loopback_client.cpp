/*
 * Drives one non-blocking TCP connection to a loopback port and reads HTTP/1.x answers from it.
 * The constructor connects, and from then on fd_ being -1 means there is no connection. Input
 * gathers in pending_: fill() appends to it for the reading methods, and send() does so while it
 * writes; readAnswer() cuts whole answers off its front. Waits for the socket go through poll, so
 * a silent peer leads to a timeout and not to a hang. eof_ and reset_ record how the peer ended
 * the stream and outlive close().
 */
#include "testsupport/loopback_client.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectLimit{5000};

// The result is clamped at 0 because poll takes a negative timeout as "wait forever". A deadline
// that has passed thus still gives poll one look at what is ready now.
int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

bool equalFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

LoopbackClient::LoopbackClient(std::uint16_t port, ClientOptions options) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (options.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  // With a non-blocking socket connect returns at once, and the wait for the handshake can be
  // bounded by poll below.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  fd_ = fd;
  // This has to come before connect: TCP settles the window scaling in the handshake, from the
  // buffer size known by then.
  if (options.receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  // Small writes go out at once, not held back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return;
  if (errno == EINPROGRESS) {
    // The socket becomes writable when the handshake succeeds and also when it fails; SO_ERROR
    // tells the two apart.
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, static_cast<int>(kConnectLimit.count())) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
      return;
    }
  }
  // An immediate error, a refused handshake and the time limit all end here, and connected() then
  // reports false.
  close();
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      eof_(other.eof_),
      reset_(other.reset_) {}

LoopbackClient& LoopbackClient::operator=(LoopbackClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    eof_ = other.eof_;
    reset_ = other.reset_;
  }
  return *this;
}

LoopbackClient::~LoopbackClient() { close(); }

std::uint16_t LoopbackClient::localPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The count covers the whole send queue: bytes that were sent but not acknowledged, and bytes the
// kernel has not sent yet.
std::optional<std::size_t> LoopbackClient::unacknowledged() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &n) != 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// Calling this again does nothing. Input already in pending_ stays, so an answer that had fully
// arrived can still be read after the close.
void LoopbackClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LoopbackClient::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset in
  // place of the normal end of stream.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

// Only the sending direction ends; answers can still be read.
void LoopbackClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool LoopbackClient::send(std::string_view data, Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (fd_ >= 0 && !data.empty()) {
    // Once the end of stream was seen the socket stays readable for good, so asking for POLLIN
    // again would make this loop spin while the send buffer is full.
    pollfd p{fd_, static_cast<short>(eof_ ? POLLOUT : POLLOUT | POLLIN), 0};
    const int ready = ::poll(&p, 1, millisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (p.revents & POLLIN) {
      // Keep an early answer: the server may answer and close before it has read everything.
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
      if (n == 0) eof_ = true;
    }
    // On an error or hang-up the send is tried as well, so that its result ends the loop.
    // MSG_NOSIGNAL turns a broken connection into an error return; otherwise SIGPIPE could kill
    // the test process.
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      // The kernel may take only part: if it takes 60000 of 100000 bytes, the next round offers
      // the remaining 40000.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return fd_ >= 0;
}

// Returns after the first successful recv, so one call adds at most 65536 bytes and callers loop
// until they have enough. A poll failure other than EINTR is reported as timedOut too.
LoopbackClient::Fill LoopbackClient::fill(Clock::time_point deadline) {
  if (fd_ < 0 || eof_) return Fill::closed;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, millisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Fill::timedOut;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero is an orderly end of stream; a remaining error counts as a reset. Both set eof_, which
    // makes later calls return closed without polling.
    if (n <= 0) {
      eof_ = true;
      reset_ = n < 0;
      return Fill::closed;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return Fill::more;
  }
}

// One deadline covers head and body together. Bytes beyond this answer stay in pending_, so
// answers that arrive back to back are read by successive calls.
std::optional<HttpAnswer> LoopbackClient::readAnswer(Millis limit, bool head) {
  const auto deadline = Clock::now() + limit;
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) != Fill::more) return std::nullopt;
  }
  const std::string headText = pending_.substr(0, headEnd);
  pending_.erase(0, headEnd + 4);

  HttpAnswer answer;
  std::size_t lineEnd = headText.find("\r\n");
  const std::string statusLine = headText.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long: nine up to and including the space, then the three
  // digits that atoi reads from offset 9.
  if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) return std::nullopt;
  answer.status = std::atoi(statusLine.c_str() + 9);
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = headText.find("\r\n", start);
    // On the last line lineEnd is npos; the count is then huge, substr stops at the end of the
    // text, and the loop ends after this field.
    const std::string line = headText.substr(start, lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    // A value made only of spaces gives npos here, which erases all of it.
    value.erase(0, value.find_first_not_of(' '));
    answer.headers.emplace_back(line.substr(0, colon), value);
  }
  // A 1xx answer is returned by itself, so the final answer that follows it takes another call.
  if (head || answer.status == 204 || answer.status == 304 || answer.status < 200) return answer;
  const std::optional<std::string> length = answer.header("Content-Length");
  if (!length) return std::nullopt;  // the servers under test frame every answer by its length
  char* end = nullptr;
  const std::size_t size = std::strtoull(length->c_str(), &end, 10);
  // The number must fill the whole value: "12x" stops at the x and an empty value has no digits,
  // so both are rejected.
  if (end == length->c_str() || *end != '\0') return std::nullopt;
  // Part or all of the body may have come in along with the head, in which case less or nothing is
  // left to wait for.
  while (pending_.size() < size) {
    if (fill(deadline) != Fill::more) return std::nullopt;
  }
  answer.body = pending_.substr(0, size);
  pending_.erase(0, size);
  return answer;
}

// A reset counts as closed too. If an earlier read already saw the end, discard() returns at once
// and the time is close to zero.
std::optional<LoopbackClient::Millis> LoopbackClient::waitClosed(Millis limit) {
  const auto start = Clock::now();
  discard(limit);
  if (!eof_) return std::nullopt;
  return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

bool LoopbackClient::waitForInput(Millis limit) {
  return !pending_.empty() || fill(Clock::now() + limit) == Fill::more;
}

// The total includes input that was buffered before the call. The wait ends early when the peer
// closes.
std::size_t LoopbackClient::discard(Millis duration) {
  const auto deadline = Clock::now() + duration;
  std::size_t total = pending_.size();
  pending_.clear();
  while (fill(deadline) == Fill::more) {
    total += pending_.size();
    pending_.clear();
  }
  return total;
}

// Input that was buffered before the call does not count as noise. Input that breaks the silence
// is kept in pending_ for the next read.
bool LoopbackClient::silentFor(Millis span) {
  const std::size_t before = pending_.size();
  return fill(Clock::now() + span) == Fill::timedOut && pending_.size() == before;
}

// Each line in extraHeaders must bring its own CRLF, as only the closing blank line is added here:
// "A: b\r\n" makes the text end in "A: b\r\n\r\n".
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  text.append(extraHeaders).append("\r\n");
  return text;
}

}  // namespace testsupport
