/*
 * Checks the system's random source and the scripted, seeded fake that stands in for it. Both give
 * bytes through fill() and whole numbers through next_u64(), and report failure in the return
 * value.
 */
#include "runtime/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "fake_random.hpp"

namespace zimbrel::common {
namespace {

using testing::FakeRandom;

TEST(OsRandom, FillsWithFreshBytes) {
  OsRandom random;
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random.fill(a));
  ASSERT_TRUE(random.fill(b));
  EXPECT_NE(a, b);  // equal only with probability 2^-256
  EXPECT_TRUE(random.next_u64().has_value());
}

TEST(FakeRandom, ScriptedValuesComeFirstThenTheSeededStream) {
  FakeRandom a(42), b(42), c(43);
  a.script({5, 0x0102030405060708ULL});
  EXPECT_EQ(a.next_u64(), 5u);
  EXPECT_EQ(a.next_u64(), 0x0102030405060708ULL);
  std::vector<std::uint64_t> from_a, from_b, from_c;
  for (int i = 0; i < 4; ++i) {
    from_a.push_back(*a.next_u64());
    from_b.push_back(*b.next_u64());
    from_c.push_back(*c.next_u64());
  }
  // Only a had a script, yet it still matches b, so scripted values use up none of the seeded
  // stream.
  EXPECT_EQ(from_a, from_b);
  EXPECT_NE(from_a, from_c);
}

TEST(FakeRandom, BytesAreTheValuesLittleEndianEightAtATime) {
  FakeRandom r;
  r.script({0x0807060504030201ULL, 0x1817161514131211ULL});
  std::array<std::uint8_t, 10> bytes{};
  ASSERT_TRUE(r.fill(bytes));
  // The first value gives eight bytes, lowest first, and the second gives the last two, 0x11 and
  // 0x12.
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 10>{1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12}));
}

TEST(FakeRandom, FailingSourceDrawsNothing) {
  FakeRandom r;
  r.script({9});
  r.set_failing(true);
  std::array<std::uint8_t, 4> bytes{};
  EXPECT_FALSE(r.fill(bytes));
  EXPECT_EQ(r.next_u64(), std::nullopt);
  r.set_failing(false);
  // The scripted 9 is still there after two failed draws.
  EXPECT_EQ(r.next_u64(), 9u);
}

}  // namespace
}  // namespace zimbrel::common
