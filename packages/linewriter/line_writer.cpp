#include "linewriter/line_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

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

// drain writes the queue out; it runs on the worker until the queue is empty.
void drain(const std::shared_ptr<LineWriter::State>& s) {
  std::unique_lock<std::mutex> lock(s->mu);
  while (!s->lines.empty()) {
    // The line stays queued while it is written, so that its bytes still count and flush waits.
    std::string_view line = s->lines.front();
    lock.unlock();
    writeWhole(s->fd, line);
    lock.lock();
    s->bytes -= line.size();
    s->lines.pop_front();
  }
  s->draining = false;
  s->drained.notify_all();
  if (s->closing && s->ownsFd) {
    ::close(s->fd);
    s->ownsFd = false;
  }
}

}  // namespace

LineWriter::LineWriter(worker::Worker& thread, int fd, std::size_t capacityBytes)
    : thread_(thread), state_(std::make_shared<State>()) {
  // A duplicate of its own lets the writer outlive the owner's descriptor, which may be closed
  // and its number reused while a line is still stuck in a write. Without a descriptor to spare
  // the writer uses the given one.
  const int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  state_->fd = own >= 0 ? own : fd;
  state_->ownsFd = own >= 0;
  state_->capacity = capacityBytes;
}

LineWriter::~LineWriter() {
  flush(std::chrono::steady_clock::now() + kCloseWait);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->closing = true;
  // A job still writing closes the descriptor when it is done.
  if (!state_->draining && state_->ownsFd) {
    ::close(state_->fd);
    state_->ownsFd = false;
  }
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
  // Without a thread the lines wait, up to the bound, for a later line to start one.
  if (!s.draining) s.draining = thread_.post([state = state_] { drain(state); });
  return true;
}

bool LineWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->drained.wait_until(lock, deadline, [&] { return state_->lines.empty(); });
}

namespace {

std::string stampedLine(std::string_view text, std::time_t now, std::uint64_t dropped) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 40);
  line.append(stamp, n).append(text);
  if (dropped > 0) line.append(" (").append(std::to_string(dropped)).append(" lines dropped)");
  line.push_back('\n');
  return line;
}

}  // namespace

std::function<void(std::string_view)> stampedLines(LineWriter& out) {
  return [&out](std::string_view text) {
    const std::time_t now = std::time(nullptr);
    // The caller's thread must not wait for a reader that has stalled, so the line is queued.
    out.push([&](std::uint64_t dropped) { return stampedLine(text, now, dropped); });
  };
}

}  // namespace linewriter
