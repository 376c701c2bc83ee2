/*
 * Reads the kernel's socket tables and a process's descriptor links under /proc, so that tests can
 * observe connections from outside. The lookups by port take a new snapshot on each call, which
 * makes them suitable as conditions for waitUntil.
 */
#include "testsupport/tcp_table.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace testsupport {

namespace {

// readTable appends the sockets of one of the kernel's tables, whose lines read
// "sl: local:port remote:port st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ...".
void readTable(const char* path, std::vector<TcpSocket>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    unsigned localPort = 0, remotePort = 0, state = 0;
    unsigned long tx = 0, rx = 0, inode = 0;
    // Fields marked with * are skipped and not counted, hence 6. Addresses are matched as hex runs
    // of whatever length, which fits both IPv4 and IPv6 lines. Ports and state are hex too: 1F90
    // is port 8080 and 0A is a listener.
    if (std::sscanf(line.c_str(),
                    " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %x %lx:%lx %*x:%*x %*x %*u %*u %lu",
                    &localPort, &remotePort, &state, &tx, &rx, &inode) != 6) {
      continue;
    }
    out.push_back({static_cast<std::uint16_t>(localPort), static_cast<std::uint16_t>(remotePort),
                   static_cast<int>(state), static_cast<std::size_t>(rx), inode,
                   static_cast<std::size_t>(tx)});
  }
}

}  // namespace

std::vector<TcpSocket> tcpSockets() {
  std::vector<TcpSocket> sockets;
  readTable("/proc/net/tcp", sockets);
  readTable("/proc/net/tcp6", sockets);
  return sockets;
}

bool listening(std::uint16_t port) {
  for (const TcpSocket& s : tcpSockets()) {
    if (s.localPort == port && s.in(TcpState::listen)) return true;
  }
  return false;
}

std::optional<TcpSocket> serverEnd(std::uint16_t serverPort, std::uint16_t clientPort) {
  for (const TcpSocket& s : tcpSockets()) {
    // Both ends of a loopback connection are in the table; the client's own end has the two ports
    // the other way round and does not match.
    if (s.localPort == serverPort && s.remotePort == clientPort) return s;
  }
  return std::nullopt;
}

std::set<unsigned long> socketInodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that a descriptor closed between listing and reading is skipped
    // without ending the walk.
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    unsigned long inode = 0;
    if (!linkError && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) {
      inodes.insert(inode);
    }
  }
  return inodes;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so the condition is evaluated at least once even with a limit
    // of zero.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testsupport
