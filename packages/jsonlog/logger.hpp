#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "jsonlog/attr.hpp"
#include "walltime/time.hpp"

namespace jsonlog {

// Level orders events by severity; events below INFO are dropped.
enum class Level : int { debug = -4, info = 0, warn = 4, error = 8 };

// levelName is "DEBUG", "INFO", "WARN" or "ERROR", with "+n" for a level between two of them.
std::string levelName(Level level);

// Logger writes one JSON object per event and line to a file descriptor: "time" (local zone),
// "level", "msg", then the attributes in the caller's order. Each line goes out in one unbuffered
// write under a lock, so lines from several threads never interleave; failed writes are ignored.
class Logger {
 public:
  using Clock = std::function<walltime::Time()>;

  explicit Logger(int fd = 1, Clock clock = &walltime::Time::now);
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
  void write(std::string_view line);

  int fd_;
  Clock clock_;
  std::mutex mu_;
};

}  // namespace jsonlog
