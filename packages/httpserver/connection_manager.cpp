#include "httpserver/connection_manager.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "httpserver/connection.hpp"

namespace httpserver {

void ConnectionManager::remove(Connection& connection) {
  if (connections_.erase(&connection) == 0 || !connections_.empty()) return;
  for (boost::asio::steady_timer* waiter : waiters_) waiter->cancel();
}

void ConnectionManager::closeIdle() {
  // Ending one removes it from the set.
  std::vector<Connection*> idle;
  for (Connection* connection : connections_) {
    if (connection->idle()) idle.push_back(connection);
  }
  for (Connection* connection : idle) connection->endIdle();
}

void ConnectionManager::stopAll() {
  // Closing only starts here; each connection leaves the set from its own coroutine.
  for (Connection* connection : std::vector<Connection*>(connections_.begin(), connections_.end()))
    connection->stop();
}

boost::asio::awaitable<bool> ConnectionManager::waitEmpty(Clock::time_point deadline) {
  if (connections_.empty()) co_return true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  // The registration must end with the timer even if this frame is destroyed while suspended.
  struct Registration {
    std::vector<boost::asio::steady_timer*>& waiters;
    boost::asio::steady_timer* timer;
    ~Registration() { waiters.erase(std::find(waiters.begin(), waiters.end(), timer)); }
  };
  waiters_.push_back(&timer);
  Registration registration{waiters_, &timer};
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return connections_.empty();
}

}  // namespace httpserver
