#pragma once

#include "config/config.hpp"
#include "jsonlog/logger.hpp"
#include "linewriter/line_writer.hpp"

namespace velmora {

// Outputs are the writers of standard output and standard error, made by the process entry.
struct Outputs {
  linewriter::LineWriter& stdoutLines;
  linewriter::LineWriter& stderrLines;
};

// runAgent serves the identity, health and liveness routes of cfg until SIGINT or SIGTERM, or
// until the listener fails, then shuts down gracefully within 5 seconds and ends the process:
// exit status 0 after a signal, 1 after a bind or accept failure. It never returns, so that
// connections still running at the end cannot outlive what they use. logger writes to
// outputs.stdoutLines; the HTTP server's diagnostics go to outputs.stderrLines.
[[noreturn]] void runAgent(jsonlog::Logger& logger, Outputs outputs, const config::Config& cfg);

}  // namespace velmora
