#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace walltime {

// Duration is a signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Time is a wall-clock instant with nanosecond resolution, reaching from year 0001 far past 9999.
// The default value is the zero instant 0001-01-01T00:00:00Z.
class Time {
 public:
  constexpr Time() = default;

  // now reads the system wall clock (UTC, no monotonic part).
  static Time now();
  static Time fromUnix(std::int64_t seconds, std::int32_t nanoseconds);
  static Time fromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // fromCivil builds an instant from UTC calendar fields; out-of-range fields are normalised.
  static Time fromCivil(int year, int month, int day, int hour, int minute, int second,
                        std::int32_t nanosecond);

  bool isZero() const { return seconds_ == 0 && nanos_ == 0; }
  std::int64_t unixSeconds() const;
  std::int32_t nanosecond() const { return nanos_; }
  // year is the calendar year of the instant in UTC.
  std::int64_t year() const;

  // add and sub saturate at the extremes instead of overflowing.
  Time add(Duration d) const;
  Duration sub(Time earlier) const;

  friend constexpr auto operator<=>(const Time&, const Time&) = default;

 private:
  std::int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;    // 0..999999999
};

// Reading is one look at two clocks: the wall-clock instant, and the monotonic clock's time since
// an arbitrary fixed origin. Only the monotonic one measures elapsed time: it never jumps when
// the wall clock is set.
struct Reading {
  Time wall;
  Duration monotonic{};
};

// readClocks reads the wall clock and the monotonic clock.
Reading readClocks();

// Formatting and parsing are written out here rather than taken from std::chrono: g++ 12's library
// has neither std::format nor chrono::parse, and the layouts must match byte for byte (at most nine
// fraction digits, trailing zeros dropped, strict zone designators, years beyond 9999 refused).
// The calendar arithmetic underneath is std::chrono's.

// formatRFC3339 writes t shifted by offsetSeconds: up to nine fraction digits with trailing zeros
// dropped, no point for a whole second, "Z" for a zero offset, else +hh:mm or -hh:mm.
std::string formatRFC3339(Time t, int offsetSeconds = 0);
void appendRFC3339(std::string& out, Time t, int offsetSeconds = 0);
// putHTTPDate writes t's second at out as HTTP's Date field has it, kHTTPDateSize bytes:
// "Sat, 09 Mar 2024 07:05:03 GMT". Years are clamped to 0000..9999.
constexpr std::size_t kHTTPDateSize = 29;
void putHTTPDate(char* out, Time t);
// localOffsetSeconds is the local time zone's offset from UTC at instant t.
int localOffsetSeconds(Time t);
// parseRFC3339 accepts only a full date-time with a zone designator ("Z" or +hh:mm/-hh:mm) and an
// optional fraction of up to nine digits.
errors::Result<Time> parseRFC3339(std::string_view text);
// formatDuration writes d the way a person reads it: 5ms, 1.5s, 2m0s.
std::string formatDuration(Duration d);

}  // namespace walltime
