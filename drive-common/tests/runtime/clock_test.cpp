/*
 * Checks FakeClock, whose time moves only when a test calls advance(), and RealClock, which
 * follows the system. Fake sleeps are started as coroutines, and settle() is needed after each
 * advance so that the woken ones can run before their outcome is read. Two tests also race a sleep
 * against a channel or a Shutdown through select, where the losing sleep must go away.
 */
#include "runtime/clock.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "coroutine_loop.hpp"
#include "fake_clock.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using testing::CoroutineLoopTest;
using testing::Outcome;

using namespace std::chrono_literals;
using testing::FakeClock;

// Starts sleeps as coroutines on the shared clock_, so one advance() can wake several of them at
// once.
class FakeClockTest : public CoroutineLoopTest {
 protected:
  std::shared_ptr<Outcome> sleeper(Clock::TimePoint deadline,
                                   asio::cancellation_signal* cancel = nullptr) {
    auto body = [this, deadline]() -> asio::awaitable<void> {
      co_await clock_.sleep_until(deadline);
    };
    return start(body, cancel);
  }

  FakeClock clock_;
};

TEST_F(FakeClockTest, SleepersWakeExactlyWhenAdvanceReachesTheirDeadline) {
  auto t0 = clock_.now();
  std::vector<std::shared_ptr<Outcome>> s{sleeper(t0 + 1s), sleeper(t0 + 2s), sleeper(t0 + 5s)};
  settle();
  EXPECT_EQ(clock_.sleepers(), 3u);
  // The advances add up to 999, 1000, 1500 and 5000 ms. The second hits the 1 s deadline exactly,
  // and the last passes those at 2 s and 5 s in one go.
  struct Step {
    Clock::Duration advance;
    std::vector<bool> done;
  } steps[] = {
      {999ms, {false, false, false}},
      {1ms, {true, false, false}},
      {500ms, {true, false, false}},
      {3500ms, {true, true, true}},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - t0).count());
    clock_.advance(step.advance);
    settle();
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i]->ok(), step.done[i]) << i;
  }
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(FakeClockTest, DeadlineAlreadyPassedCompletesAtOnce) {
  auto past = sleeper(clock_.now() - 1s);
  auto now = sleeper(clock_.now());
  bool relative_done = false;
  start([&]() -> asio::awaitable<void> {
    // Time moves inside the coroutine first, so the zero-length sleep must count from the new now.
    clock_.advance(10s);
    co_await clock_.sleep_for(0s);
    relative_done = true;
  });
  settle();
  EXPECT_TRUE(past->ok());
  EXPECT_TRUE(now->ok());
  EXPECT_TRUE(relative_done);
}

TEST_F(FakeClockTest, WallClockFollowsAdvanceAndCanBeSetAlone) {
  FakeClock clock(1'000'000);
  auto mono = clock.now();
  clock.advance(1500ms);
  // 1,000,000 plus 1500 ms, which is 1,500,000 microseconds, makes 2,500,000.
  EXPECT_EQ(clock.wall_micros(), 2'500'000);
  clock.set_wall_micros(-5);
  EXPECT_EQ(clock.wall_micros(), -5);
  // Setting the wall clock must leave the monotonic time alone, or pending deadlines would shift
  // with it.
  EXPECT_EQ(clock.now(), mono + 1500ms);
}

TEST_F(FakeClockTest, CancelledSleepLeavesAndThrows) {
  asio::cancellation_signal cancel;
  auto s = sleeper(clock_.now() + 1s, &cancel);
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(s->aborted());
  EXPECT_EQ(clock_.sleepers(), 0u);
}

// The run loop's shape: a tick against a channel, time stepped by the test.
TEST_F(FakeClockTest, TickBranchWinsOnlyWhenTimeReachesIt) {
  auto [tx, rx] = make_channel<int>(4);
  std::vector<std::size_t> winners;
  start([&, &rx = rx]() -> asio::awaitable<void> {
    // The first turn is won by the tick (index 0) after 1 s + 1 s. The second starts a fresh 2 s
    // sleep and is won by the item (index 1), as no more time passes.
    for (int turn = 0; turn < 2; ++turn) {
      auto r = co_await select(clock_.sleep_for(2s), rx.receive());
      winners.push_back(r.index());
    }
  });
  settle();
  clock_.advance(1s);
  settle();
  EXPECT_TRUE(winners.empty());
  clock_.advance(1s);
  settle();
  EXPECT_EQ(winners, std::vector<std::size_t>{0});
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  settle();
  EXPECT_EQ(winners, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(clock_.sleepers(), 0u);  // the losing sleep left
}

TEST_F(CoroutineLoopTest, RealClockSleepIsCancelledWithItsSelect) {
  RealClock clock;
  Shutdown sd;
  // Fired before anyone waits, so wait() must also complete for a shutdown that has already
  // happened.
  sd.fire();
  std::optional<std::size_t> winner;
  start([&]() -> asio::awaitable<void> {
    auto r = co_await select(clock.sleep_for(std::chrono::hours(1)), sd.wait());
    winner = r.index();
  });
  ctx_.run();  // returns only once the hour-long timer is gone
  EXPECT_EQ(winner, 1u);
}

TEST_F(CoroutineLoopTest, RealClockReadsTheSystemClocks) {
  RealClock clock;
  auto wall_before = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  auto wall = clock.wall_micros();
  auto wall_after = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  EXPECT_LE(wall_before, wall);
  EXPECT_LE(wall, wall_after);

  auto mono = clock.now();
  bool done = false;
  start([&]() -> asio::awaitable<void> {
    // The deadline has been reached by the time it is awaited, so the sleep has to end without a
    // further wait.
    co_await clock.sleep_until(mono);
    done = true;
  });
  ctx_.run();
  EXPECT_TRUE(done);
  EXPECT_GE(clock.now(), mono);
}

}  // namespace
}  // namespace zimbrel::common
