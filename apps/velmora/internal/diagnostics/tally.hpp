#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace velmora::diagnostics {

// Tally counts failures of one kind and says when they are worth a log line: the first at once,
// then at most one line a period, each with how many happened since the line before and the
// latest reason.
class Tally {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::minutes(1);

  struct Line {
    std::size_t count;
    std::string reason;
  };

  // add counts count failures at once (one by default), of which reason is the latest.
  void add(std::string reason, std::size_t count = 1) {
    pending_ += count;
    reason_ = std::move(reason);
  }

  // due returns the line to write at now, if one is owed.
  std::optional<Line> due(Clock::time_point now) {
    if (pending_ == 0 || (lastLine_ && now - *lastLine_ < kPeriod)) return std::nullopt;
    lastLine_ = now;
    return Line{std::exchange(pending_, 0), std::move(reason_)};
  }

 private:
  std::size_t pending_ = 0;
  std::string reason_;
  std::optional<Clock::time_point> lastLine_;
};

}  // namespace velmora::diagnostics
