#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <set>
#include <vector>

namespace httpserver {

class Connection;

// ConnectionManager knows every live connection of a server, so that a shutdown can end the idle
// ones, wait for the busy ones, and stop all of them. Single-threaded: use it on the server's
// executor only. Connections add and remove themselves.
class ConnectionManager {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionManager() = default;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  void add(Connection& connection) { connections_.insert(&connection); }
  // remove forgets a connection (a no-op when it is not known) and wakes waitEmpty once none is
  // left.
  void remove(Connection& connection);

  // closeIdle ends every idle connection in order; busy ones are left to finish.
  void closeIdle();
  // stopAll closes every connection at once.
  void stopAll();

  // waitEmpty completes when no connection is left (true) or at deadline (false), whichever is
  // first.
  boost::asio::awaitable<bool> waitEmpty(Clock::time_point deadline);

 private:
  std::set<Connection*> connections_;
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace httpserver
