#include "httpserver/options.hpp"

#include <cstdint>
#include <ctime>
#include <string>

namespace httpserver {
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

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::function<void(std::string_view)> stampedLines(linewriter::LineWriter& out) {
  return [&out](std::string_view text) {
    const std::time_t now = std::time(nullptr);
    // The serving thread must not wait for a reader that has stalled, so the line is queued.
    out.push([&](std::uint64_t dropped) { return stampedLine(text, now, dropped); });
  };
}

}  // namespace httpserver
