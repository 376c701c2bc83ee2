#include "worker/worker.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace worker {

struct Worker::State {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool running = false;  // a thread exists and will look at jobs again
  bool closing = false;
};

namespace {

// A thread lingers this long after its last job, so that a burst of jobs does not start one
// thread per job.
constexpr auto kLinger = std::chrono::milliseconds(200);

void run(std::shared_ptr<Worker::State> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (s->jobs.empty() &&
        !s->wake.wait_for(lock, kLinger, [&] { return !s->jobs.empty() || s->closing; })) {
      break;
    }
    if (s->jobs.empty()) break;  // closing, nothing left
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    // A job that throws has nobody to tell; the jobs behind it and the process go on.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // whatever the job holds is released off the owner's threads, too
    lock.lock();
  }
  s->running = false;
}

}  // namespace

Worker::Worker() : state_(std::make_shared<State>()) {}

Worker::~Worker() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_all();
}

bool Worker::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->jobs.push_back(std::move(job));
  if (state_->running) {
    state_->wake.notify_one();
    return true;
  }
  // The thread takes no signals: they belong to the threads that handle them, and a blocking
  // call in a job is then never cut short.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(run, state_).detach();
    state_->running = true;
  } catch (const std::system_error&) {
    state_->jobs.pop_back();
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return state_->running;
}

}  // namespace worker
