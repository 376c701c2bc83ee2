#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

namespace httpserver {

// ConnectionManager knows every live connection of a server: it closes those whose deadline has
// passed, and on shutdown closes the idle ones at once and waits for the busy ones.
// Single-threaded: use it on the server's executor only.
class ConnectionManager {
 public:
  using Clock = std::chrono::steady_clock;

  // Member is what the manager tracks: a connection that can say whether it is idle (after an
  // answer, before any byte of the next request; a new connection or one reading a header is
  // busy), that checks its deadlines when swept, and that can be ended while idle.
  class Member : public boost::intrusive::list_base_hook<> {
   public:
    virtual ~Member() = default;
    virtual bool idle() const = 0;
    // sweep closes the member if its current phase has run past its deadline, and does any
    // other periodic upkeep.
    virtual void sweep(Clock::time_point now) = 0;
    // endIdle ends an idle member in order and lets the manager forget it at once.
    virtual void endIdle() = 0;
  };

  // Members are swept every sweepPeriod while there are any, so their deadlines hold to within
  // that period; with no member the manager never wakes.
  ConnectionManager(boost::asio::any_io_executor executor, Clock::duration sweepPeriod);
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  ~ConnectionManager();

  void add(Member& member);
  // remove forgets member (a no-op when it is not tracked) and wakes waitEmpty once none is left.
  void remove(Member& member);

  // closeIdle ends every idle member; busy ones are left to finish.
  void closeIdle();

  // waitEmpty completes when no member is left (true) or at deadline (false), whichever is first.
  boost::asio::awaitable<bool> waitEmpty(Clock::time_point deadline);

 private:
  void scheduleSweep();
  void sweep();

  boost::intrusive::list<Member> members_;
  std::vector<boost::asio::steady_timer*> waiters_;
  boost::asio::steady_timer sweeper_;
  Clock::duration sweepPeriod_;
  bool sweeping_ = false;
};

}  // namespace httpserver
