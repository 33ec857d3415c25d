#include "values/uuid_v7.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "values/timestamp.hpp"

namespace zimbrel::core {
namespace {

std::uint64_t millis_field(const Uuid& id) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
  return ms;
}

std::uint64_t counter(const Uuid& id) {
  return (static_cast<std::uint64_t>(id.bytes[6] & 0x0F) << 8) | id.bytes[7];
}

// The 60-bit state (millisecond field << 12 | counter) an id was made from.
std::uint64_t state_of(const Uuid& id) { return (millis_field(id) << 12) | counter(id); }

timespec at_millis(std::int64_t ms) {
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
}

// A clock a test sets, and random bytes a test chooses (or a failing source).
struct Sources {
  std::atomic<std::int64_t> now_ms{1'700'000'000'000};
  std::array<std::uint8_t, 10> bytes{};
  bool fail = false;

  UuidV7Generator generator() {
    return UuidV7Generator([this] { return at_millis(now_ms.load()); },
                           [this](std::span<std::uint8_t, 10> out) {
                             if (fail) {
                               std::fill(out.begin(), out.end(), std::uint8_t{0xEE});
                               return false;
                             }
                             std::copy(bytes.begin(), bytes.end(), out.begin());
                             return true;
                           });
  }
};

TEST(UuidV7, LayoutFromClockAndRandomBytes) {
  Sources s;
  s.now_ms = 0x0123456789AB;
  s.bytes = {0xFD, 0x42, 0xFF, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
  auto gen = s.generator();
  const Uuid id = gen.next();
  // seed = ((0xFD & 7) << 8) | 0x42 = 0x542
  const std::array<std::uint8_t, 16> want = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0x75, 0x42,
                                             0xBF, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
  EXPECT_EQ(id.bytes, want);
}

TEST(UuidV7, SameMillisecondStepsTheCounterByOne) {
  Sources s;
  s.bytes[1] = 0x20;
  auto gen = s.generator();
  const Uuid a = gen.next();
  s.bytes[1] = 0x05;  // a smaller seed in the same millisecond does not move the id back
  const Uuid b = gen.next();
  EXPECT_EQ(millis_field(a), millis_field(b));
  EXPECT_EQ(counter(b), counter(a) + 1);
  EXPECT_LT(a, b);
}

TEST(UuidV7, NewMillisecondRestartsTheCounterAtTheSeed) {
  Sources s;
  s.bytes[0] = 0x03;
  s.bytes[1] = 0x21;
  auto gen = s.generator();
  gen.next();
  s.now_ms += 1;
  const Uuid b = gen.next();
  EXPECT_EQ(millis_field(b), static_cast<std::uint64_t>(s.now_ms.load()));
  EXPECT_EQ(counter(b), 0x321u);
}

TEST(UuidV7, CounterOverflowCarriesIntoTheMillisecondField) {
  Sources s;
  s.bytes[0] = 0x07;
  s.bytes[1] = 0xFF;  // largest seed: 2047
  auto gen = s.generator();
  Uuid prev = gen.next();
  for (int i = 1; i < 5000; ++i) {
    const Uuid next = gen.next();
    ASSERT_LT(prev, next) << i;
    ASSERT_EQ(state_of(next), state_of(prev) + 1) << i;
    prev = next;
  }
  EXPECT_GT(millis_field(prev), static_cast<std::uint64_t>(s.now_ms.load()));
}

TEST(UuidV7, ClockSetBackAnHourStillIncreases) {
  Sources s;
  auto gen = s.generator();
  const Uuid before = gen.next();
  s.now_ms -= 3'600'000;
  const Uuid after = gen.next();
  EXPECT_LT(before, after);
  EXPECT_EQ(state_of(after), state_of(before) + 1);
  s.now_ms += 3'600'000 + 1;  // once the clock passes the last id, it leads again
  EXPECT_EQ(millis_field(gen.next()), static_cast<std::uint64_t>(s.now_ms.load()));
}

TEST(UuidV7, FailedRandomSourceLeavesZeroBytesAndOrder) {
  Sources s;
  s.fail = true;
  auto gen = s.generator();
  const Uuid a = gen.next();
  const Uuid b = gen.next();
  EXPECT_EQ(counter(a), 0u);
  EXPECT_EQ(counter(b), 1u);
  EXPECT_EQ(a.bytes[8], 0x80);
  for (int i = 9; i < 16; ++i) EXPECT_EQ(a.bytes[i], 0) << i;
}

TEST(UuidV7, MillisFromClockReadings) {
  EXPECT_EQ(uuid_v7_millis(timespec{-5, 0}), 0u);
  EXPECT_EQ(uuid_v7_millis(timespec{1, 999'999'999}), 1999u);
  EXPECT_EQ(uuid_v7_millis(timespec{std::numeric_limits<time_t>::max(), 0}),
            static_cast<std::uint64_t>(MAX_MICROS / 1000));
}

// Four threads hammer one generator whose clock stands still and whose seeds are zero: every
// compare-and-swap must step the shared state by exactly one, so the ids are all different,
// each thread sees them rise, and together they fill one gap-free run.
TEST(UuidV7, FourThreadsShareOneGapFreeSequence) {
  Sources s;
  auto gen = s.generator();
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::vector<Uuid>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&gen, &out = seen[t]] {
      out.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) out.push_back(gen.next());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> states;
  for (const auto& ids : seen) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    for (const auto& id : ids) states.push_back(state_of(id));
  }
  std::sort(states.begin(), states.end());
  for (std::size_t i = 1; i < states.size(); ++i) {
    ASSERT_EQ(states[i], states[i - 1] + 1) << i;
  }
}

TEST(UuidV7, ProcessWideIdsIncreaseAcrossThreads) {
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::vector<Uuid>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&out = seen[t]] {
      out.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) out.push_back(new_uuid_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<Uuid> all;
  for (const auto& ids : seen) {
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Made after all of them, in this thread: greater than every one.
  EXPECT_LT(*all.rbegin(), new_uuid_v7());
  const Uuid one = new_uuid_v7();
  EXPECT_EQ(one.bytes[6] >> 4, 7);
  EXPECT_EQ(one.bytes[8] & 0xC0, 0x80);
}

}  // namespace
}  // namespace zimbrel::core
