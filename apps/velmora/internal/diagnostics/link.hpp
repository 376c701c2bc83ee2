#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cancel/context.hpp"
#include "errors/error.hpp"
#include "walltime/time.hpp"

namespace boost::asio::ssl {
class context;
}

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

// kSettledAfter is how long a link must stay open, with at least one message delivered, before its
// loss counts as a new outage: a peer that drops every link soon after it opens must meet a growing
// backoff, not a fresh one each time.
inline constexpr std::chrono::seconds kSettledAfter{30};

// linkSettled tells whether a link that was open for upFor and delivered that many messages had
// settled: only then does the backoff start afresh after its loss.
bool linkSettled(std::chrono::steady_clock::duration upFor, std::size_t delivered);

// LinkLog decides which of the link's events get a log line, so that a peer that fails or drops
// every link costs a line a minute at most. An outage begins with a failure or a loss and ends
// when a link has settled. In an outage the first failure and the first loss are told at once,
// and the first link opened after either; later losses are counted and told at most once a
// period, each line with the links opened and lost since the line before; later failures are not
// told, as the outage's first one said it.
class LinkLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::minutes(1);

  enum class Kind { connected, failed, lost };
  struct Line {
    Kind kind;
    std::string error;       // failed and lost
    std::size_t reconnects;  // lost: links opened and lost since the line before, unreported
    bool operator==(const Line&) const = default;
  };

  std::optional<Line> connected();
  std::optional<Line> failed(std::string error, Clock::time_point now);
  // lost is the end of an open link; settled as linkSettled said of it.
  std::optional<Line> lost(std::string error, bool settled, Clock::time_point now);
  // due gives the line owed for losses not told yet, once a period has passed since the last one.
  std::optional<Line> due(Clock::time_point now);

 private:
  bool failureTold_ = false;
  bool lossTold_ = false;
  bool connectTold_ = false;
  std::size_t untold_ = 0;
  std::string untoldError_;
  std::optional<Clock::time_point> lastLine_;
};

// tlsContext is the TLS client setup of a wss:// link: the certificates of caFile (PEM), or the
// system's trust store when it is empty. Chain and name are always verified.
errors::Result<std::shared_ptr<boost::asio::ssl::context>> tlsContext(const std::string& caFile);

// Silence watches one subscription: a topic that delivers nothing for kAfter after its subscribe,
// or after its last message, has fallen silent, which is told once; its next message ends it.
// Nothing is watched while the link is down, which the link's own lines tell.
class Silence {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kAfter = std::chrono::seconds(10);
  enum class Change { none, silent, speaking };

  void subscribed(Clock::time_point now) {
    watching_ = true;
    since_ = now;
  }
  void unsubscribed() { watching_ = false; }
  Change heard(Clock::time_point now) {
    since_ = now;
    return std::exchange(silent_, false) ? Change::speaking : Change::none;
  }
  Change check(Clock::time_point now) {
    if (!watching_ || silent_ || now - since_ < kAfter) return Change::none;
    silent_ = true;
    return Change::silent;
  }
  // deadline is when check would next report a silence, if it can.
  std::optional<Clock::time_point> deadline() const {
    if (!watching_ || silent_) return std::nullopt;
    return since_ + kAfter;
  }

 private:
  bool watching_ = false;
  bool silent_ = false;
  Clock::time_point since_{};
};

struct LinkOptions {
  std::string address;              // host:port, an IPv6 host in brackets
  std::vector<std::string> topics;  // one subscription each
  std::string type;
  std::string path = "/";
  // tls, when set, makes the link wss://, its certificate checked for serverName, which is also
  // the name sent in the handshake (SNI) unless it is an IP address.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string serverName;
  std::string id = "velmora-diagnostics";
  walltime::Duration connectTimeout = std::chrono::seconds(5);
  // handshakeTimeout bounds the upgrade and the closing handshake.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(5);
  // After half of idleTimeout without input a ping goes out; after all of it the link is dead.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds backoffFirst{250};
  std::chrono::milliseconds backoffCap{5000};
};

// kMaxMessageBytes bounds one received message; a larger one ends the link at once, as soon as a
// frame's header declares it, and the link is reopened after the backoff.
inline constexpr std::size_t kMaxMessageBytes = 4 << 20;

// LinkEvents are the link's reports, all made on the link's executor.
struct LinkEvents {
  std::function<void()> connected;
  // failed: an attempt to open the link failed; lost: an open link ended.
  std::function<void(const errors::Error&)> failed;
  std::function<void(const errors::Error&, bool settled)> lost;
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
  // Opened tells what became of one attempt: whether the link opened, and what it delivered.
  struct Opened {
    bool opened = false;
    std::chrono::steady_clock::time_point at;
    std::size_t delivered = 0;
  };
  boost::asio::awaitable<errors::MaybeError> connectOnce(Opened& opened);
  template <class Ws>
  boost::asio::awaitable<errors::MaybeError> talk(std::shared_ptr<Session> session, Ws& ws,
                                                  Opened& opened);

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
