#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace cancel {

// Context is a cancellation signal that operations on one executor can wait on: it ends once, when
// cancel() is called or its deadline passes. Use it from its executor's thread only.
// Not an Asio cancellation slot: one context reaches every operation of a request, several at a
// time and with a deadline, where a slot cancels the single operation it is bound to.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Context(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // setDeadline ends the context at the given time, unless it has ended or an earlier deadline
  // is already set.
  void setDeadline(Clock::time_point deadline) {
    if (cancelled_ || deadline >= deadline_) return;
    deadline_ = deadline;
    if (timer_) timer_->expires_at(deadline);
  }

  // onFirstWait sets what runs when the first wait on the context begins, unless it has ended:
  // whoever would end the context on an outside event need watch for it only once someone waits.
  void onFirstWait(std::function<void()> hook) {
    if (!cancelled_ && !timer_) firstWait_ = std::move(hook);
  }

  // cancel ends the context at once; pending and later waits complete immediately.
  void cancel() {
    firstWait_ = nullptr;
    cancelled_ = true;
    deadline_ = Clock::time_point::min();
    if (timer_) timer_->expires_at(deadline_);
  }

  bool cancelled() const { return cancelled_; }
  bool done() const {
    return cancelled_ || (deadline_ != Clock::time_point::max() && deadline_ <= Clock::now());
  }

  // asyncWait completes when the context ends (with any error code; the code carries no meaning).
  template <class CompletionToken>
  auto asyncWait(CompletionToken&& token) {
    // Most contexts end without anyone waiting on them, so the timer is made on the first wait.
    if (!timer_) {
      timer_.emplace(executor_, deadline_);
      if (firstWait_) std::exchange(firstWait_, nullptr)();
    }
    return timer_->async_wait(std::forward<CompletionToken>(token));
  }

 private:
  boost::asio::any_io_executor executor_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<boost::asio::steady_timer> timer_;
  std::function<void()> firstWait_;
  bool cancelled_ = false;
};

}  // namespace cancel
