/*
 * Checks when an Interval's ticks come due, on a FakeClock that moves only when a test advances
 * it. The fixture starts coroutines that wait for ticks, and settle() lets them run before a test
 * looks at what they recorded. Steady, late and abandoned ticks are covered.
 */
#include "runtime/interval.hpp"

#include <chrono>
#include <vector>

#include "coroutine_loop.hpp"
#include "fake_clock.hpp"
#include "runtime/select.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using testing::CoroutineLoopTest;

using namespace std::chrono_literals;
using testing::FakeClock;

class IntervalTest : public CoroutineLoopTest {
 protected:
  // Ticks for ever, recording each tick's time since t0_ in milliseconds.
  void tick_for_ever(Interval& interval) {
    // Without an advance the second tick never comes, so the coroutine parks there and settle()
    // can return.
    start([this, &interval]() -> asio::awaitable<void> {
      for (;;) {
        co_await interval.tick();
        ticks_.push_back(ms_since_start());
      }
    });
  }
  // One tick; `done` is set when it came.
  void tick_once(Interval& interval, bool& done) {
    start([&interval, &done]() -> asio::awaitable<void> {
      co_await interval.tick();
      done = true;
    });
  }
  long ms_since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - t0_).count();
  }

  FakeClock clock_;
  // Read from clock_, so it must stay declared after it: members are initialised in declaration
  // order.
  const Clock::TimePoint t0_ = clock_.now();
  std::vector<long> ticks_;
};

TEST_F(IntervalTest, FirstTickComesAtOnceThenOnePerPeriod) {
  Interval interval(clock_, 1s);
  tick_for_ever(interval);
  settle();
  EXPECT_EQ(ticks_, std::vector<long>{0});
  // The advances add up to 999, 1000, 1500 and 2000 ms, and each row lists all ticks so far, not
  // just the new ones.
  struct Step {
    Clock::Duration advance;
    std::vector<long> ticks;
  } steps[] = {
      {999ms, {0}},
      {1ms, {0, 1000}},
      {500ms, {0, 1000}},
      {500ms, {0, 1000, 2000}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(ms_since_start());
    clock_.advance(step.advance);
    settle();
    EXPECT_EQ(ticks_, step.ticks);
  }
}

TEST_F(IntervalTest, LateTickDelaysTheNextInsteadOfMakingUpMissedOnes) {
  Interval interval(clock_, 1s);
  bool first = false;
  tick_once(interval, first);
  settle();
  ASSERT_TRUE(first);

  clock_.advance(3500ms);  // nobody waits: ticks at 1, 2 and 3 s are missed
  bool late = false;
  tick_once(interval, late);
  settle();
  EXPECT_TRUE(late) << "an overdue tick comes at once";

  bool next = false;
  tick_once(interval, next);
  settle();
  EXPECT_FALSE(next) << "one late tick, not a burst";
  // The late tick came at 3500 ms, so this reaches 4499 ms. An interval holding to whole seconds
  // would have ticked at 4000 ms and failed the check below.
  clock_.advance(999ms);
  settle();
  EXPECT_FALSE(next);
  clock_.advance(1ms);
  settle();
  EXPECT_TRUE(next) << "due one period after the late tick, at 4.5 s";
}

// A tick that loses its select (here to a Shutdown already fired, tried first) is still due.
TEST_F(IntervalTest, LosingSelectBranchTakesNoTick) {
  Interval interval(clock_, 1s);
  Shutdown shutdown;
  shutdown.fire();
  // The clock stands still throughout, so a tick used up by either losing turn could not be
  // replaced before the last check.
  for (int turn = 0; turn < 2; ++turn) {
    std::optional<std::size_t> winner;
    start([&]() -> asio::awaitable<void> {
      auto both = select_from(0, shutdown.wait(), interval.tick());
      winner = (co_await std::move(both)).index();
    });
    settle();
    EXPECT_EQ(winner, 0u) << turn;
  }
  bool ticked = false;
  tick_once(interval, ticked);
  settle();
  EXPECT_TRUE(ticked) << "the first tick is still due at once";
  // Neither the lost selects nor the final tick left a timer waiting on the clock.
  EXPECT_EQ(clock_.sleepers(), 0u);
}

}  // namespace
}  // namespace zimbrel::common
