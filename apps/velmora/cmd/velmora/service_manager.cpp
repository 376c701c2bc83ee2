#include "service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <cstdlib>

namespace velmora {

ServiceManager::ServiceManager(boost::asio::any_io_executor executor)
    : notifying_(std::getenv("NOTIFY_SOCKET") != nullptr) {
  std::uint64_t period = 0;
  // sd_watchdog_enabled also checks WATCHDOG_PID, so a watchdog meant for another process is
  // left alone.
  if (!notifying_ || ::sd_watchdog_enabled(0, &period) <= 0) return;
  // A period of a few microseconds would make the timer spin; one millisecond is the floor.
  watchdogInterval_ =
      std::max(std::chrono::microseconds(period / 2), std::chrono::microseconds(1000));
  watchdog_.emplace(std::move(executor));
  scheduleWatchdog();
}

void ServiceManager::ready(const std::string& address) {
  if (!notifying_) return;
  // A status line ends at a newline, and the address comes from the configuration.
  std::string status = "READY=1\nSTATUS=serving on " + address;
  std::replace(status.begin() + 8, status.end(), '\n', ' ');
  ::sd_notify(0, status.c_str());
}

void ServiceManager::stopping() {
  if (notifying_) ::sd_notify(0, "STOPPING=1\nSTATUS=shutting down");
}

void ServiceManager::scheduleWatchdog() {
  watchdog_->expires_after(watchdogInterval_);
  watchdog_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    // A failed ping has nowhere to be reported; the service manager notices the silence.
    ::sd_notify(0, "WATCHDOG=1");
    scheduleWatchdog();
  });
}

}  // namespace velmora
