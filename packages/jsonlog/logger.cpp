/*
 * Builds one JSON line per event and hands it to the line writer. log takes the time, quotes
 * strings through appendQuoted and leaves the object open; the writer then calls back with the
 * number of lines lost since the last queued one, so that the count can still go in before the
 * closing brace.
 */
#include "jsonlog/logger.hpp"

#include <charconv>
#include <utility>

#include "jsonlog/escape.hpp"

namespace jsonlog {

std::string levelName(Level level) {
  const int v = static_cast<int>(level);
  auto named = [v](const char* name, Level base) {
    const int delta = v - static_cast<int>(base);
    return delta == 0 ? std::string(name) : std::string(name) + "+" + std::to_string(delta);
  };
  // A level takes the nearest name at or below it: 3 gives INFO+3 and 10 gives ERROR+2.
  if (v < static_cast<int>(Level::info)) return named("DEBUG", Level::debug);
  if (v < static_cast<int>(Level::warn)) return named("INFO", Level::info);
  if (v < static_cast<int>(Level::error)) return named("WARN", Level::warn);
  return named("ERROR", Level::error);
}

Logger::Logger(linewriter::LineWriter& out, Clock clock) : clock_(std::move(clock)), out_(out) {}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::info) return;
  const walltime::Time now = clock_();

  std::string line;
  line.reserve(128);
  line += R"({"time":")";
  walltime::appendRFC3339(line, now, walltime::localOffsetSeconds(now));
  line += R"(","level":)";
  appendQuoted(line, levelName(level));
  line += R"(,"msg":)";
  appendQuoted(line, msg);
  for (const Attr& attr : attrs) {
    line += ',';
    appendQuoted(line, attr.key);
    line += ':';
    if (const auto* text = std::get_if<std::string_view>(&attr.value)) {
      appendQuoted(line, *text);
    } else if (const auto* number = std::get_if<std::uint64_t>(&attr.value)) {
      // The largest 64-bit value has 20 digits, so it fits.
      char digits[24];
      const auto res = std::to_chars(digits, digits + sizeof digits, *number);
      line.append(digits, res.ptr);
    } else {
      appendQuoted(line, std::get<errors::Error>(attr.value).text());
    }
  }
  // push runs this before it returns and under the writer's lock, so the reference to line stays
  // valid and the count cannot change meanwhile.
  out_.push([&line](std::uint64_t dropped) {
    if (dropped > 0) {
      line += R"(,"dropped_lines":)";
      char digits[24];
      const auto res = std::to_chars(digits, digits + sizeof digits, dropped);
      line.append(digits, res.ptr);
    }
    line += "}\n";
    return std::move(line);
  });
}

}  // namespace jsonlog
