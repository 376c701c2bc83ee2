#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// TestCertificates are a certificate authority made for one test and a server certificate it
// signed, all PEM.
struct TestCertificates {
  std::string caPem;
  std::string certPem;
  std::string keyPem;
};

// makeCertificates makes a fresh authority and a server certificate for the DNS names and IP
// addresses given; an expired one was valid only until a day ago. Empty texts when OpenSSL fails.
TestCertificates makeCertificates(const std::vector<std::string>& dnsNames,
                                  const std::vector<std::string>& ips, bool expired = false);

// FakeRosbridge is a rosbridge server for tests on 127.0.0.1: it takes WebSocket connections on
// its path, plain or over TLS, records the text messages that clients send, and sends what the
// test asks, to every client that has subscribed. Its Greeting decides how new connections are
// met, so that a test can stand in for a server that misbehaves. It runs on a thread of its own.
class FakeRosbridge {
 public:
  enum class Greeting {
    websocket,            // upgrade, then read the client's messages
    silent,               // accept the connection and never answer
    httpError,            // answer the upgrade request with 503
    closeAfterSubscribe,  // upgrade, read the first message, then close the WebSocket
  };
  using Millis = std::chrono::milliseconds;

  struct Tls {
    std::string certPem;
    std::string keyPem;
    // extraChain sends the certificate that many more times in its chain: a chain far larger
    // than any real one.
    std::size_t extraChain = 0;
  };
  struct Options {
    std::uint16_t port = 0;
    Greeting greeting = Greeting::websocket;
    std::string path = "/";  // another target is answered 404
    std::optional<Tls> tls;  // wss only when set
  };

  // port 0 takes a free port; a port given again lets a test bring a stopped server back.
  explicit FakeRosbridge(std::uint16_t port = 0, Greeting greeting = Greeting::websocket);
  explicit FakeRosbridge(Options options);
  ~FakeRosbridge();
  FakeRosbridge(const FakeRosbridge&) = delete;
  FakeRosbridge& operator=(const FakeRosbridge&) = delete;

  // port is 0 when the server could not listen.
  std::uint16_t port() const { return port_; }
  void setGreeting(Greeting greeting);

  // received are the text messages that clients sent, in order, over all connections.
  std::vector<std::string> received() const;
  // waitReceived waits until at least count messages have come, and reports whether they did.
  bool waitReceived(std::size_t count, Millis limit) const;
  // waitClientClosed waits until count connections were ended by the client's close frame.
  bool waitClientClosed(std::size_t count, Millis limit) const;
  // waitConnections waits until count connections were accepted in all.
  bool waitConnections(std::size_t count, Millis limit) const;
  // waitPings waits until clients have sent count pings in all, each answered.
  bool waitPings(std::size_t count, Millis limit) const;
  // connections counts the connections accepted so far; refused the upgrade requests answered
  // 404 for another path.
  std::size_t connections() const;
  std::size_t refused() const;

  // publish sends text as one text message; sendBinary as one binary message.
  void publish(std::string text);
  void sendBinary(std::string bytes);
  // sendRaw writes bytes as they are to each upgraded connection; sendRawAndClose then closes
  // it: a frame cut short, for instance.
  void sendRaw(std::string bytes);
  void sendRawAndClose(std::string bytes);
  // ping sends count pings one after another.
  void ping(std::size_t count);
  // stop closes the listener and every connection, as a server that goes away.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace velmora::testing
