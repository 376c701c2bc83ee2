#pragma once

#include <set>

namespace httpserver {

class Connection;

// ConnectionManager knows every live connection, so that a shutdown can end the idle ones and
// stop all. Use it on the server's executor only; connections add and remove themselves.
class ConnectionManager {
 public:
  ConnectionManager() = default;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  void add(Connection& connection) { connections_.insert(&connection); }
  // remove forgets a connection; a no-op when it is not known.
  void remove(Connection& connection) { connections_.erase(&connection); }
  bool empty() const { return connections_.empty(); }

  // closeIdle ends every idle connection in order; busy ones are left to finish.
  void closeIdle();
  // stopAll closes every connection at once.
  void stopAll();

 private:
  std::set<Connection*> connections_;
};

}  // namespace httpserver
