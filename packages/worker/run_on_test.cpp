#include "worker/run_on.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T runTask(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(10s);
  EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "the task did not finish";
  return future.get();
}

asio::awaitable<errors::Result<std::string>> offThread(Worker& w, std::thread::id caller) {
  auto job = [caller]() -> std::string {
    return std::this_thread::get_id() == caller ? "caller" : "worker";
  };
  co_return co_await runOn<std::string>(w, job);
}

// A job's result comes back to the caller's thread; whatever it throws comes back as an error,
// never past the worker's thread, and the worker goes on with the next job.
TEST(RunOnTest, ResultsAndFailuresComeBack) {
  Worker w;
  const auto got = runTask(offThread(w, std::this_thread::get_id()));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, "worker");

  struct Case {
    const char* name;
    std::function<int()> work;
    std::string error;
  };
  const Case cases[] = {
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }, "job failed: std::bad_alloc"},
      {"runtime_error", []() -> int { throw std::runtime_error("boom"); }, "job failed: boom"},
      {"not an exception", []() -> int { throw 7; }, "job failed"},
      {"returns", [] { return 3; }, ""},
  };
  for (const Case& c : cases) {
    auto task = [&w, &c]() -> asio::awaitable<errors::Result<int>> {
      co_return co_await runOn<int>(w, c.work);
    };
    const errors::Result<int> r = runTask(task());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r.value, 3) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error->text(), c.error) << c.name;
    }
  }
}

// A bare job that throws leaves the worker running the jobs behind it.
TEST(RunOnTest, AThrowingJobDoesNotStopTheWorker) {
  Worker w;
  std::promise<void> after;
  ASSERT_TRUE(w.post([] { throw std::runtime_error("lost"); }));
  ASSERT_TRUE(w.post([&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace worker
