#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserver::testing {

// Reply is one answer as a test client read it.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // header returns the first value of a field (any letter case), if there is one.
  std::optional<std::string> header(std::string_view name) const;
};

// TestClient is a blocking loopback client for tests; every wait it makes is bounded.
class TestClient {
 public:
  // The client connects at once to 127.0.0.1 (or ::1) on port; connected() tells the outcome.
  explicit TestClient(std::uint16_t port, bool ipv6 = false);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // send writes all of data unless the peer stops reading for longer than timeout.
  bool send(std::string_view data,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // read reads one answer; without a body for a HEAD request. Nothing when the connection ends
  // or the time runs out first.
  std::optional<Reply> read(bool headRequest = false,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // waitClosed drops whatever arrives until the server closes the connection and returns how long
  // that took, or nothing if the connection is still open after timeout.
  std::optional<std::chrono::milliseconds> waitClosed(std::chrono::milliseconds timeout);
  // silentFor reports whether nothing arrives and the connection stays open for the whole span.
  bool silentFor(std::chrono::milliseconds span);
  void shutdownWrite();
  void close();

 private:
  enum class Fill { more, closed, timedOut };
  Fill fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace httpserver::testing
