#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace cancel {

// Context is a cancellation signal that operations on one executor can wait on: it ends once, when
// cancel() is called or its deadline passes. Use it from its executor's thread only.
class Context {
 public:
  explicit Context(boost::asio::any_io_executor executor)
      : timer_(std::move(executor), std::chrono::steady_clock::time_point::max()) {}

  // withDeadline ends the context at the given time unless it ended earlier.
  void setDeadline(std::chrono::steady_clock::time_point deadline) {
    if (!cancelled_ && deadline < timer_.expiry()) timer_.expires_at(deadline);
  }

  // cancel ends the context at once; pending and later waits complete immediately.
  void cancel() {
    cancelled_ = true;
    timer_.expires_at(std::chrono::steady_clock::time_point::min());
  }

  bool cancelled() const { return cancelled_; }
  bool done() const { return cancelled_ || timer_.expiry() <= std::chrono::steady_clock::now(); }

  // asyncWait completes when the context ends (with any error code; the code carries no meaning).
  template <class CompletionToken>
  auto asyncWait(CompletionToken&& token) {
    return timer_.async_wait(std::forward<CompletionToken>(token));
  }

 private:
  boost::asio::steady_timer timer_;
  bool cancelled_ = false;
};

}  // namespace cancel
