/*
 * Formats an endpoint as "host:port"; brackets keep an IPv6 address's colons apart from the port,
 * as in "[::1]:80".
 */
#include "httpserver/options.hpp"

#include <string>

namespace httpserver {

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace httpserver
