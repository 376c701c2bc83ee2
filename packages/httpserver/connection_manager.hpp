#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

namespace httpserver {

// ConnectionManager knows every live connection of a server and which of them are idle, so that
// a shutdown can close the idle ones at once and wait for the busy ones. Single-threaded: use it
// on the server's executor only.
class ConnectionManager {
 public:
  // Member is what the manager tracks: a connection that can say whether it is idle (between
  // requests, or still reading a header) and can be closed at once.
  class Member : public boost::intrusive::list_base_hook<> {
   public:
    virtual ~Member() = default;
    virtual bool idle() const = 0;
    virtual void abort() = 0;
  };

  ConnectionManager() = default;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  ~ConnectionManager();

  void add(Member& member);
  // remove forgets member (a no-op when it is not tracked) and wakes waitEmpty once none is left.
  void remove(Member& member);
  std::size_t size() const { return members_.size(); }

  // closeIdle aborts every idle member; busy ones are left to finish.
  void closeIdle();

  // waitEmpty completes when no member is left (true) or at deadline (false), whichever is first.
  boost::asio::awaitable<bool> waitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  boost::intrusive::list<Member> members_;
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace httpserver
