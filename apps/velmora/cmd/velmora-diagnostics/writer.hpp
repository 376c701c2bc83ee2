#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "diagnostics/link.hpp"

#include "config/config.hpp"
#include "diagnostics/settings.hpp"
#include "jsonlog/logger.hpp"
#include "linewriter/line_writer.hpp"

namespace velmora::diagnostics {

// WriterSetup is what the process entry hands to the writer.
struct WriterSetup {
  const config::Config& cfg;
  const Settings& settings;
  const std::string& configPath;
  // once: print the first snapshot to out instead of writing the file, then end.
  bool once = false;
  linewriter::LineWriter* out = nullptr;
  // timeout: how long -once waits for its first message.
  std::chrono::seconds timeout{10};
  // tls: the TLS setup of a wss:// link, made from the settings at start.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// runWriter keeps the snapshot file current from rosbridge's diagnostics until SIGINT or SIGTERM
// and returns the exit status.
int runWriter(jsonlog::Logger& logger, const WriterSetup& setup);

}  // namespace velmora::diagnostics
