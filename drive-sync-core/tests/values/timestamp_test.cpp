/*
 * Pins the conversions between microseconds since 1970 in UTC and three other forms: RFC 3339
 * text, calendar days and the system's timespec. The range runs from MIN_MICROS, the start of year
 * 0, to MAX_MICROS, the end of year 9999. Each direction treats its edges differently: formatting
 * and reading the clock clamp, while parsing reports an error. Formatter and parser are also run
 * against each other in steps over the whole range.
 */
#include "values/timestamp.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zimbrel::core {
namespace {

constexpr Micros kDay = 86'400'000'000;
constexpr Micros kHour = 3'600'000'000;

// Times before 1970 need division that rounds down: -1 belongs to day -1 with 86'399'999'999 us
// gone by, where truncation would give day 0 and a negative time of day.
TEST(FormatRfc3339, KnownTexts) {
  struct Case {
    Micros t;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {MIN_MICROS, "0000-01-01T00:00:00.000000Z"},
      {MAX_MICROS, "9999-12-31T23:59:59.999999Z"},
      {1'706'691'900'000'250, "2024-01-31T09:05:00.000250Z"},
      {951'782'400'000'000, "2000-02-29T00:00:00.000000Z"},
      {-62'162'035'200'000'000, "0000-03-01T00:00:00.000000Z"},  // year 0 is a leap year
      {-62'162'121'600'000'000, "0000-02-29T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339_micros(c.t), c.text);
  }
}

// A 64-bit count of microseconds reaches some 292'000 years either way, which the four-digit year
// cannot hold.
TEST(FormatRfc3339, OutOfRangeValuesAreClampedNotGarbled) {
  EXPECT_EQ(format_rfc3339_micros(std::numeric_limits<Micros>::min()),
            "0000-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_rfc3339_micros(std::numeric_limits<Micros>::max()),
            "9999-12-31T23:59:59.999999Z");
}

// The day count is not held to years 0 to 9999: the last day of year -1 is -719'529, one before
// the first day of year 0.
TEST(DaysFromCivil, KnownDays) {
  struct Case {
    std::int64_t y;
    unsigned m, d;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},           {1969, 12, 31, -1},     {2000, 3, 1, 11'017},  {0, 1, 1, -719'528},
      {9999, 12, 31, 2'932'896}, {-1, 12, 31, -719'529}, {2024, 2, 29, 19'782},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days);
  }
}

// An offset is subtracted to reach UTC, so 12:00+02:00 is 10:00Z. The range applies to the result:
// 01:00+01:00 on the first day of year 0 lands exactly on MIN_MICROS and is accepted.
TEST(ParseRfc3339, AcceptedForms) {
  // Day 19'782 times 86'400 s is 1'709'164'800 s, and noon adds 43'200 s.
  const Micros base = 1'709'208'000'000'000;  // 2024-02-29T12:00:00Z
  struct Case {
    const char* text;
    Micros want;
  } cases[] = {
      {"2024-02-29T12:00:00Z", base},
      {"2024-02-29t12:00:00z", base},
      {"2024-02-29 12:00:00Z", base},
      {"2024-02-29T12:00:00.5Z", base + 500'000},
      {"2024-02-29T12:00:00.123456789Z", base + 123'456},  // cut, not rounded
      {"2024-02-29T12:00:00.999999999Z", base + 999'999},
      {"2024-02-29T12:00:00+02:00", base - 2 * kHour},
      {"2024-02-29T12:00:00-01:30", base + kHour + kHour / 2},
      {"2024-02-29 12:00:00.1234567+02:00", base - 2 * kHour + 123'456},
      {"2024-02-29T23:59:60Z", base + 12 * kHour},  // leap second rolls over
      {"1970-01-01T00:00:00Z", 0},
      {"0000-01-01T00:00:00Z", MIN_MICROS},
      {"9999-12-31T23:59:59.999999Z", MAX_MICROS},
      {"0000-01-01T01:00:00+01:00", MIN_MICROS},
      {"2000-02-29T00:00:00Z", 951'782'400'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339_micros(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.want);
  }
}

// Format means the layout is wrong, Range that a well-formed field or the resulting time is out of
// bounds. Second 60 is allowed as a field, but at the end of year 9999 it rolls over into year
// 10000 and fails as Range.
TEST(ParseRfc3339, Failures) {
  using E = TimestampError;
  struct Case {
    const char* text;
    E want;
  } cases[] = {
      {"2024-02-29T12:00:00", E::Format},       // no zone
      {"2024-02-29T12:00:00+0200", E::Format},  // offset without colon
      {"24-02-29T12:00:00Z", E::Format},        // two-digit year
      {"2024-02-29T12:00:00Z ", E::Format},     // trailing blank
      {"2024-02-29T12:00:00.Z", E::Format},     // "." right before the zone
      {"2024-02-29", E::Format},
      {"", E::Format},
      {"2024-02-29X12:00:00Z", E::Format},
      {"2024-02-29T12:00Z", E::Format},
      {"2024-02-29T12:00:00+02", E::Format},
      {"2024-02-29T12:00:00+02:0", E::Format},
      {"2024-02-29T12:00:00GMT", E::Format},
      {"+024-02-29T12:00:00Z", E::Format},
      {"2024-13-01T00:00:00Z", E::Range},
      {"2024-00-01T00:00:00Z", E::Range},
      {"1900-02-29T00:00:00Z", E::Range},
      {"2024-02-30T00:00:00Z", E::Range},
      {"2024-04-31T00:00:00Z", E::Range},
      {"2024-01-00T00:00:00Z", E::Range},
      {"2024-01-01T24:00:00Z", E::Range},
      {"2024-01-01T00:60:00Z", E::Range},
      {"2024-01-01T00:00:61Z", E::Range},
      {"2024-01-01T00:00:00+24:00", E::Range},
      {"2024-01-01T00:00:00+00:60", E::Range},
      {"0000-01-01T00:00:00+00:01", E::Range},  // before year 0 once the offset applies
      {"9999-12-31T23:59:59.999999-00:01", E::Range},
      {"9999-12-31T23:59:60Z", E::Range},
      // An offset out of range fails as soon as it is read, before trailing text is seen.
      {"2024-01-01T00:00:00+24:00 trailing", E::Range},
      // ... but a malformed layout fails before the calendar is checked.
      {"2024-13-01T00:00:00Zx", E::Format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339_micros(c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.want);
  }
}

TEST(ParseRfc3339, ErrorTexts) {
  EXPECT_EQ(timestamp_error_text(TimestampError::Format), "timestamp is not valid RFC 3339");
  EXPECT_EQ(timestamp_error_text(TimestampError::Range), "timestamp field out of range");
}

TEST(ParseRfc3339, FormatRoundTripsAcrossTheRange) {
  // Steps of a prime number of microseconds visit every field value many times over.
  const Micros step = 9'999'991'234'567;
  int checked = 0;
  // Stopping one step early keeps t within the range; the end itself is checked after the loop.
  for (Micros t = MIN_MICROS; t <= MAX_MICROS - step; t += step, ++checked) {
    const std::string text = format_rfc3339_micros(t);
    auto back = parse_rfc3339_micros(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, t) << text;
  }
  // The range holds about 31'500 steps of some 116 days. This catches a loop that ran too seldom
  // to prove much.
  EXPECT_GT(checked, 30'000);
  for (Micros t : {MIN_MICROS, MAX_MICROS, Micros{0}, Micros{-1}, -kDay}) {
    EXPECT_EQ(parse_rfc3339_micros(format_rfc3339_micros(t)), t);
  }
}

// In a timespec the nanoseconds count forward even before 1970, so {-2, 500'000'000} is -1.5 s.
// Truncating them on their own would turn {-2, 999'999'500} into -1'000'001 instead of -1'000'000.
// The unclamped form stops at the 64-bit limits, the other at MIN_MICROS and MAX_MICROS.
TEST(WallClock, ConversionTruncatesTowards1970AndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    timespec ts;
    Micros unclamped;
    Micros clamped;
  } cases[] = {
      {"epoch", {0, 0}, 0, 0},
      {"just after", {0, 1999}, 1, 1},
      {"1.5 s after", {1, 500'000'000}, 1'500'000, 1'500'000},
      // 1.0000005 s before 1970 is {-2, 999999500}: the distance truncates to 1000000 us.
      {"just over a second before", {-2, 999'999'500}, -1'000'000, -1'000'000},
      {"1.5 s before", {-2, 500'000'000}, -1'500'000, -1'500'000},
      {"whole second before", {-1, 0}, -1'000'000, -1'000'000},
      {"far future", {kMax, 999'999'999}, kMax, MAX_MICROS},
      {"just overflows", {9'223'372'036'855, 0}, kMax, MAX_MICROS},
      {"far past", {kMin, 0}, kMin, MIN_MICROS},
      {"beyond year 9999", {253'402'300'800, 0}, 253'402'300'800'000'000, MAX_MICROS},
      {"before year 0", {-62'167'219'201, 0}, -62'167'219'201'000'000, MIN_MICROS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(micros_since_epoch_unclamped(c.ts), c.unclamped);
    EXPECT_EQ(micros_from_wall_clock(c.ts), c.clamped);
  }
}

// System calls that set file times want nanoseconds from 0 to 999'999'999, so seconds round down:
// -1'500'001 us becomes -2 s plus 499'999'000 ns.
TEST(WallClock, FileTimesRoundSecondsDownAndKeepNanosecondsPositive) {
  struct Case {
    Micros t;
    std::int64_t sec;
    long nsec;
  } cases[] = {
      {0, 0, 0},           {1'500'000, 1, 500'000'000},   {-1, -1, 999'999'000},
      {-1'000'000, -1, 0}, {-1'500'001, -2, 499'999'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const timespec ts = timespec_from_micros(c.t);
    EXPECT_EQ(ts.tv_sec, c.sec);
    EXPECT_EQ(ts.tv_nsec, c.nsec);
    // A whole number of microseconds loses nothing on the way back, before 1970 as well.
    EXPECT_EQ(micros_since_epoch_unclamped(ts), c.t);
  }
}

// This needs a machine whose clock is set. The lower bound also catches a wrong unit, since
// milliseconds would come out a thousand times too small.
TEST(WallClock, NowIsAfter2020AndInRange) {
  const Micros now = now_micros();
  EXPECT_GT(now, 1'577'836'800'000'000);
  EXPECT_LE(now, MAX_MICROS);
}

}  // namespace
}  // namespace zimbrel::core
