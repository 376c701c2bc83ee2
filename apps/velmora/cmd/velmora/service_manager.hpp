#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace velmora {

// ServiceManager tells the service manager that started the agent (NOTIFY_SOCKET set) when it is
// ready and when it stops, with a status text for people to read, and keeps its watchdog fed;
// without NOTIFY_SOCKET it does nothing at all: no timer, no thread, no system call.
class ServiceManager {
 public:
  // When the service manager asks for a watchdog (WATCHDOG_USEC, for this process), a timer on
  // executor pings at half the asked period, so that the pings stop when the event loop is stuck.
  explicit ServiceManager(boost::asio::any_io_executor executor);
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // ready reports that the listener is bound at address and takes connections.
  void ready(const std::string& address);
  // stopping reports that the graceful shutdown has begun.
  void stopping();

 private:
  void scheduleWatchdog();

  bool notifying_;
  std::optional<boost::asio::steady_timer> watchdog_;
  std::chrono::microseconds watchdogInterval_{};
};

}  // namespace velmora
