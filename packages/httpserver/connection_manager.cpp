#include "httpserver/connection_manager.hpp"

#include <vector>

#include "httpserver/connection.hpp"

namespace httpserver {

void ConnectionManager::closeIdle() {
  std::vector<Connection*> idle;  // ending one removes it from the set
  for (Connection* connection : connections_) {
    if (connection->idle()) idle.push_back(connection);
  }
  for (Connection* connection : idle) connection->endIdle();
}

void ConnectionManager::stopAll() {
  // Closing only starts here; each connection leaves the set from its own coroutine.
  for (Connection* connection : std::vector<Connection*>(connections_.begin(), connections_.end()))
    connection->stop();
}

}  // namespace httpserver
