#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace testsupport {

// TcpState is the kernel's number for the state of a TCP socket.
enum class TcpState : int { established = 0x01, synSent = 0x02, timeWait = 0x06, listen = 0x0A };

// TcpSocket is one TCP socket of this network namespace as the kernel lists it. A test reads
// these to see events that happen inside another process, or inside the kernel, without a hook in
// the code under test: a connection accepted, a request read, a connection attempt, a listener
// closed.
struct TcpSocket {
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  int state = 0;            // a TcpState, or another of the kernel's states
  std::size_t unread = 0;   // bytes received but not yet read; for a listener, its queue
  unsigned long inode = 0;  // 0 while no process holds the socket, as before its accept
  std::size_t unacked = 0;  // bytes written but not yet acknowledged by the peer, sent or not

  bool in(TcpState s) const { return state == static_cast<int>(s); }
};

// tcpSockets lists the IPv4 and IPv6 TCP sockets (/proc/net/tcp and tcp6).
std::vector<TcpSocket> tcpSockets();

// listening tells whether a socket listens on port.
bool listening(std::uint16_t port);
// serverEnd is the server's end of the connection that the client's port clientPort made to
// serverPort, if it exists.
std::optional<TcpSocket> serverEnd(std::uint16_t serverPort, std::uint16_t clientPort);
// socketInodes are the inodes of the sockets that process pid holds.
std::set<unsigned long> socketInodes(pid_t pid);

// waitUntil checks condition every few milliseconds until it holds or the limit passes, and
// reports whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace testsupport
