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
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "errors/error.hpp"
#include "worker/worker.hpp"

namespace worker {

// attempt runs work and gives its result, or what it threw as an error: a job on the worker has
// nobody above it to catch, and a throw there would end the process.
template <class T, class Work>
errors::Result<T> attempt(Work& work) {
  try {
    return {work(), std::nullopt};
  } catch (const std::exception& e) {
    return {{}, errors::Error(std::string("job failed: ") + e.what())};
  } catch (...) {
    return {{}, errors::Error("job failed")};
  }
}

// runOn runs work on worker and resumes the caller, on its own executor, with the result, or with
// an error when work threw; when no thread can take it, work runs here.
template <class T, class Work>
boost::asio::awaitable<errors::Result<T>> runOn(Worker& worker, Work work) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  // Timers belong to the caller's thread: only that thread touches this one. The result's room
  // is made here, so the worker's side needs no allocation of its own to hand a failure back.
  struct Handoff {
    explicit Handoff(const asio::any_io_executor& ex)
        : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::optional<errors::Result<T>> result;
  };
  auto handoff = std::make_shared<Handoff>(executor);
  auto back = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  auto job = [work, back, handoff]() mutable {
    handoff->result = attempt<T>(work);
    // The hand-off leaves the worker inside the completion, so it ends on the caller's thread.
    asio::post(back, [h = std::move(handoff)] { h->done.cancel(); });
  };
  if (!worker.post(job)) co_return attempt<T>(work);
  co_await handoff->done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*handoff->result);
}

}  // namespace worker
