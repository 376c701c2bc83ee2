#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "worker/worker.hpp"

namespace worker {

// runOn runs work on worker and resumes the caller, on its own executor, with the result; when
// no thread can take it, work runs here.
template <class T, class Work>
boost::asio::awaitable<T> runOn(Worker& worker, Work work) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  // Timers belong to the caller's thread: only that thread touches this one.
  struct Handoff {
    explicit Handoff(const asio::any_io_executor& ex)
        : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::optional<T> result;
  };
  auto handoff = std::make_shared<Handoff>(executor);
  auto back = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  auto job = [work, back, handoff]() mutable {
    auto result = std::make_shared<T>(work());
    // The hand-off leaves the worker inside the completion, so it ends on the caller's thread.
    asio::post(back, [h = std::move(handoff), result] {
      h->result = std::move(*result);
      h->done.cancel();
    });
  };
  if (!worker.post(job)) co_return work();
  co_await handoff->done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*handoff->result);
}

}  // namespace worker
