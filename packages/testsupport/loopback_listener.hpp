#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// IdleListener listens on the IPv4 loopback and accepts only when asked: the kernel completes
// connections up to the backlog and they wait there, as with a peer that is up but never answers.
class IdleListener {
 public:
  explicit IdleListener(int backlog = 64);
  ~IdleListener();
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;

  // port is 0 when the listener could not be set up.
  std::uint16_t port() const { return port_; }
  // acceptOne accepts a connection that is waiting, if there is one, and returns its descriptor
  // (the caller closes it), or -1.
  int acceptOne() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// FullBacklogListener listens on the IPv4 loopback, never accepts by itself, and has its backlog
// filled by connections of its own, so that a further connection attempt gets no answer: what a
// peer that hangs looks like to a client.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  // full tells whether the backlog could be filled; tests that need it skip otherwise.
  bool full() const { return full_; }
  std::uint16_t port() const { return listener_.port(); }
  // address is "127.0.0.1:port".
  std::string address() const;
  // makeRoom accepts and closes every queued connection, so that a retried attempt gets in.
  void makeRoom();

 private:
  IdleListener listener_;
  std::vector<int> fillers_;
  bool full_ = false;
};

// AcceptingListener listens on the IPv4 loopback (or ::1 with ipv6) and accepts every connection
// at once on a thread of its own, closing and counting it: a peer that is up and takes connections.
class AcceptingListener {
 public:
  explicit AcceptingListener(bool ipv6 = false);
  ~AcceptingListener();
  AcceptingListener(const AcceptingListener&) = delete;
  AcceptingListener& operator=(const AcceptingListener&) = delete;

  // ok is false when the listener could not be set up, as where there is no such address.
  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe whose write end, closed, ends the thread
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// freeLoopbackPort is a port of the loopback address (::1 with ipv6) on which nothing listened a
// moment ago, or 0 when there is no such address.
std::uint16_t freeLoopbackPort(bool ipv6 = false);

}  // namespace testsupport
