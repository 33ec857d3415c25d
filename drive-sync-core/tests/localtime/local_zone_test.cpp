/*
 * Checks the UTC offset LocalZone gives for an instant, using zone files that are built in memory
 * and written to a temporary folder. Instants before the last transition are answered from the
 * table, and later ones from the footer rule where it is understood. A file that is missing,
 * damaged or too large gives 0. The sample offsets are mostly distinct, so a wrong branch shows up
 * as a wrong number.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "instants_2077.hpp"
#include "localtime/local_offset.hpp"
#include "localtime/tzif.hpp"
#include "temp_dir.hpp"
#include "tzif_builder.hpp"

namespace zimbrel::core::localtime {
namespace {

using test_tzif::build_tzif;
using test_tzif::TzifSpec;

using test_instants::kJan2077;
using test_instants::kJul2077;
// Instants are passed in microseconds while transition times and offsets are in seconds, so the
// tests scale instants by this.
constexpr Micros kSecond = 1'000'000;

// Three types: -100 before any transition, +3600 from t=0, +7200 from t=1000.
TzifSpec three_types(char version) {
  return {.version = version,
          .times = {0, 1000},
          .indices = {1, 2},
          .offsets = {-100, 3600, 7200},
          .leap_records = 2};
}

class LocalZoneFile : public ::testing::Test {
 protected:
  // Overwrites the same file and builds a new LocalZone on each call, so the cases of a loop do
  // not affect each other.
  std::int32_t offset_at(const std::vector<std::uint8_t>& bytes, Micros at) {
    test_tzif::write_file(dir_ / "localtime", bytes);
    return LocalZone(dir_ / "localtime").local_utc_offset(at);
  }
  zimbrel::testing::TempDir dir_;
};

// The cases sit right at the edges. One microsecond before 0 must still be type 0: dividing -1 by
// 1'000'000 truncates to 0, which would wrongly give 3600. Likewise 999.999999 s is still before
// the transition at 1000.
TEST_F(LocalZoneFile, TransitionTableOfEveryVersion) {
  struct Case {
    char version;
    Micros at;
    std::int32_t offset;
  } cases[] = {
      {'1', -1, -100},  // before the first transition: type 0
      {'1', 0, 3600},
      {'1', 999 * kSecond + 999'999, 3600},
      {'1', 1000 * kSecond, 7200},
      {'1', kJul2077 * kSecond, 7200},  // version 1 has no footer
      {'\0', -5 * kSecond, -100},
      {'\0', 1000 * kSecond, 7200},
      {'2', -1, -100},
      {'2', 500 * kSecond, 3600},
      {'3', 500 * kSecond, 3600},
      {'4', 500 * kSecond, 3600},
      {'2', kJul2077 * kSecond, 7200},  // empty footer: the last transition's type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << int(c.version) << " at " << c.at);
    EXPECT_EQ(offset_at(build_tzif(three_types(c.version)), c.at), c.offset);
  }
}

// At exactly the last transition the footer already decides: t=1000 falls in January 1970, so the
// CET rule gives 3600 where the table would give 7200. Footer signs count westward, so CET-1 means
// +3600.
TEST_F(LocalZoneFile, FooterRuleAppliesOnlyPastTheLastTransition) {
  struct Case {
    const char* footer;
    std::vector<std::int64_t> times;
    std::int64_t t;
    std::int32_t offset;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", {0, 1000}, kJan2077, 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {0, 1000}, kJul2077, 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {0, kJul2077 + 1}, kJul2077, 3600},  // still in the table
      {"CET-1CEST,M3.5.0,M10.5.0/3", {0, 1000}, 1000, 3600},              // at the last one
      {"<+03>-3", {}, kJan2077, 10800},                                   // no transitions
      {"<+03>-3", {}, -kJan2077, 10800},
      {"EST5EDT", {0, 1000}, kJul2077, -18000},
      {"EST5EDT,M3.2.0,M11.1.0", {0, 1000}, kJul2077, -14400},
      // Rules not understood fall back to the last transition's type, or type 0.
      {"EST5EDT,J60,J300", {0, 1000}, kJul2077, 7200},
      {"EST5EDT,59,299", {0, 1000}, kJul2077, 7200},
      {"EST5EDT,59,299", {}, kJul2077, -100},
      {"not a rule", {0, 1000}, kJul2077, 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.footer << " at " << c.t);
    TzifSpec spec{.version = '2', .offsets = {-100, 3600, 7200}, .footer = c.footer};
    spec.times = c.times;
    // The first transition takes type 1 and a later one type 2, as in three_types. With no times
    // the list stays empty, and the fallback is type 0, -100.
    for (std::size_t i = 0; i < c.times.size(); ++i) spec.indices.push_back(i == 0 ? 1 : 2);
    EXPECT_EQ(offset_at(build_tzif(spec), c.t * kSecond), c.offset);
  }
}

TEST_F(LocalZoneFile, FooterThatIsNotUtf8FallsBack) {
  auto spec = three_types('2');
  // The text before the bad byte is a valid rule for 10800, so 7200 shows that the whole footer is
  // dropped.
  spec.footer = "<+03>-3\xff";
  EXPECT_EQ(offset_at(build_tzif(spec), kJul2077 * kSecond), 7200);
}

TEST_F(LocalZoneFile, FooterSurroundedByUnicodeWhiteSpaceIsTrimmed) {
  auto spec = three_types('2');
  spec.footer = "\xc2\xa0\t<+03>-3\xe3\x80\x80 ";  // no-break space, ideographic space
  EXPECT_EQ(offset_at(build_tzif(spec), kJul2077 * kSecond), 10800);
}

// An intact file gives 3600 at 0 and 7200 at 2000 s, so an offset of 0 shows that the damage was
// noticed.
TEST_F(LocalZoneFile, DamagedFilesGiveUtc) {
  const auto v1 = build_tzif(three_types('1'));
  const auto v2 = build_tzif(three_types('2'));
  auto bad_magic = v1;
  bad_magic[0] = 'X';
  auto bad_second_magic = v2;
  // A 44-byte header, one 6-byte type, 4 name bytes, two 8-byte leap records and 2 indicator bytes
  // put the second header at 72. It ends at 116, so the cut at 120 falls inside the second block's
  // data.
  const std::size_t second_header = 44 + 6 + 4 + 2 * 8 + 2;  // the decoy block's size
  ASSERT_EQ(bad_second_magic[second_header], 'T');
  bad_second_magic[second_header] = 'X';
  auto bad_index = v1;
  // Two 4-byte times follow the header, so the type indices start at byte 52 and the second is
  // byte 53.
  bad_index[44 + 2 * 4 + 1] = 3;  // the second transition names a fourth type of three
  auto huge_counts = v1;
  for (int i = 20; i < 44; ++i) huge_counts[i] = 0xff;  // counts that overflow 32-bit sums
  auto huge_v2_counts = v2;
  for (int i = 20; i < 44; ++i) huge_v2_counts[i] = 0xff;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    Micros at;
  } cases[] = {
      {"empty", {}, 0},
      {"header cut short", std::vector<std::uint8_t>(v1.begin(), v1.begin() + 43), 0},
      {"v1 data cut by one byte", std::vector<std::uint8_t>(v1.begin(), v1.end() - 1), 0},
      {"v2 second block cut", std::vector<std::uint8_t>(v2.begin(), v2.begin() + 120), 0},
      {"bad magic", bad_magic, 0},
      {"bad second magic", bad_second_magic, 0},
      {"type index out of range", bad_index, 2000 * kSecond},
      {"v1 counts beyond the file", huge_counts, 0},
      {"v2 first counts beyond the file", huge_v2_counts, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(offset_at(c.bytes, c.at), 0);
  }
}

TEST_F(LocalZoneFile, SizeLimitIsFourMebibytes) {
  // Bytes after a version-1 data block are not read, so padding keeps the file valid.
  auto at_limit = build_tzif(three_types('1'));
  at_limit.resize(kMaxTzifBytes, 0);
  EXPECT_EQ(offset_at(at_limit, 500 * kSecond), 3600);
  // One byte over the limit refuses the whole file, though its leading bytes are unchanged.
  at_limit.push_back(0);
  EXPECT_EQ(offset_at(at_limit, 500 * kSecond), 0);
}

// 500 s lies between the two transitions, where a readable file gives 3600. A folder in place of
// the file counts as unreadable, while a link is followed to its target.
TEST_F(LocalZoneFile, MissingDirectoryOrLinkedFile) {
  EXPECT_EQ(LocalZone(dir_ / "absent").local_utc_offset(500 * kSecond), 0);
  EXPECT_EQ(LocalZone(dir_.path()).local_utc_offset(500 * kSecond), 0);
  test_tzif::write_file(dir_ / "zone", build_tzif(three_types('2')));
  std::filesystem::create_symlink(dir_ / "zone", dir_ / "link");
  EXPECT_EQ(LocalZone(dir_ / "link").local_utc_offset(500 * kSecond), 3600);
}

TEST_F(LocalZoneFile, FileIsReadAgainOnEveryCall) {
  test_tzif::write_file(dir_ / "zone", build_tzif(three_types('1')));
  const LocalZone zone(dir_ / "zone");
  EXPECT_EQ(zone.local_utc_offset(500 * kSecond), 3600);
  auto spec = three_types('1');
  // Type 1 is in force at 500 s, so a result kept from the first call would still be 3600.
  spec.offsets[1] = 5400;
  test_tzif::write_file(dir_ / "zone", build_tzif(spec));
  EXPECT_EQ(zone.local_utc_offset(500 * kSecond), 5400);
}

}  // namespace
}  // namespace zimbrel::core::localtime
