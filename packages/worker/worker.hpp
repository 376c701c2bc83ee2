#pragma once

#include <functional>
#include <memory>

namespace worker {

// Worker runs jobs one at a time, in the order posted, on a thread of its own that starts when a
// job arrives and ends once none has arrived for a short while: a process with nothing to do
// runs no thread for it. Jobs may block; that holds up only the jobs queued behind them.
class Worker {
 public:
  Worker();
  // Jobs already posted still run; the thread ends after the last of them.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // post queues job and reports whether a thread will run it; when no thread can be started the
  // job is not kept, and the next post tries again.
  bool post(std::function<void()> job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace worker
