#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "worker/worker.hpp"

namespace linewriter {

// LineWriter hands whole lines to a file descriptor from a worker's thread, so that a reader that
// stops reading (a full pipe, a stuck terminal) never holds up the threads that write lines.
// Several writers may share one worker; a stalled descriptor then holds up the others' lines too.
//
// Each line goes out in one write, whole and in the order queued. While the descriptor does not
// take them, lines wait in a buffer of a fixed number of bytes; a line that finds no room is
// dropped and counted, and the count is handed to the next line that is queued, so that it can
// say how many went missing. The writer works on its own duplicate of the descriptor and never
// changes the descriptor's flags, which other processes may share.
class LineWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  // thread must outlive the writer.
  LineWriter(worker::Worker& thread, int fd, std::size_t capacityBytes = kDefaultCapacity);
  // The destructor waits up to a second for the queued lines; whatever the descriptor has not
  // taken by then is left to the worker's thread, which ends once it has written it.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // push queues the line that make returns; make is called with the number of lines dropped
  // since the last line queued. It never waits for the descriptor. It reports whether the line
  // was queued; a failed write later loses the line without a report, as a direct write would.
  template <class Make>
  bool push(Make&& make) {
    std::lock_guard<std::mutex> lock(state_->mu);
    return enqueueLocked(std::forward<Make>(make)(state_->dropped));
  }

  // flush waits until every queued line has been written, or failed, or deadline has passed,
  // and reports whether nothing is left.
  bool flush(std::chrono::steady_clock::time_point deadline);

  // State is what the worker's thread shares with the owner; the thread may outlive the owner.
  struct State {
    int fd = -1;
    bool ownsFd = false;
    std::size_t capacity = 0;
    std::mutex mu;
    std::condition_variable drained;  // the queue became empty
    std::deque<std::string> lines;
    std::size_t bytes = 0;  // queued, including the line being written
    bool draining = false;  // a job on the worker writes the queue out
    bool closing = false;
    std::uint64_t dropped = 0;
  };

 private:
  bool enqueueLocked(std::string line);

  worker::Worker& thread_;
  std::shared_ptr<State> state_;
};

// stampedLines queues each text on out as one line that starts with the local date and time as
// year/month/day hours:minutes:seconds and a blank, and ends, when lines were dropped before it,
// with " (N lines dropped)". out must outlive the function.
std::function<void(std::string_view)> stampedLines(LineWriter& out);

}  // namespace linewriter
