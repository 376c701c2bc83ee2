#include "linewriter/line_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

namespace linewriter {
namespace {

using namespace std::chrono_literals;

constexpr auto kCloseWait = 1s;

// writeWhole writes all of line, waiting as long as the descriptor needs; a failed write loses
// the line.
void writeWhole(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the shared description non-blocking: wait here instead of spinning.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

void run(std::shared_ptr<LineWriter::State> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    s->wake.wait(lock, [&] { return !s->lines.empty() || s->closing; });
    if (s->lines.empty()) break;
    std::string line = std::move(s->lines.front());
    s->lines.pop_front();
    s->writing = true;
    lock.unlock();
    writeWhole(s->fd, line);
    lock.lock();
    s->writing = false;
    s->bytes -= line.size();
    if (s->lines.empty()) s->drained.notify_all();
  }
  if (s->ownsFd) ::close(s->fd);
}

}  // namespace

LineWriter::LineWriter(int fd, std::size_t capacityBytes) : state_(std::make_shared<State>()) {
  // A duplicate of its own lets the writer outlive the owner's descriptor, which may be closed
  // and its number reused while a line is still stuck in a write. Without a descriptor to spare
  // the writer uses the given one.
  const int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  state_->fd = own >= 0 ? own : fd;
  state_->ownsFd = own >= 0;
  state_->capacity = capacityBytes;

  // The thread takes no signals: they belong to the threads that handle them, and a blocking
  // write is then never cut short.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(run, state_).detach();
  } catch (const std::system_error&) {
    // No thread: lines stay queued up to the bound and are dropped beyond it.
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LineWriter::~LineWriter() {
  flush(std::chrono::steady_clock::now() + kCloseWait);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_all();
}

bool LineWriter::enqueueLocked(std::string line) {
  State& s = *state_;
  // An empty buffer takes any line, so that a long line is never lost to a reader that keeps up.
  if (s.bytes > 0 && (line.size() > s.capacity || s.bytes > s.capacity - line.size())) {
    ++s.dropped;
    return false;
  }
  s.dropped = 0;
  s.bytes += line.size();
  s.lines.push_back(std::move(line));
  s.wake.notify_one();
  return true;
}

bool LineWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->drained.wait_until(lock, deadline,
                                    [&] { return state_->lines.empty() && !state_->writing; });
}

}  // namespace linewriter
