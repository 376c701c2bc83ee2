#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "cancel/context.hpp"
#include "errors/error.hpp"
#include "walltime/time.hpp"

namespace velmora::diagnostics {

// rosbridgeAddress joins host and port as a connection attempt takes them: an empty host is
// 127.0.0.1, a host with a colon goes in brackets.
std::string rosbridgeAddress(const std::string& host, std::uint16_t port);

// subscribeText and unsubscribeText are the operations that open and end the subscription.
std::string subscribeText(std::string_view id, std::string_view topic, std::string_view type);
std::string unsubscribeText(std::string_view id, std::string_view topic);

// backoffDelay is the wait before the next connection attempt after failures failed ones in a
// row: first, doubled at each failure up to cap, then drawn at random (jitter in [0, 1)) from
// its upper half, so that writers restarted together do not knock together.
std::chrono::milliseconds backoffDelay(unsigned failures, double jitter,
                                       std::chrono::milliseconds first,
                                       std::chrono::milliseconds cap);

struct LinkOptions {
  std::string address;  // host:port, an IPv6 host in brackets
  std::string topic;
  std::string type;
  std::string id = "velmora-diagnostics";
  walltime::Duration connectTimeout = std::chrono::seconds(5);
  // handshakeTimeout bounds the upgrade and the closing handshake.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(5);
  // After half of idleTimeout without input a ping goes out; after all of it the link is dead.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds backoffFirst{250};
  std::chrono::milliseconds backoffCap{5000};
};

// kMaxMessageBytes bounds one received message; a larger one ends the link, which is reopened.
inline constexpr std::size_t kMaxMessageBytes = 4 << 20;

// LinkEvents are the link's reports, all made on the link's executor.
struct LinkEvents {
  std::function<void()> connected;
  // failed: an attempt to open the link failed; lost: an open link ended.
  std::function<void(const errors::Error&)> failed;
  std::function<void(const errors::Error&)> lost;
  // text is one received text message; it is valid during the call only.
  std::function<void(std::string_view)> text;
  // unusable is a received message that is no text.
  std::function<void(std::string)> unusable;
};

// Link keeps one WebSocket subscription to rosbridge open: it connects, upgrades within the
// handshake limit, subscribes, reads until the link fails, and reconnects after a capped,
// jittered backoff. stop() unsubscribes and closes.
class Link {
 public:
  Link(boost::asio::any_io_executor executor, LinkOptions options, LinkEvents events);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // run returns once stop() was called and the link is closed.
  boost::asio::awaitable<void> run();
  // stop ends the link: an open one is unsubscribed and closed, an attempt is abandoned.
  void stop();

  struct Session;

 private:
  boost::asio::awaitable<errors::MaybeError> connectOnce(bool& opened);

  boost::asio::any_io_executor executor_;
  LinkOptions options_;
  LinkEvents events_;
  boost::asio::steady_timer backoff_;
  std::shared_ptr<cancel::Context> attempt_;
  std::shared_ptr<Session> session_;
  std::minstd_rand random_;
  bool stopping_ = false;
};

}  // namespace velmora::diagnostics
