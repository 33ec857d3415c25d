/*
 * Checks the conversion from the UTC wall clock to local time in microseconds, and the conflict
 * copy names that show it. The first test uses a fake clock and a fixed offset that records which
 * instant it was asked about; the others go through a whole engine and through real zone data.
 */
#include "engine/base/local_time.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "conflicts/conflicts_fixture.hpp"
#include "engine/conflicts/conflict_names.hpp"
#include "fake_clock.hpp"
#include "localtime/local_offset.hpp"

namespace zimbrel::core::engine {
namespace {

using testing::FixedOffset;

constexpr Micros kHour = 3'600'000'000;

TEST(LocalTime, AddsTheOffsetAtTheUtcInstantAndClamps) {
  constexpr Micros kNoon = 1'714'996'800'000'000;  // 2024-05-06T12:00Z
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
  // `asked` is the UTC instant the offset source must be queried with, after capping but before
  // the offset is added. The sum is clamped again: kLowest becomes MIN_MICROS, and subtracting an
  // hour leaves it at MIN_MICROS.
  struct Case {
    std::int64_t wall;
    std::int32_t offset;
    Micros local;
    Micros asked;
  } cases[] = {
      {kNoon, 7200, kNoon + 2 * kHour, kNoon},
      {kNoon, -36000, kNoon - 10 * kHour, kNoon},
      {0, 0, 0, 0},
      {MAX_MICROS - 1, 3600, MAX_MICROS, MAX_MICROS - 1},
      {kHighest, -3600, MAX_MICROS - kHour, MAX_MICROS},  // the wall clock is capped first
      {kLowest, -3600, MIN_MICROS, MIN_MICROS},
      {MIN_MICROS + 1, 14 * 3600, MIN_MICROS + 1 + 14 * kHour, MIN_MICROS + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wall << " " << c.offset);
    FixedOffset offset(c.offset);
    zimbrel::testing::FakeClock clock(c.wall);
    EXPECT_EQ(local_now_micros(clock, &offset), c.local);
    ASSERT_EQ(offset.asked().size(), 1u);
    EXPECT_EQ(offset.asked()[0], c.asked);
  }
  // Without an offset source the UTC time is returned unchanged.
  EXPECT_EQ(local_time_micros(kNoon, nullptr), kNoon);
}

class EngineLocalTime : public testing::ConflictsTest {};

TEST_F(EngineLocalTime, FollowsTheEnginesSteppedClockAndZone) {
  // Only the local time carries the zone's two hours; engine_now_micros stays in UTC.
  EXPECT_EQ(local_now_micros(engine()), kWall + 2 * kHour);
  EXPECT_EQ(engine_now_micros(engine()), kWall);
  clock_->advance(std::chrono::minutes(3));
  EXPECT_EQ(local_now_micros(engine()), kWall + 2 * kHour + 180'000'000);
  // The start is 12:07 UTC, so three minutes plus the two-hour offset give 14.10.
  EXPECT_EQ(conflict_copy_name("a.txt", "pc", local_now_micros(engine()), true),
            "a (conflict from pc, 2024-05-06 14.10).txt");
}

TEST(LocalZoneNames, AmsterdamShowsSummerAndWinterTime) {
  const std::filesystem::path amsterdam = "/usr/share/zoneinfo/Europe/Amsterdam";
  if (!std::filesystem::exists(amsterdam)) GTEST_SKIP() << "tzdata is not installed";
  const localtime::LocalZone zone(amsterdam);
  // The offset is looked up per instant: 12:07Z becomes 14.07 in May but 13.07 in January. The
  // last case also moves the date into the next year.
  struct Case {
    std::int64_t utc;
    const char* expected;
  } cases[] = {
      {1'714'997'220'000'000, "a (conflict from pc, 2024-05-06 14.07).txt"},  // 12:07Z, CEST
      {1'705'320'420'000'000, "a (conflict from pc, 2024-01-15 13.07).txt"},  // 12:07Z, CET
      {1'704'067'140'000'000, "a (conflict from pc, 2024-01-01 00.59).txt"},  // 23:59Z on 31 Dec
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    zimbrel::testing::FakeClock clock(c.utc);
    EXPECT_EQ(conflict_copy_name("a.txt", "pc", local_now_micros(clock, &zone), true), c.expected);
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
