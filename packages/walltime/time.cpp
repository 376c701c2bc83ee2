/*
 * Converts between instants, calendar fields, system clock values and text. An instant is a count
 * of whole seconds from 0001-01-01 plus nanoseconds from 0 to 999999999 that count forward, even
 * for instants before that date. Calendar work goes through days relative to 1970-01-01, with
 * divisions that round down so that earlier dates need no special case. Arithmetic that leaves the
 * 64-bit range saturates instead of wrapping. The parser and the formatters are built on these
 * conversions, and the parser reports bad input as an error value.
 */
#include "walltime/time.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

namespace walltime {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kDaysToUnixEpoch = 719'162;
// 62135596800 seconds: the distance between seconds_ and Unix time.
constexpr std::int64_t kSecondsToUnixEpoch = kDaysToUnixEpoch * kSecondsPerDay;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so a quotient with a remainder and mixed signs is one too
  // high: -1 / 86400 gives 0, and the day before the epoch must be -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Built on %, not on floorDiv(a, b) * b, which overflows for the most negative a.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  // The result takes the sign of b: floorMod(-1, 86400) is 86399, the last second of the previous
  // day.
  const std::int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

// std::chrono's calendar reaches only the years -32767..32767. The Gregorian calendar repeats
// every 400 years (146097 days), so a date is moved by whole cycles into that range and back.
constexpr std::int64_t kDaysPer400Years = 146'097;

// daysFromCivil counts days from 1970-01-01 to the given proleptic Gregorian date (month 1..12,
// day within the month).
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Leaves a year from 0 to 399. For 2024 there are 5 cycles and year 24, and 5 * 146097 days are
  // added back.
  const std::int64_t cycles = floorDiv(y, 400);
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(y - cycles * 400)},
                                         std::chrono::month{static_cast<unsigned>(m)},
                                         std::chrono::day{static_cast<unsigned>(d)}};
  return std::chrono::sys_days{date}.time_since_epoch().count() + cycles * kDaysPer400Years;
}

// The year is 64 bits wide because seconds_ spans about 292 billion years either way, far beyond
// an int.
struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civilFromDays(std::int64_t z) {
  // Rounding down leaves 0 to 146096 days, a date from 1970 to 2369. For z = -1 that is 2369-12-31
  // with a cycle of -1, giving 1969-12-31.
  const std::int64_t cycles = floorDiv(z, kDaysPer400Years);
  const std::chrono::year_month_day date{
      std::chrono::sys_days{std::chrono::days{z - cycles * kDaysPer400Years}}};
  return {static_cast<int>(date.year()) + cycles * 400, static_cast<int>(unsigned{date.month()}),
          static_cast<int>(unsigned{date.day()})};
}

int daysIn(std::int64_t year, int month) {
  // Month lengths repeat every 400 years, so the reduced year has the same February: 1900 becomes
  // 300 (28 days), 2000 becomes 0 (29 days).
  const std::chrono::year_month_day_last last{
      std::chrono::year{static_cast<int>(floorMod(year, 400))},
      std::chrono::month_day_last{std::chrono::month{static_cast<unsigned>(month)}}};
  return static_cast<int>(unsigned{last.day()});
}

// Pads with zeros to width but never cuts a longer number: 7 with width 2 gives "07". v must not
// be negative, as the digits come from v % 10.
void appendDigits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// quoteForError shows a caller's text inside an error message: bounded in length and with bytes
// that would garble a log line or terminal written as \xNN.
std::string quoteForError(std::string_view text) {
  constexpr std::size_t kMax = 64;
  std::string q = "\"";
  for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The quote and the backslash are escaped as well, so the text can neither end the quotation
    // nor imitate an escape; a newline shows as \x0a.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      q += "\\x";
      q += kHex[c >> 4];
      q += kHex[c & 0xf];
    } else {
      q += static_cast<char>(c);
    }
  }
  // The dots stand outside the closing quote, so they cannot be taken for part of the text.
  q += text.size() > kMax ? "\"..." : "\"";
  return q;
}

}  // namespace

Time Time::now() { return fromSysTime(std::chrono::system_clock::now()); }

Reading readClocks() {
  const auto monotonic = std::chrono::steady_clock::now().time_since_epoch();
  // The two clocks are read one after the other, so the pair is close together but not one single
  // instant.
  return Reading{Time::now(), std::chrono::duration_cast<Duration>(monotonic)};
}

Time Time::fromUnix(std::int64_t seconds, std::int32_t nanoseconds) {
  Time t;
  // The constant is positive, so the sum can only overflow upward, and the latest representable
  // instant is the result.
  if (__builtin_add_overflow(seconds, kSecondsToUnixEpoch, &t.seconds_)) {
    t.seconds_ = kMaxInt64;
    t.nanos_ = static_cast<std::int32_t>(kNanosPerSecond - 1);
    return t;
  }
  // Going through add lets nanoseconds be negative or exceed a second: fromUnix(5, -1) is 4 s and
  // 999999999 ns.
  return t.add(Duration(nanoseconds));
}

Time Time::fromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const std::int64_t ns = t.time_since_epoch().count();
  // Rounding down keeps the nanosecond part non-negative: -1 ns becomes second -1 with 999999999
  // ns.
  return fromUnix(floorDiv(ns, kNanosPerSecond),
                  static_cast<std::int32_t>(floorMod(ns, kNanosPerSecond)));
}

Time Time::fromCivil(int year, int month, int day, int hour, int minute, int second,
                     std::int32_t nanosecond) {
  // Every carry stays far inside 64 bits because each field starts as a 32-bit value.
  std::int64_t ns = nanosecond;
  // Out-of-range fields carry into the next larger one, from the smallest up, and negative ones
  // borrow from it.
  std::int64_t sec = std::int64_t{second} + floorDiv(ns, kNanosPerSecond);
  ns = floorMod(ns, kNanosPerSecond);
  std::int64_t min = std::int64_t{minute} + floorDiv(sec, 60);
  sec = floorMod(sec, 60);
  std::int64_t hr = std::int64_t{hour} + floorDiv(min, 60);
  min = floorMod(min, 60);
  std::int64_t d = std::int64_t{day} + floorDiv(hr, 24);
  hr = floorMod(hr, 24);
  std::int64_t m0 = std::int64_t{month} - 1;
  const std::int64_t y = std::int64_t{year} + floorDiv(m0, 12);
  m0 = floorMod(m0, 12);
  // The day is added to the first of the month as a plain count, so it may lie outside the month.
  // Month 14, day 0 of 2023 becomes February 2024 less one day: 2024-01-31.
  const std::int64_t days = daysFromCivil(y, m0 + 1, 1) + (d - 1) + kDaysToUnixEpoch;
  Time t;
  t.seconds_ = days * kSecondsPerDay + hr * 3600 + min * 60 + sec;
  t.nanos_ = static_cast<std::int32_t>(ns);
  return t;
}

std::int64_t Time::unixSeconds() const {
  std::int64_t s;
  // Instants too early for a 64-bit Unix time give the smallest value.
  if (__builtin_sub_overflow(seconds_, kSecondsToUnixEpoch, &s)) return kMinInt64;
  return s;
}

std::int64_t Time::year() const {
  // Works from seconds_ directly, so the saturation in unixSeconds does not affect the year.
  return civilFromDays(floorDiv(seconds_, kSecondsPerDay) - kDaysToUnixEpoch).year;
}

Time Time::add(Duration d) const {
  const std::int64_t count = d.count();
  // Both terms are below one second, so their sum carries at most 1. Adding -300 ms to a nanos_ of
  // 200000000 gives 900000000 and a carry of -1.
  std::int64_t ns = std::int64_t{nanos_} + floorMod(count, kNanosPerSecond);
  std::int64_t carry = floorDiv(count, kNanosPerSecond) + floorDiv(ns, kNanosPerSecond);
  ns = floorMod(ns, kNanosPerSecond);
  Time t;
  if (__builtin_add_overflow(seconds_, carry, &t.seconds_)) {
    if (carry > 0) {
      t.seconds_ = kMaxInt64;
      t.nanos_ = static_cast<std::int32_t>(kNanosPerSecond - 1);
    } else {
      t.seconds_ = kMinInt64;
      t.nanos_ = 0;
    }
    return t;
  }
  t.nanos_ = static_cast<std::int32_t>(ns);
  return t;
}

Duration Time::sub(Time earlier) const {
  const bool later = *this > earlier;
  // The sign is settled by comparison beforehand, because after an overflow the difference no
  // longer tells it.
  const Duration saturated = later ? Duration::max() : Duration::min();
  std::int64_t ds;
  if (__builtin_sub_overflow(seconds_, earlier.seconds_, &ds)) return saturated;
  std::int64_t dn = std::int64_t{nanos_} - earlier.nanos_;
  // Give both parts one sign so that an overflow of the whole shows in each step.
  if (ds > 0 && dn < 0) {
    // For 5.1 s - 3.9 s, the parts 2 and -800000000 become 1 and 200000000.
    --ds;
    dn += kNanosPerSecond;
  } else if (ds < 0 && dn > 0) {
    // The smallest Duration shows the need: -9223372037 s and +145224192 ns would overflow in the
    // multiplication although the total fits, while -9223372036 s and -854775808 ns do not.
    ++ds;
    dn -= kNanosPerSecond;
  }
  std::int64_t total;
  if (__builtin_mul_overflow(ds, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, dn, &total)) {
    return saturated;
  }
  return Duration(total);
}

void appendRFC3339(std::string& out, Time t, int offsetSeconds) {
  // Shifting the instant by the offset lets the UTC calendar code produce the local fields.
  const Time local = t.add(std::chrono::seconds(offsetSeconds));
  const std::int64_t secs = local.unixSeconds();
  const std::int64_t days = floorDiv(secs, kSecondsPerDay);
  const std::int64_t sod = floorMod(secs, kSecondsPerDay);
  const Civil c = civilFromDays(days);
  std::int64_t y = c.year;
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  appendDigits(out, y, 4);
  out.push_back('-');
  appendDigits(out, c.month, 2);
  out.push_back('-');
  appendDigits(out, c.day, 2);
  out.push_back('T');
  appendDigits(out, sod / 3600, 2);
  out.push_back(':');
  appendDigits(out, sod / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, sod % 60, 2);
  if (std::int32_t ns = local.nanosecond(); ns != 0) {
    int width = 9;
    // Ends because ns is not 0. Width shrinks with each zero removed, so leading zeros survive:
    // 5000000 becomes 5 with width 3, written ".005".
    while (ns % 10 == 0) {
      ns /= 10;
      --width;
    }
    out.push_back('.');
    appendDigits(out, ns, width);
  }
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  // Widened before negation, since the most negative int has no positive counterpart.
  const std::int64_t abs = offsetSeconds < 0 ? -std::int64_t{offsetSeconds} : offsetSeconds;
  out.push_back(offsetSeconds < 0 ? '-' : '+');
  appendDigits(out, abs / 3600, 2);
  out.push_back(':');
  appendDigits(out, abs / 60 % 60, 2);
}

std::string formatRFC3339(Time t, int offsetSeconds) {
  std::string out;
  // A four-digit year with nine fraction digits and a numeric offset takes 35 characters.
  out.reserve(36);
  appendRFC3339(out, t, offsetSeconds);
  return out;
}

void putHTTPDate(char* out, Time t) {
  static constexpr std::string_view kDays = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::int64_t days = floorDiv(t.unixSeconds(), kSecondsPerDay);
  const std::int64_t sod = floorMod(t.unixSeconds(), kSecondsPerDay);
  const Civil c = civilFromDays(days);
  // The template has room for exactly four year digits.
  const std::int64_t year = std::clamp<std::int64_t>(c.year, 0, 9999);
  // Written in place: a server writes one on every answer.
  char text[] = "Www, DD Mmm YYYY HH:MM:SS GMT";
  auto two = [&](int at, std::int64_t n) {
    text[at] = static_cast<char>('0' + n / 10 % 10);
    text[at + 1] = static_cast<char>('0' + n % 10);
  };
  // Rounding down makes the weekday right before 1970 too: day -1 gives index 6, "Wed".
  kDays.copy(text, 3, static_cast<std::size_t>(3 * floorMod(days, 7)));
  two(5, c.day);
  kMonths.copy(text + 8, 3, static_cast<std::size_t>(3 * (c.month - 1)));
  two(12, year / 100);
  two(14, year % 100);
  two(17, sod / 3600);
  two(20, sod / 60 % 60);
  two(23, sod % 60);
  // out must have room for kHTTPDateSize bytes.
  std::memcpy(out, text, kHTTPDateSize);
}

int localOffsetSeconds(Time t) {
  // tzset makes a changed TZ variable count, which localtime_r alone need not notice.
  tzset();
  const std::time_t secs = static_cast<std::time_t>(t.unixSeconds());
  std::tm tm{};
  // Fails when the year does not fit in a tm; the offset is then taken as UTC.
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

errors::Result<Time> parseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return errors::Result<Time>{
        Time{}, errors::Error("invalid RFC 3339 timestamp " + quoteForError(text) + ": " +
                              std::string(reason))};
  };
  std::size_t pos = 0;
  // Reads exactly n digits at pos. Like literal below, it moves pos only on success, so a failed
  // attempt leaves the position for another alternative.
  auto digits = [&](std::size_t n, int& value) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    value = v;
    pos += n;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) ||
      !literal('T') || !digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') ||
      !digits(2, second)) {
    return fail("expected the form YYYY-MM-DDTHH:MM:SS followed by a zone designator");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  // Relies on the month check above, since daysIn needs a month from 1 to 12.
  if (day < 1 || day > daysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second written as 60 is rejected.
  if (second > 59) return fail("second out of range");

  std::int32_t nanos = 0;
  if (literal('.')) {
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below the resolution and are dropped.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return fail("expected a digit after the decimal point");
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, to 500000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  int offset = 0;
  if (literal('Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !literal(':') || !digits(2, om)) {
      return fail("expected a zone offset of the form +hh:mm or -hh:mm");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else if (pos == text.size()) {
    return fail("missing zone designator (\"Z\" or an offset such as +02:00)");
  } else {
    return fail("expected a zone designator (\"Z\" or an offset such as +02:00)");
  }
  if (pos != text.size()) return fail("unexpected text after the zone designator");

  // The fields are local time, so the offset is subtracted to reach UTC: 12:00:00+02:00 is
  // 10:00:00Z.
  return {Time::fromCivil(year, month, day, hour, minute, second, nanos)
              .add(std::chrono::seconds(-offset)),
          std::nullopt};
}

std::string formatDuration(Duration d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  // The magnitude as unsigned, so that the most negative duration has one too.
  std::uint64_t u = count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count)
                              : static_cast<std::uint64_t>(count);
  // Filled from the end backwards, so units are put before their digits and the smallest part
  // comes first; w is the index of the first character in use. The longest result,
  // "-2562047h47m16.854775808s", takes 25 characters.
  char buf[40];
  int w = sizeof buf;
  auto put = [&](char c) { buf[--w] = c; };
  auto putInt = [&](std::uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  };
  // putFrac writes the lowest prec digits of v as a fraction without trailing zeros and returns
  // the rest of v.
  auto putFrac = [&](std::uint64_t v, int prec) {
    bool printed = false;
    for (int i = 0; i < prec; ++i) {
      const char digit = static_cast<char>('0' + v % 10);
      // Zeros are skipped until the first other digit from the right, and without one there is no
      // point either. 1500 ns with prec 3 writes ".5" and returns 1, giving "1.5µs".
      printed = printed || digit != '0';
      if (printed) put(digit);
      v /= 10;
    }
    if (printed) put('.');
    return v;
  };

  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    put('s');
    if (u < 1000) {
      put('n');
    } else if (u < 1'000'000) {
      prec = 3;
      // U+00B5 MICRO SIGN in UTF-8, written backwards.
      put('\xb5');
      put('\xc2');
    } else {
      prec = 6;
      put('m');
    }
    putInt(putFrac(u, prec));
  } else {
    put('s');
    // 90.5 s leaves ".5" and 90 whole seconds, which become 30 and one minute: "1m30.5s". Smaller
    // units stay even when zero, so an hour is "1h0m0s".
    u = putFrac(u, 9);
    putInt(u % 60);
    u /= 60;
    if (u > 0) {
      put('m');
      putInt(u % 60);
      u /= 60;
      if (u > 0) {
        put('h');
        putInt(u);
      }
    }
  }
  // Put last because the buffer grows towards the front.
  if (count < 0) put('-');
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace walltime
