/*
 * Checks how a settings text becomes a transfer limit, how throttle delays a coroutine until its
 * bytes are paid for, and how an automatic rate follows the bytes moved. The throttle tests share
 * one fake clock with the bucket and call settle() after each start or step, so the waits cost no
 * real time. The automatic rate is tested by passing counts and times directly, with no coroutine.
 */
#include "scheduler/bandwidth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "coroutine_loop.hpp"
#include "fake_clock.hpp"
#include "scheduler/throttle.hpp"
#include "scheduler/transfer_limit.hpp"

namespace zimbrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using zimbrel::testing::Outcome;

TEST(ParseTransferLimit, ReadsTheSettingsText) {
  using Kind = scheduler::TransferLimit::Kind;
  // Text that does not parse gives Unset, not an error: blanks, a second sign, a suffix, other
  // case and values above 32 bits all end there. The rate is KiB times 1024 in 64 bits, since the
  // largest value would overflow 32, and a limit of 0 still gives 1024.
  struct Case {
    std::optional<std::string_view> text;
    Kind kind;
    std::uint32_t kib;
    std::uint64_t rate;
  } cases[] = {
      {std::nullopt, Kind::Unset, 0, 0},
      {"", Kind::Unset, 0, 0},
      {"auto", Kind::Auto, 0, 0},
      {"0", Kind::Fixed, 0, 1024},  // zero still limits
      {"+5", Kind::Fixed, 5, 5120},
      {"007", Kind::Fixed, 7, 7168},
      {"4294967295", Kind::Fixed, 4294967295u, 4294967295ull * 1024},
      {"AUTO", Kind::Unset, 0, 0},
      {"-1", Kind::Unset, 0, 0},
      {" 5", Kind::Unset, 0, 0},
      {"5 ", Kind::Unset, 0, 0},
      {"5k", Kind::Unset, 0, 0},
      {"+", Kind::Unset, 0, 0},
      {"++5", Kind::Unset, 0, 0},
      {"4294967296", Kind::Unset, 0, 0},
      {"99999999999999999999999", Kind::Unset, 0, 0},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing blanks visible in a failure.
    SCOPED_TRACE(c.text ? "\"" + std::string(*c.text) + "\"" : "none");
    const scheduler::TransferLimit limit = scheduler::parse_transfer_limit(c.text);
    EXPECT_EQ(limit.kind, c.kind);
    EXPECT_EQ(limit.kib_per_second, c.kib);
    EXPECT_EQ(scheduler::transfer_limit_rate(limit), c.rate);
  }
}

class ThrottleTest : public zimbrel::testing::CoroutineLoopTest {
 protected:
  // Only starts the coroutine; the outcome can be judged after settle() has let it run.
  std::shared_ptr<Outcome> pass(std::uint64_t bytes, asio::cancellation_signal* cancel = nullptr) {
    return start(
        [this, bytes]() -> asio::awaitable<void> { co_await scheduler::throttle(bucket_, bytes); },
        cancel);
  }

  // Throttles `bytes` now and expects it to return after exactly `wait` of stepped time.
  void expect_wait(std::uint64_t bytes, std::chrono::milliseconds wait) {
    // The clock stops 1 ms short and then takes the last step, so a wait too short or too long by
    // 1 ms fails. It ends exactly `wait` later, which lets later steps build on this one.
    auto t = pass(bytes);
    settle();
    if (wait > 0ms) {
      EXPECT_FALSE(t->done);
      clock_->advance(wait - 1ms);
      settle();
      EXPECT_FALSE(t->done) << "1 ms early";
      clock_->advance(1ms);
      settle();
    }
    EXPECT_TRUE(t->ok());
  }

  std::shared_ptr<zimbrel::testing::FakeClock> clock_ =
      std::make_shared<zimbrel::testing::FakeClock>();
  // Must follow clock_, which its initializer reads: members are built in order of declaration.
  scheduler::RateBucket bucket_{clock_, clock_->now()};
};

TEST_F(ThrottleTest, UnlimitedPassesAtOnceButCounts) {
  auto t = pass(5000);
  settle();
  EXPECT_TRUE(t->ok());
  EXPECT_EQ(bucket_.moved.load(), 5000u);
  EXPECT_EQ(clock_->sleepers(), 0u);

  bucket_.rate = 1024;
  // With a limit set, zero bytes still pass at once and leave the count alone.
  expect_wait(0, 0ms);
  EXPECT_EQ(bucket_.moved.load(), 5000u);
}

TEST_F(ThrottleTest, WaitsUntilTheDebtIsPaidAtTheRate) {
  bucket_.rate = 1024;
  // The steps share one bucket, so their order matters. After 5 s it holds 1024 tokens; taking
  // 3072 leaves 2048 owed, or 2 s at 1024 a second. The next 1024 start from zero and wait 1 s,
  // and 500 ms then earns exactly the 512 of the third step.
  struct Step {
    std::chrono::milliseconds before;
    std::uint64_t bytes;
    std::chrono::milliseconds wait;
  } steps[] = {
      {5000ms, 3072, 2000ms},  // a full bucket holds one second of traffic, not five
      {0ms, 1024, 1000ms},     // right after, the same rate again
      {500ms, 512, 0ms},       // refilled by the 500 ms that passed
      {0ms, 1, 1ms},           // 1/1024 s, rounded up
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.bytes);
    clock_->advance(step.before);
    expect_wait(step.bytes, step.wait);
  }
  EXPECT_EQ(bucket_.moved.load(), 3072u + 1024 + 512 + 1);
}

TEST_F(ThrottleTest, CancelledWaitLeavesItsDebt) {
  bucket_.rate = 1024;  // fresh: no tokens yet
  asio::cancellation_signal cancel;
  auto first = pass(2048, &cancel);
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(first->aborted());
  // The cancelled 2048 bytes and these 1024 make 3072 owed, or 3 s. The cancelled bytes stay in
  // the moved count as well.
  expect_wait(1024, 3000ms);  // its 2 s of debt come first
  EXPECT_EQ(bucket_.moved.load(), 3072u);
}

TEST(SampleAutoRate, FollowsTheBestTenSecondWindow) {
  struct Sample {
    std::chrono::milliseconds at;
    std::uint64_t moved;
    std::optional<std::uint64_t> rate;
  };
  // The rate is three quarters of the window's average: 1000000 bytes in 10 s is 100000 a second,
  // giving 75000. In the peak case the second window would give only 7500, so 75000 stays; the
  // third moves 2000000 and raises it to 150000. In the last case the early reading must not
  // restart the window or its count, or the final sample would not give 75000.
  struct Case {
    const char* name;
    std::vector<Sample> samples;
  } cases[] = {
      {"unlimited until a window has passed",
       {{0ms, 0, std::nullopt}, {9999ms, 999900, std::nullopt}, {10000ms, 1000000, 75000}}},
      {"the peak only grows",
       {{0ms, 0, std::nullopt},
        {10000ms, 1000000, 75000},
        {20000ms, 1100000, 75000},
        {30000ms, 3100000, 150000}}},
      {"never below 16 KiB/s", {{0ms, 0, std::nullopt}, {10000ms, 100000, 16384}}},
      {"an idle window leaves it unlimited",
       {{0ms, 0, std::nullopt}, {10000ms, 0, std::nullopt}, {25000ms, 0, std::nullopt}}},
      {"whole seconds divide",
       {{0ms, 0, std::nullopt}, {12900ms, 1290000, 80625}}},  // 1290000 / 12 = 107500
      {"a clock reading earlier changes nothing",
       {{0ms, 0, std::nullopt}, {-20000ms, 5000000, std::nullopt}, {10000ms, 1000000, 75000}}},
  };
  // An hour above zero, so that the sample at -20 s is still a positive time.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sampler for each case, since it carries its window and peak from sample to sample.
    scheduler::AutoRate sampler;
    for (const auto& s : c.samples) {
      SCOPED_TRACE(s.at.count());
      EXPECT_EQ(scheduler::sample_auto_rate(sampler, s.moved, t0 + s.at), s.rate);
    }
  }
}

}  // namespace
}  // namespace zimbrel::core
