#include "worker/worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/tcp_table.hpp"

namespace worker {
namespace {

using namespace std::chrono_literals;

// running reports whether the thread with the kernel id tid still exists in this process.
bool running(pid_t tid) {
  return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// Jobs run in order, off the caller's thread; once the thread has ended for want of jobs, the
// next job starts another.
TEST(WorkerTest, RunsJobsInOrderAndStartsAgainAfterIdle) {
  Worker w;
  std::mutex mu;
  std::vector<int> order;
  std::promise<pid_t> ran;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(w.post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(w.post([&] { ran.set_value(::gettid()); }));
  auto first = ran.get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  const pid_t tid = first.get();
  EXPECT_NE(tid, ::gettid());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  }

  ASSERT_TRUE(testsupport::waitUntil([&] { return !running(tid); }, 10s));
  std::promise<void> again;
  ASSERT_TRUE(w.post([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

// Jobs posted before the worker is destroyed still run.
TEST(WorkerTest, DestroyedWithJobsQueued) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  {
    Worker w;
    std::promise<void> release;
    auto gate = release.get_future().share();
    ASSERT_TRUE(w.post([gate] { gate.wait(); }));
    ASSERT_TRUE(w.post([done] { done->set_value(); }));
    release.set_value();
  }
  EXPECT_EQ(ran.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace worker
