#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::e2e {

// HttpAnswer is one response as it came off the wire.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // header is the value of the first field called name (any letter case), if there is one.
  std::optional<std::string> header(std::string_view name) const;
};

// LoopbackClient is one TCP connection to a loopback address for tests; every operation is
// bounded by a time limit, and input that arrives while it sends is kept for the next read.
class LoopbackClient {
 public:
  using Millis = std::chrono::milliseconds;

  // connect opens a connection to host (a numeric loopback address) and port. A positive
  // receiveBuffer shrinks the socket's receive buffer before connecting.
  static std::optional<LoopbackClient> connect(const std::string& host, std::uint16_t port,
                                               Millis limit, int receiveBuffer = 0);
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient& operator=(LoopbackClient&& other) noexcept;
  ~LoopbackClient();

  // send writes all of data; false when the connection failed or the limit passed first.
  bool send(std::string_view data, Millis limit = Millis(10000));
  // readAnswer reads one response; a response to HEAD has no body whatever it declares.
  std::optional<HttpAnswer> readAnswer(Millis limit, bool head = false);
  // waitClosed drops all input until the peer closes the connection and reports whether it did
  // within the limit.
  bool waitClosed(Millis limit);
  // discard reads and drops input for the given time and returns how many bytes came.
  std::size_t discard(Millis duration);
  // reset closes the connection with a reset instead of an orderly close.
  void reset();

 private:
  explicit LoopbackClient(int fd) : fd_(fd) {}
  // fill waits for input and appends it to pending_; false on end of stream, error or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// request formats a request with a Host field and the given extra header lines.
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders = "");

}  // namespace velmora::e2e
