/*
 * Checks how stat results become FileMeta: first the conversion of a timespec to microseconds with
 * its rounding and limits, then the size, allocation and folder rules on a hand-filled stat, and
 * last a real file whose modification time is set beforehand.
 */
#include "chunking/file_meta.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "chunk_test_support.hpp"
#include "temp_dir.hpp"

namespace zimbrel::common {
namespace {

TEST(MicrosFromTimespec, TruncatesTowardZeroAndClamps) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Nanoseconds count forward from the second even before 1970, so {-2, 500'000'000} is -1.5 s.
  // The kMax and kMin rows would overflow 64 bits if simply multiplied by a million, so they must
  // clamp.
  struct Case {
    timespec ts;
    std::int64_t micros;
  } cases[] = {
      {{0, 0}, 0},
      {{1, 999'999}, 1'000'999},
      {{1'700'000'000, 123'456'789}, 1'700'000'000'123'456},
      {{-1, 0}, -1'000'000},
      {{-2, 500'000'000}, -1'500'000},  // -1.5 s
      {{-1, 999'999'999}, 0},           // -1 ns truncates to 0
      {{-1, 999'998'999}, -1},          // -1.001 us
      {{0, 1'000'000'000}, 0},          // invalid nanoseconds: no valid time
      {{5, -1}, 0},
      {{253'402'300'799, 999'999'999}, kMaxMicros},
      {{253'402'300'800, 0}, kMaxMicros},
      {{kMax, 999'999'999}, kMaxMicros},
      {{-62'167'219'200, 0}, kMinMicros},
      {{-62'167'219'201, 0}, kMinMicros},
      {{kMin, 0}, kMinMicros},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ts.tv_sec << "s " << c.ts.tv_nsec << "ns");
    EXPECT_EQ(micros_from_timespec(c.ts), c.micros);
  }
}

TEST(FileMetaFromStat, SaturatesAllocationAndZeroesFolderSize) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_ino = 42;
  st.st_size = 5000;
  // Blocks are 512 bytes each; this many would wrap in 64 bits, so the result must stop at the
  // maximum.
  st.st_blocks = std::numeric_limits<blkcnt_t>::max();
  const FileMeta file = file_meta_from_stat(st);
  EXPECT_EQ(file.file_id, 42u);
  EXPECT_EQ(file.size, 5000u);
  EXPECT_EQ(file.allocated, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(file.is_dir);

  // st_size is still 5000 here, so the 0 below shows that a folder's size is dropped.
  st.st_mode = S_IFDIR | 0755;
  st.st_blocks = 8;
  const FileMeta folder = file_meta_from_stat(st);
  EXPECT_EQ(folder.size, 0u);
  EXPECT_EQ(folder.allocated, 4096u);
  EXPECT_TRUE(folder.is_dir);
}

TEST(FileMetaFromStat, ReadsARealFile) {
  zimbrel::testing::TempDir dir;
  const auto path = dir / "f";
  test::write_all(path, test::random_bytes(10'000, 1));
  // The first entry, the access time, is left alone; the second sets the modification time, whose
  // last 321 ns are cut off.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  const FileMeta meta = file_meta_from_stat(st);
  EXPECT_EQ(meta.file_id, st.st_ino);
  EXPECT_EQ(meta.size, 10'000u);
  EXPECT_EQ(meta.mtime, 1'600'000'000'987'654);
  // The allocation depends on the file system, so it is compared with st_blocks and not with a
  // fixed number.
  EXPECT_EQ(meta.allocated, static_cast<std::uint64_t>(st.st_blocks) * 512);
}

}  // namespace
}  // namespace zimbrel::common
