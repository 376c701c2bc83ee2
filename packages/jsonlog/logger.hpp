#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "jsonlog/attr.hpp"
#include "linewriter/line_writer.hpp"
#include "walltime/time.hpp"

namespace jsonlog {

// Level orders events by severity; events below INFO are dropped.
enum class Level : int { debug = -4, info = 0, warn = 4, error = 8 };

// levelName is "DEBUG", "INFO", "WARN" or "ERROR", with "+n" for a level between two of them.
std::string levelName(Level level);

// Logger writes one JSON object per event and line to a file descriptor: "time" (local zone),
// "level", "msg", then the attributes in the caller's order. Logging never waits for the
// descriptor: lines go out whole and in order through a LineWriter, wait in its bounded buffer
// while the reader does not keep up, and are dropped beyond it; the next line that gets through
// then ends with "dropped_lines", how many were lost. Failed writes are ignored.
class Logger {
 public:
  using Clock = std::function<walltime::Time()>;

  // out must outlive the logger.
  explicit Logger(linewriter::LineWriter& out, Clock clock = &walltime::Time::now);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::info, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::error, msg, attrs);
  }

 private:
  Clock clock_;
  linewriter::LineWriter& out_;
};

}  // namespace jsonlog
