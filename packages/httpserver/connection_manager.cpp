#include "httpserver/connection_manager.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace httpserver {

ConnectionManager::ConnectionManager(boost::asio::any_io_executor executor,
                                     Clock::duration sweepPeriod)
    : sweeper_(std::move(executor)), sweepPeriod_(sweepPeriod) {}

ConnectionManager::~ConnectionManager() { members_.clear(); }

void ConnectionManager::add(Member& member) {
  members_.push_back(member);
  if (!sweeping_) scheduleSweep();
}

void ConnectionManager::remove(Member& member) {
  if (!member.is_linked()) return;
  members_.erase(members_.iterator_to(member));
  if (members_.empty()) {
    for (boost::asio::steady_timer* waiter : waiters_) waiter->cancel();
  }
}

// One timer serves every member: cheaper than a timer per connection, both in memory and in
// re-arming it at each phase of each request.
void ConnectionManager::scheduleSweep() {
  sweeping_ = true;
  sweeper_.expires_after(sweepPeriod_);
  sweeper_.async_wait([this](const boost::system::error_code& ec) {
    // Aborted only when the manager is being destroyed: then this must not be touched.
    if (ec == boost::asio::error::operation_aborted) return;
    sweep();
  });
}

void ConnectionManager::sweep() {
  sweeping_ = false;
  const Clock::time_point now = Clock::now();
  // Closing only starts there; members leave the list later, from their own coroutines.
  for (Member& member : members_) member.sweep(now);
  if (!members_.empty()) scheduleSweep();
}

void ConnectionManager::closeIdle() {
  std::vector<Member*> idle;
  for (Member& member : members_) {
    if (member.idle()) idle.push_back(&member);
  }
  for (Member* member : idle) member->endIdle();
}

boost::asio::awaitable<bool> ConnectionManager::waitEmpty(Clock::time_point deadline) {
  if (members_.empty()) co_return true;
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
  co_return members_.empty();
}

}  // namespace httpserver
