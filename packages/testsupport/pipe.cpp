/*
 * Wraps a pipe whose two ends can be closed separately, filled to capacity or read to the end. A
 * closed end is stored as -1, so closing it twice is harmless.
 */
#include "testsupport/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  read_ = fds[0];
  write_ = fds[1];
}

Pipe::~Pipe() {
  closeWrite();
  closeRead();
}

void Pipe::closeWrite() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

void Pipe::closeRead() {
  if (read_ >= 0) ::close(read_);
  read_ = -1;
}

std::size_t Pipe::fill() {
  const int flags = ::fcntl(write_, F_GETFL);
  ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, '#');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(write_, chunk.data(), chunk.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  ::fcntl(write_, F_SETFL, flags);
  return filled;
}

std::string Pipe::readAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(read_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string Pipe::drain() {
  // As long as this write end is open, the read never reaches the end.
  closeWrite();
  return readAll();
}

}  // namespace testsupport
