#pragma once

#include "config/config.hpp"
#include "jsonlog/logger.hpp"

namespace velmora {

// runAgent serves the identity, health and liveness routes of cfg until SIGINT or SIGTERM, or
// until the listener fails, then shuts down gracefully within 5 seconds and ends the process:
// exit status 0 after a signal, 1 after a bind or accept failure. It never returns, so that
// connections still running at the end cannot outlive what they use.
[[noreturn]] void runAgent(jsonlog::Logger& logger, const config::Config& cfg);

}  // namespace velmora
