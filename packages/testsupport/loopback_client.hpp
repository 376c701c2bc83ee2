#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// HttpAnswer is one HTTP/1.x response as it came off the wire.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // header is the value of the first field called name (any letter case), if there is one.
  std::optional<std::string> header(std::string_view name) const;
};

// ClientOptions are the rarely changed settings of a LoopbackClient.
struct ClientOptions {
  bool ipv6 = false;  // connect to ::1 instead of 127.0.0.1
  int receiveBuffer =
      0;  // positive: the socket's receive buffer is shrunk to this before connecting
};

// LoopbackClient is one TCP connection to a loopback port for tests; every wait it makes is
// bounded, and input that arrives while it sends is kept for the next read.
class LoopbackClient {
 public:
  using Millis = std::chrono::milliseconds;
  static constexpr Millis kDefaultLimit{2000};

  // The client connects at once, within a few seconds; connected() tells the outcome.
  explicit LoopbackClient(std::uint16_t port, ClientOptions options = {});
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient& operator=(LoopbackClient&& other) noexcept;
  ~LoopbackClient();

  bool connected() const { return fd_ >= 0; }
  // localPort is the port of the client's end, by which the server's end can be found.
  std::uint16_t localPort() const;
  // send writes all of data; false when the connection failed or the limit passed first.
  bool send(std::string_view data, Millis limit = Millis(10000));
  // readAnswer reads one response framed by its Content-Length; a response to HEAD (head), a 1xx,
  // 204 or 304 has no body whatever it declares. Nothing when the connection ends, the limit
  // passes or the response is malformed.
  std::optional<HttpAnswer> readAnswer(Millis limit = kDefaultLimit, bool head = false);
  // waitClosed drops all input until the peer closes the connection and returns how long that
  // took, or nothing if the connection is still open at the limit.
  std::optional<Millis> waitClosed(Millis limit);
  // waitForInput waits until input has come, kept for the next read, and reports whether it came
  // within the limit.
  bool waitForInput(Millis limit);
  // discard reads and drops input for the given time and returns how many bytes came.
  std::size_t discard(Millis duration);
  // silentFor reports whether nothing arrives and the connection stays open for the whole span.
  bool silentFor(Millis span);
  // endedInOrder reports whether the peer has ended the connection with an end of stream rather
  // than a reset, as far as reads have seen.
  bool endedInOrder() const { return eof_ && !reset_; }
  // unacknowledged is how many sent bytes the peer's kernel has not acknowledged yet.
  std::optional<std::size_t> unacknowledged() const;
  void shutdownWrite();
  // close ends the connection in order; reset ends it with a reset.
  void close();
  void reset();

 private:
  enum class Fill { more, closed, timedOut };
  // fill waits for input and appends it to pending_.
  Fill fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
  bool reset_ = false;
};

// request formats a request with a Host field and the given extra header lines.
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders = "");

}  // namespace testsupport
