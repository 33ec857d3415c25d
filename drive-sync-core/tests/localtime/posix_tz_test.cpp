#include "localtime/posix_tz.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "instants_2077.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::localtime {
namespace {

using test_instants::kJan2077;
using test_instants::kJul2077;
constexpr std::int64_t kCestStarts2077 = 3384118800;  // 2077-03-28T01:00:00Z
constexpr std::int64_t kCestEnds2077 = 3402867600;    // 2077-10-31T01:00:00Z
constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(PosixTzRule, Offsets) {
  struct Case {
    const char* rule;
    std::int64_t t;
    std::optional<std::int32_t> offset;
  } cases[] = {
      {kCet, kJan2077, 3600},
      {kCet, kJul2077, 7200},
      {kCet, kCestStarts2077 - 1, 3600},
      {kCet, kCestStarts2077, 7200},  // daylight time from its first second
      {kCet, kCestEnds2077 - 1, 7200},
      {kCet, kCestEnds2077, 3600},  // standard time from its first second
      {"<+03>-3", kJan2077, 10800},
      {"<+03>-3", kJul2077, 10800},
      {"<>0", kJul2077, 0},
      {"EST5EDT", kJul2077, -18000},  // no rules: never daylight time
      {"EST5EDT,M3.2.0", kJul2077, -18000},
      {"EST5EDT,M3.2.0,M11.1.0", kJan2077, -18000},
      {"EST5EDT,M3.2.0,M11.1.0", kJul2077, -14400},   // one hour ahead when not given
      {"EST5EDT!,M3.2.0,M11.1.0", kJul2077, -14400},  // text after the name is ignored
      {"EST5EDT3,M3.2.0,M11.1.0", kJul2077, -10800},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", kJan2077, 39600},  // southern hemisphere
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", kJul2077, 36000},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", kJul2077, -3600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", kJan2077, -7200},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", kJan2077, 0},  // negative daylight saving time
      {"IST-1GMT0,M10.5.0,M3.5.0/1", kJul2077, 3600},
      {"XXX+5:30", kJul2077, -19800},
      {"XXX-167:59:59", kJul2077, 604799},
      {"XXX167", kJul2077, -601200},
      {"EST5EDT,M3.2.0.9,M11.1.0", kJul2077, -14400},  // a fourth date part is ignored
      // Invalid or not understood: none.
      {"XXX168", kJul2077, std::nullopt},
      {"XXX1:60", kJul2077, std::nullopt},
      {"XXX1::", kJul2077, std::nullopt},
      {"XXX1:2:3:4", kJul2077, std::nullopt},
      {"XXX+", kJul2077, std::nullopt},
      {"XXX", kJul2077, std::nullopt},
      {"AB5", kJul2077, std::nullopt},
      {"<+03-3", kJul2077, std::nullopt},
      {"", kJul2077, std::nullopt},
      {"EST5ED,M3.2.0,M11.1.0", kJul2077, std::nullopt},
      {"EST5E", kJul2077, std::nullopt},
      {"EST5EDT,J60,J300", kJul2077, std::nullopt},
      {"EST5EDT,59,299", kJul2077, std::nullopt},
      {"EST5EDT,M13.1.0,M11.1.0", kJul2077, std::nullopt},
      {"EST5EDT,M3.0.0,M11.1.0", kJul2077, std::nullopt},
      {"EST5EDT,M3.6.0,M11.1.0", kJul2077, std::nullopt},
      {"EST5EDT,M3.2.7,M11.1.0", kJul2077, std::nullopt},
      {"EST5EDT,M3.2,M11.1.0", kJul2077, std::nullopt},
      {"EST5EDT,M3.2.0/,M11.1.0", kJul2077, std::nullopt},
      {"EST5EDT,M3.2.0,M11.1.0,M12.1.0", kJul2077, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(posix_tz_offset(c.rule, c.t), c.offset);
  }
}

TEST(PosixTzRule, LastWeekdayOfTheMonthInEveryYearOfACycle) {
  // "M10.5.0": the last Sunday of October. For 28 years (every weekday layout and leap year),
  // noon UTC on that day is standard time and noon a week earlier is daylight time.
  for (int year = 2070; year < 2098; ++year) {
    SCOPED_TRACE(year);
    const std::int64_t oct31 = days_from_civil(year, 10, 31);
    const std::int64_t weekday = (oct31 + 4) % 7;
    const std::int64_t last_sunday = oct31 - weekday;
    EXPECT_EQ(posix_tz_offset(kCet, last_sunday * 86400 + 43200), 3600);
    EXPECT_EQ(posix_tz_offset(kCet, (last_sunday - 7) * 86400 + 43200), 7200);
  }
}

TEST(PosixTzRule, ExtremeInstantsDoNotOverflow) {
  EXPECT_EQ(posix_tz_offset(kCet, std::numeric_limits<std::int64_t>::max()).has_value(), true);
  EXPECT_EQ(posix_tz_offset(kCet, std::numeric_limits<std::int64_t>::min()).has_value(), true);
}

}  // namespace
}  // namespace zimbrel::core::localtime
