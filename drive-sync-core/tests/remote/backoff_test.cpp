/*
 * Drives the backoff gate with a manual clock and a scripted random source, so that each delay
 * comes out as an exact number. The ceiling tests check plain arithmetic; the others record
 * failures, reset the gate or wait on it and then look at its count and deadline. The fixture
 * shares clock and random source with the gate: a scripted value decides the jitter of the failure
 * that follows, and advancing the clock moves the gate's idea of now. Waits run on a local
 * io_context that the test turns by hand.
 */
#include "remote/backoff.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>

#include "fake_clock.hpp"
#include "fake_random.hpp"

namespace zimbrel::core::remote {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr Nanos kBase = 1s;
// Not a power-of-two multiple of the base, so the cap cuts a doubling short: the tenth failure
// would reach 512 s and gets 300 s.
constexpr Nanos kCap = 300s;

class BackoffTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::FakeRandom> random_ = std::make_shared<testing::FakeRandom>();
  // Has to stay below the clock and the random source: members are initialised in the order of
  // declaration, and the gate takes both pointers when it is built.
  Backoff gate_{clock_, random_};

  // A missing deadline is reported as a failed expectation and gives zero, so the empty optional
  // is not dereferenced.
  Nanos until_from_now() const {
    auto st = gate_.state();
    EXPECT_TRUE(st.until.has_value());
    return st.until ? *st.until - clock_->now() : Nanos::zero();
  }
};

TEST(BackoffCeiling, DoublesFromTheBaseUpToTheCap) {
  // Seconds are 2^(failures - 1) up to the cap. The last two rows hold counts whose plain shift
  // would leave 64 bits behind.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {1, 1},
      {2, 2},
      {3, 4},
      {4, 8},
      {5, 16},
      {6, 32},
      {7, 64},
      {8, 128},
      {9, 256},
      {10, 300},
      {11, 300},
      {33, 300},
      {std::numeric_limits<std::uint32_t>::max(), 300},
  };
  for (const auto& [failures, secs] : cases) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(backoff_ceiling_nanos(failures, kBase, kCap), secs * 1'000'000'000ULL);
  }
}

TEST(BackoffCeiling, ExponentStopsAt32AndTheResultAt64Bits) {
  // As the cap this is out of reach for the 1 ns cases, so there only the limit on the exponent
  // shows. In the third case it is the cap that decides.
  const Nanos huge = Nanos::max();
  // 1 ns * 2^32, whatever the count beyond 33.
  EXPECT_EQ(backoff_ceiling_nanos(33, 1ns, huge), 1ULL << 32);
  EXPECT_EQ(backoff_ceiling_nanos(4'000'000'000u, 1ns, huge), 1ULL << 32);
  // (2^63 - 1) * 2^32 needs 128 bits; no wrap-around makes it small.
  EXPECT_EQ(backoff_ceiling_nanos(40, huge, huge), static_cast<std::uint64_t>(huge.count()));
  // Negative settings count as zero.
  EXPECT_EQ(backoff_ceiling_nanos(3, -5s, kCap), 0u);
}

TEST_F(BackoffTest, FirstFailureClosesTheGateForAtMostTheBase) {
  // The jitter is the random value modulo ceiling + 1: 1e9 + 1 possible delays.
  random_->script({1'000'000'000ULL, 1'000'000'001ULL + 7, kMaxU64});
  EXPECT_EQ(backoff_on_failure(gate_, kBase, kCap), 1s);
  EXPECT_EQ(until_from_now(), 1s);
  EXPECT_EQ(gate_.state().failures, 1u);

  // Keeps the ceiling at 1 s for the next draw. Without it the second failure would reduce modulo
  // 2e9 + 1, and 1,000,000,008 would come back whole instead of as 7.
  backoff_reset(gate_);
  EXPECT_EQ(backoff_on_failure(gate_, kBase, kCap), 7ns);
  backoff_reset(gate_);
  EXPECT_EQ(backoff_on_failure(gate_, kBase, kCap), Nanos(kMaxU64 % 1'000'000'001ULL));
}

TEST_F(BackoffTest, RetryAfterIsAFloorAboveTheCap) {
  // A jitter of 5 ns loses against the 600 s asked for, and the 300 s cap limits the jitter only.
  random_->script({5});
  EXPECT_EQ(backoff_on_failure(gate_, kBase, kCap, seconds(600)), 600s);
  EXPECT_EQ(until_from_now(), 600s);
}

TEST_F(BackoffTest, RetryAfterShorterThanTheJitterLeavesTheJitter) {
  gate_.TEST_set_state({.failures = 4});  // the next failure draws from a ceiling of 16 s
  // The fifth failure has the ceiling 1 s * 2^4 = 16 s, so 10 s passes the modulo unchanged and
  // beats the 2 s floor.
  random_->script({10'000'000'000ULL});
  EXPECT_EQ(backoff_on_failure(gate_, kBase, kCap, seconds(2)), 10s);
  EXPECT_EQ(until_from_now(), 10s);
}

TEST_F(BackoffTest, DeadlineNeverMovesEarlierButEveryFailureCounts) {
  random_->script({0});
  backoff_on_failure(gate_, kBase, kCap, seconds(100));
  const auto until = *gate_.state().until;
  random_->script({0});
  // The returned delay belongs to this failure alone. The gate keeps the later deadline, here the
  // 100 s from the first one.
  EXPECT_EQ(backoff_on_failure(gate_, kBase, kCap, seconds(5)), 5s);
  EXPECT_EQ(*gate_.state().until, until);
  EXPECT_EQ(gate_.state().failures, 2u);

  // Leaves 1 s of the first deadline, so that the next 3 s reach past it and move it.
  clock_->advance(99s);
  random_->script({0});
  backoff_on_failure(gate_, kBase, kCap, seconds(3));  // now + 3 s lies beyond the old deadline
  EXPECT_EQ(until_from_now(), 3s);
}

TEST_F(BackoffTest, CounterSaturatesAndTheCeilingStaysAtTheCap) {
  constexpr auto kMaxCount = std::numeric_limits<std::uint32_t>::max();
  // One below the maximum: the first pass reaches it, and the second must stay there, as a wrap to
  // 0 would bring back the shortest ceiling.
  gate_.TEST_set_state({.failures = kMaxCount - 1});
  for (int i = 0; i < 2; ++i) {
    random_->script({300'000'000'000ULL});  // exactly the cap: the largest jitter there is
    EXPECT_EQ(backoff_on_failure(gate_, kBase, kCap), 300s);
    EXPECT_EQ(gate_.state().failures, kMaxCount);
  }
  random_->script({300'000'000'001ULL});  // one beyond wraps to 0
  EXPECT_EQ(backoff_on_failure(gate_, kBase, kCap), 0s);
}

TEST_F(BackoffTest, ResetStartsAgainAtTheBase) {
  // Only the count matters here: without the reset the next failure would draw from a ceiling of
  // 64 s.
  for (int i = 0; i < 6; ++i) backoff_on_failure(gate_, kBase, kCap);
  backoff_reset(gate_);
  EXPECT_FALSE(gate_.state().until.has_value());
  EXPECT_EQ(gate_.state().failures, 0u);
  random_->script({kMaxU64});  // any value lands within 0..1 s again
  EXPECT_LE(backoff_on_failure(gate_, kBase, kCap), 1s);
}

TEST_F(BackoffTest, RandomFallsBackToTheWallClockWhenTheSourceFails) {
  random_->script({42});
  // The last argument is the modulus, and 0 means no reduction: 42 stays 42, modulo 1 gives 0 and
  // modulo 10 gives 2.
  EXPECT_EQ(backoff_random(*random_, *clock_, 0), 42u);
  random_->script({42});
  EXPECT_EQ(backoff_random(*random_, *clock_, 1), 0u);
  random_->script({42});
  EXPECT_EQ(backoff_random(*random_, *clock_, 10), 2u);

  random_->set_failing(true);
  // The fallback takes the wall time in nanoseconds: 1,234,567 us become 1,234,567,000, and modulo
  // 1,000,000 that leaves 567,000.
  clock_->set_wall_micros(1'234'567);
  EXPECT_EQ(backoff_random(*random_, *clock_, 0), 1'234'567'000u);
  EXPECT_EQ(backoff_random(*random_, *clock_, 1'000'000), 567'000u);
  // A time before the epoch counts as 0 and is not cast to a huge unsigned value.
  clock_->set_wall_micros(-5);
  EXPECT_EQ(backoff_random(*random_, *clock_, 0), 0u);
}

TEST_F(BackoffTest, WaitKeepsTheDeadlineItReadAtTheStart) {
  random_->script({0});
  backoff_on_failure(gate_, kBase, kCap, seconds(10));
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await backoff_wait(gate_);
        done = true;
      },
      boost::asio::detached);
  // Runs the coroutine up to its sleep on the fake clock and returns without blocking.
  io.poll();
  EXPECT_FALSE(done);
  EXPECT_EQ(clock_->sleepers(), 1u);
  backoff_reset(gate_);  // a reset does not shorten a wait already begun
  clock_->advance(9s);
  io.restart();
  io.poll();
  EXPECT_FALSE(done);
  // Second 10 is the deadline itself, and reaching it is enough to end the wait.
  clock_->advance(1s);
  io.restart();
  io.run();
  EXPECT_TRUE(done);
}

TEST_F(BackoffTest, WaitOnAnOpenOrPassedGateCompletesAtOnce) {
  boost::asio::io_context io;
  int done = 0;
  // Held in a variable because the coroutine uses its captures through the closure object, which
  // must outlive it.
  auto wait = [&]() -> boost::asio::awaitable<void> {
    co_await backoff_wait(gate_);
    ++done;
  };
  boost::asio::co_spawn(io, wait(), boost::asio::detached);
  io.run();
  EXPECT_EQ(done, 1);
  random_->script({0});
  backoff_on_failure(gate_, kBase, kCap, seconds(1));
  clock_->advance(2s);
  // The first run ended for lack of work and left the context stopped; without a restart the
  // second run would return at once.
  io.restart();
  boost::asio::co_spawn(io, wait(), boost::asio::detached);
  io.run();
  EXPECT_EQ(done, 2);
}

}  // namespace
}  // namespace zimbrel::core::remote
