/*
 * Pins down the behaviour of Time and its formatters and parser with fixed instants, so nothing
 * here reads the system clock. Tables of inputs and expected values are looped over, and failure
 * messages carry the input so that a broken row can be found. Many expectations go through
 * formatRFC3339 or fromCivil, so a fault in either shows up in several tests at once. The tests
 * share no objects; the one process-wide state they touch is the TZ variable, which ScopedTZ sets
 * and puts back around each use.
 */
#include "walltime/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace walltime {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeTest, ZeroInstant) {
  const Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero, Time::fromCivil(1, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(zero.year(), 1);
  // 719162 days lie between 0001-01-01 and 1970-01-01, and 719162 * 86400 = 62135596800 seconds.
  EXPECT_EQ(zero.unixSeconds(), -62135596800);
  EXPECT_EQ(formatRFC3339(zero), "0001-01-01T00:00:00Z");
  // The Unix epoch is an ordinary instant: zero means year 1, so a Unix timestamp of 0 must not be
  // taken for an unset Time.
  EXPECT_FALSE(Time::fromUnix(0, 0).isZero());
  EXPECT_FALSE(zero.add(nanoseconds(1)).isZero());
}

TEST(TimeTest, FromUnixAndSysTimeAgree) {
  struct Case {
    std::int64_t ns;  // since 1970
    std::int64_t wantSeconds;
    std::int32_t wantNanos;
  };
  // Instants before 1970 round down to the second, because the nanosecond part stays in
  // 0..999999999: -1.5 s is held as -2 s plus 500000000 ns, not as -1 s minus 500000000 ns.
  const Case cases[] = {
      {0, 0, 0},
      {1, 0, 1},
      {-1, -1, 999'999'999},
      {1'700'000'000'123'456'789, 1'700'000'000, 123'456'789},
      {-1'500'000'000, -2, 500'000'000},
  };
  for (const Case& c : cases) {
    const Time t = Time::fromSysTime(std::chrono::sys_time<nanoseconds>(nanoseconds(c.ns)));
    EXPECT_EQ(t.unixSeconds(), c.wantSeconds) << c.ns;
    EXPECT_EQ(t.nanosecond(), c.wantNanos) << c.ns;
    EXPECT_EQ(t, Time::fromUnix(c.wantSeconds, c.wantNanos)) << c.ns;
  }
}

TEST(TimeTest, FromCivil) {
  struct Case {
    int y, mo, d, h, mi, s;
    std::int32_t ns;
    const char* want;
  };
  // In the row with every time field one past its range, 1000000000 ns gives one second, 60 s one
  // minute, 60 min one hour and 24 h one day, hence 01:01:01 on 2 January. Month 0 and day 0 carry
  // backwards in the same way, to the previous December and to the last day of the previous month.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, "1970-01-01T00:00:00Z"},
      {2024, 2, 29, 23, 59, 59, 999'999'999, "2024-02-29T23:59:59.999999999Z"},
      {9999, 12, 31, 23, 59, 59, 0, "9999-12-31T23:59:59Z"},
      {10000, 1, 1, 0, 0, 0, 0, "10000-01-01T00:00:00Z"},
      {0, 1, 1, 0, 0, 0, 0, "0000-01-01T00:00:00Z"},
      // Fields out of range carry into the next larger one.
      {2023, 2, 29, 0, 0, 0, 0, "2023-03-01T00:00:00Z"},
      {2023, 13, 1, 0, 0, 0, 0, "2024-01-01T00:00:00Z"},
      {2024, 1, 0, 0, 0, 0, 0, "2023-12-31T00:00:00Z"},
      {2024, 1, 1, 24, 60, 60, 1'000'000'000, "2024-01-02T01:01:01Z"},
      {2024, 1, 1, 0, 0, 0, -1, "2023-12-31T23:59:59.999999999Z"},
      {2024, 0, 1, 0, 0, 0, 0, "2023-12-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRFC3339(Time::fromCivil(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns)), c.want);
  }
}

TEST(TimeTest, Year) {
  struct Case {
    Time t;
    std::int64_t want;
  };
  // The last row steps one nanosecond back from the zero instant, where the stored count turns
  // negative; the year must come out as 0, so the division into days has to round down rather than
  // towards zero.
  const Case cases[] = {
      {Time::fromCivil(1, 1, 1, 0, 0, 0, 0), 1},
      {Time::fromCivil(2000, 12, 31, 23, 59, 59, 999'999'999), 2000},
      {Time::fromCivil(2001, 1, 1, 0, 0, 0, 0), 2001},
      {Time::fromCivil(10000, 1, 1, 0, 0, 0, 0), 10000},
      {Time().add(nanoseconds(-1)), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.year(), c.want) << formatRFC3339(c.t);
}

TEST(TimeTest, AddAndSubSaturate) {
  const Time t0 = Time::fromUnix(1'700'000'000, 0);
  EXPECT_EQ(t0.add(nanoseconds(1'500'000'001)), Time::fromUnix(1'700'000'001, 500'000'001));
  EXPECT_EQ(t0.add(nanoseconds(-1)), Time::fromUnix(1'699'999'999, 999'999'999));
  EXPECT_EQ(t0.add(seconds(5)).sub(t0), seconds(5));
  EXPECT_EQ(t0.sub(t0.add(seconds(5))), seconds(-5));
  // The nanosecond parts subtract to -999999998, so one second has to be borrowed: 1000000000 -
  // 999999998 = 2.
  EXPECT_EQ(Time::fromUnix(10, 1).sub(Time::fromUnix(9, 999'999'999)), nanoseconds(2));

  // A Duration spans about 292 years each way, much less than Time does. Two maximal steps
  // therefore give an instant that is still exact, but whose distance from t0 no longer fits and
  // must saturate.
  const Time far = t0.add(Duration::max()).add(Duration::max());
  const Time farBack = t0.add(Duration::min()).add(Duration::min());
  EXPECT_GT(far, t0.add(Duration::max()));
  EXPECT_EQ(far.sub(t0), Duration::max());
  EXPECT_EQ(farBack.sub(t0), Duration::min());
  EXPECT_EQ(t0.sub(Time()), Duration::max());  // about two thousand years
  EXPECT_EQ(Time().sub(t0), Duration::min());

  // At the ends of the range additions pin instead of wrapping.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The stored seconds count from year 1, so converting kMax Unix seconds adds 62135596800 and
  // would overflow; fromUnix has to pin at the top of the range here.
  const Time top = Time::fromUnix(kMax, 999'999'999);
  Time bottom = Time::fromUnix(std::numeric_limits<std::int64_t>::min(), 0);
  // The smallest Unix second is still 62135596800 s above the lowest storable one. Each step goes
  // down about 9223372037 s, so seven steps reach the end and the rest check that further ones
  // stay there.
  for (int i = 0; i < 10; ++i) bottom = bottom.add(Duration::min());
  EXPECT_GT(top, far);
  EXPECT_LT(bottom, farBack);
  EXPECT_EQ(top.add(Duration::max()), top);
  EXPECT_EQ(top.add(nanoseconds(1)), top);
  EXPECT_EQ(Time::fromUnix(kMax, 0).add(Duration::max()), top);
  EXPECT_EQ(bottom.add(Duration::min()), bottom);
  EXPECT_EQ(bottom.add(nanoseconds(-1)), bottom);
  // A pinned instant is still an ordinary value: stepping back into the range moves it by exactly
  // the amount added.
  EXPECT_EQ(bottom.add(nanoseconds(1)).sub(bottom), nanoseconds(1));
  // These years are roughly 292 billion away from zero, far outside a 32-bit int, so formatting
  // must cope with them; the test asks only for some text, not for a given form.
  EXPECT_FALSE(formatRFC3339(top).empty());
  EXPECT_FALSE(formatRFC3339(bottom).empty());
  EXPECT_EQ(top.sub(bottom), Duration::max());
  EXPECT_EQ(bottom.sub(top), Duration::min());
  EXPECT_GT(top.year(), 10000);
  EXPECT_LT(bottom.year(), 0);

  // Near the limit of the duration type the result is exact, not saturated early.
  EXPECT_EQ(t0.add(Duration::max()).sub(t0), Duration::max());
  // Duration::min() is -9223372037 s plus 145224192 ns once the fraction is made non-negative.
  // Scaling those seconds to nanoseconds before adding the fraction would overflow, although the
  // final sum fits.
  EXPECT_EQ(t0.add(Duration::min()).sub(t0), Duration::min());
  EXPECT_EQ(t0.add(Duration::max() - nanoseconds(999'999'999)).sub(t0),
            Duration::max() - nanoseconds(999'999'999));
}

TEST(TimeTest, FormatRFC3339) {
  const Time t = Time::fromCivil(2024, 3, 9, 7, 5, 3, 120'000'000);
  struct Case {
    Time t;
    int offset;
    const char* want;
  };
  // The offset moves the printed fields, date included: 07:05 UTC at -09:30 is 21:35 on the
  // previous day. 20700 s is 5 h 45 min, which covers a zone that is not on a full or half hour.
  const Case cases[] = {
      {t, 0, "2024-03-09T07:05:03.12Z"},
      {t, 7200, "2024-03-09T09:05:03.12+02:00"},
      {t, -(9 * 3600 + 30 * 60), "2024-03-08T21:35:03.12-09:30"},
      {t, 20700, "2024-03-09T12:50:03.12+05:45"},
      {Time::fromCivil(2024, 3, 9, 7, 5, 3, 1), 0, "2024-03-09T07:05:03.000000001Z"},
      {Time::fromCivil(2024, 3, 9, 7, 5, 3, 0), 0, "2024-03-09T07:05:03Z"},
      {Time::fromCivil(2024, 3, 9, 7, 5, 3, 100'000'000), 0, "2024-03-09T07:05:03.1Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t, c.offset), c.want);
    // The leading "x" shows that appendRFC3339 keeps what the string already holds.
    std::string out = "x";
    appendRFC3339(out, c.t, c.offset);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(TimeTest, PutHTTPDate) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {86399, "Thu, 01 Jan 1970 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1709967903, "Sat, 09 Mar 2024 07:05:03 GMT"},
      {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"}, {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& [secs, want] : cases) {
    // The buffer has no room for a terminating null, so the string below is built with an explicit
    // length.
    char out[kHTTPDateSize];
    // The largest possible fraction is passed to show that it is dropped, not rounded up: 86399
    // must stay 23:59:59 and not turn into the next day.
    putHTTPDate(out, Time::fromUnix(secs, 999'999'999));
    EXPECT_EQ(std::string(out, kHTTPDateSize), want) << secs;
  }
}

TEST(TimeTest, ParseRFC3339Accepts) {
  struct Case {
    const char* text;
    Time want;
  };
  // An offset is subtracted to reach UTC, so 00:00 at +23:59 is 00:01 on the day before, and year
  // 1 at +00:01 falls before the zero instant. Digits after the ninth are read but cut off:
  // .1234567899999 gives 123456789 ns, where rounding would give 123456790.
  const Case cases[] = {
      {"2024-03-09T07:05:03Z", Time::fromCivil(2024, 3, 9, 7, 5, 3, 0)},
      {"2024-03-09T09:05:03+02:00", Time::fromCivil(2024, 3, 9, 7, 5, 3, 0)},
      {"2024-03-08T21:35:03-09:30", Time::fromCivil(2024, 3, 9, 7, 5, 3, 0)},
      {"2024-03-09T07:05:03-00:00", Time::fromCivil(2024, 3, 9, 7, 5, 3, 0)},
      {"2024-03-09T07:05:03.5Z", Time::fromCivil(2024, 3, 9, 7, 5, 3, 500'000'000)},
      {"2024-03-09T07:05:03.123456789Z", Time::fromCivil(2024, 3, 9, 7, 5, 3, 123'456'789)},
      {"2024-03-09T07:05:03.1234567899999Z", Time::fromCivil(2024, 3, 9, 7, 5, 3, 123'456'789)},
      {"2024-02-29T00:00:00Z", Time::fromCivil(2024, 2, 29, 0, 0, 0, 0)},
      {"2000-02-29T00:00:00Z", Time::fromCivil(2000, 2, 29, 0, 0, 0, 0)},
      {"0001-01-01T00:00:00Z", Time()},
      {"0001-01-01T00:00:00+00:01", Time().add(std::chrono::minutes(-1))},
      {"0000-01-01T00:00:00Z", Time::fromCivil(0, 1, 1, 0, 0, 0, 0)},
      {"9999-12-31T23:59:59.999999999Z", Time::fromCivil(9999, 12, 31, 23, 59, 59, 999'999'999)},
      {"2024-01-01T00:00:00+23:59", Time::fromCivil(2023, 12, 31, 0, 1, 0, 0)},
  };
  for (const Case& c : cases) {
    const auto r = parseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error->text();
    EXPECT_EQ(r.value, c.want) << c.text;
  }
}

TEST(TimeTest, ParseRFC3339Rejects) {
  struct Case {
    // A std::string rather than a char pointer, because the last row contains a null byte: 19
    // characters of date-time, the null and "Z" make the 21 given there.
    std::string text;
    const char* reason;
  };
  // The reasons are fragments searched for in the message, so its other wording may change freely.
  // Second 60 is refused, which means leap seconds cannot be parsed, and lower-case "t" and "z"
  // are refused too.
  const Case cases[] = {
      {"", "expected the form"},
      {"2024-03-09", "expected the form"},
      {"2024-03-09 07:05:03Z", "expected the form"},
      {"2024-03-09t07:05:03Z", "expected the form"},
      {"24-03-09T07:05:03Z", "expected the form"},
      {"2024-3-09T07:05:03Z", "expected the form"},
      {"+2024-03-09T07:05:03Z", "expected the form"},
      {"2024-03-09T07:05Z", "expected the form"},
      {"2024-03-09T07:05:03", "missing zone designator"},
      {"2024-03-09T07:05:03.5", "missing zone designator"},
      {"2024-03-09T07:05:03z", "expected a zone designator"},
      {"2024-03-09T07:05:03 Z", "expected a zone designator"},
      {"2024-03-09T07:05:03.Z", "expected a digit after the decimal point"},
      {"2024-03-09T07:05:03,5Z", "expected a zone designator"},
      {"2024-03-09T07:05:03+0200", "expected a zone offset"},
      {"2024-03-09T07:05:03+02", "expected a zone offset"},
      {"2024-03-09T07:05:03+24:00", "zone offset out of range"},
      {"2024-03-09T07:05:03+02:60", "zone offset out of range"},
      {"2024-03-09T07:05:03Z ", "unexpected text after the zone designator"},
      {"2024-03-09T07:05:03ZZ", "unexpected text after the zone designator"},
      {"2024-03-09T07:05:03+02:00\n", "unexpected text after the zone designator"},
      {"2024-00-09T07:05:03Z", "month out of range"},
      {"2024-13-09T07:05:03Z", "month out of range"},
      {"2024-03-00T07:05:03Z", "day out of range"},
      {"2024-04-31T07:05:03Z", "day out of range"},
      {"2023-02-29T07:05:03Z", "day out of range"},
      {"1900-02-29T07:05:03Z", "day out of range"},
      {"2024-03-09T24:00:00Z", "hour out of range"},
      {"2024-03-09T07:60:03Z", "minute out of range"},
      {"2024-03-09T07:05:60Z", "second out of range"},
      {std::string("2024-03-09T07:05:03\0Z", 21), "expected a zone designator"},
  };
  for (const Case& c : cases) {
    const auto r = parseRFC3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error->text().find(c.reason), std::string::npos) << r.error->text();
    // A failed parse leaves the zero instant in value, not a partly read date.
    EXPECT_TRUE(r.value.isZero());
  }
}

TEST(TimeTest, ParseErrorQuotesTextSafely) {
  // Long input must not be echoed in full, which keeps the message under 200 bytes whatever the
  // caller sends.
  const auto r = parseRFC3339(std::string(1000, '9') + "\x01");
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error->text().size(), 200u);
  EXPECT_EQ(r.error->text().find('\x01'), std::string::npos);

  const auto ctl = parseRFC3339("\x1b[2J\"");
  ASSERT_FALSE(ctl.ok());
  // Inside the quotes the escape byte appears as \x1b and the input's own quote as \x22, so the
  // quoted part cannot end early or send control codes to a terminal.
  EXPECT_NE(ctl.error->text().find("\"\\x1b[2J\\x22\""), std::string::npos) << ctl.error->text();
}

TEST(TimeTest, ParseFormatRoundTrip) {
  // Each text is already in the form the formatter writes: UTC with "Z" and no trailing zeros.
  // Something like "03.50Z" would parse but come back as "03.5Z".
  const char* texts[] = {"2024-03-09T07:05:03Z", "2024-03-09T07:05:03.000000001Z",
                         "1999-12-31T23:59:59.99Z", "0001-01-01T00:00:00Z",
                         "9999-12-31T23:59:59.999999999Z"};
  for (const char* text : texts) {
    const auto r = parseRFC3339(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(formatRFC3339(r.value), text);
  }
}

// ScopedTZ sets the TZ variable for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. An unset variable leaves old_ empty, which the destructor tells apart from one set
    // to an empty string.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeTest, LocalOffsetHonoursTZ) {
  struct Case {
    const char* tz;
    Time at;
    int want;
  };
  const Time winter = Time::fromCivil(2024, 1, 15, 12, 0, 0, 0);
  const Time summer = Time::fromCivil(2024, 7, 15, 12, 0, 0, 0);
  // POSIX TZ strings count west as positive, the reverse of the result: "XST-5:30" lies east of
  // UTC and gives +19800, "XST+3" gives -10800.
  const Case cases[] = {
      {"UTC0", winter, 0},
      {"XST-5:30", winter, 5 * 3600 + 1800},
      {"XST+3", summer, -3 * 3600},
      // A rule with summer time: the offset depends on the instant.
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 7200},
  };
  for (const Case& c : cases) {
    // TZ changes between rows within one process, so localOffsetSeconds must notice the new value
    // rather than keep a zone loaded earlier.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(localOffsetSeconds(c.at), c.want) << c.tz;
  }
  ScopedTZ tz("XST-5:30");
  EXPECT_EQ(formatRFC3339(winter, localOffsetSeconds(winter)), "2024-01-15T17:30:00+05:30");
}

TEST(TimeTest, FormatDuration) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second a single unit with a fraction is used, and nothing is rounded up: 999999999
  // ns stays 999.999999ms. From a minute on, smaller units are written even when zero, as in
  // 1h0m0s. Duration::min() has a magnitude one larger than int64 can hold, so its sign cannot be
  // removed by plain negation.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1µs"},
      {nanoseconds(250'000), "250µs"},
      {nanoseconds(1'500), "1.5µs"},
      {milliseconds(5), "5ms"},
      {milliseconds(10), "10ms"},
      {milliseconds(20), "20ms"},
      {milliseconds(40), "40ms"},
      {milliseconds(80), "80ms"},
      {milliseconds(160), "160ms"},
      {milliseconds(320), "320ms"},
      {milliseconds(640), "640ms"},
      {milliseconds(1000), "1s"},
      {nanoseconds(1'500'000), "1.5ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {seconds(120), "2m0s"},
      {milliseconds(90'500), "1m30.5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {milliseconds(-5), "-5ms"},
      {seconds(-90), "-1m30s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace walltime
