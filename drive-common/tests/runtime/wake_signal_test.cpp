/*
 * Checks that a wake-up goes to exactly one wait: to the oldest parked waiter, or into a store
 * that holds one at most. Waiters are coroutines that settle() lets run. A notify() followed by a
 * cancellation without a settle() between them catches a waiter that was handed the wake-up but
 * has not resumed.
 */
#include "runtime/wake_signal.hpp"

#include <vector>

#include "coroutine_loop.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using testing::CoroutineLoopTest;
using testing::Outcome;

class WakeSignalTest : public CoroutineLoopTest {
 protected:
  std::shared_ptr<Outcome> waiter() {
    return start([this]() -> asio::awaitable<void> { co_await signal_.wait(); });
  }
  std::shared_ptr<Outcome> cancellable_waiter(asio::cancellation_signal& cancel) {
    return start([this]() -> asio::awaitable<void> { co_await signal_.wait(); }, &cancel);
  }

  WakeSignal signal_;
};

TEST_F(WakeSignalTest, TwoNotifiesWithNobodyWaitingWakeOnlyOneWait) {
  signal_.notify();
  signal_.notify();
  auto first = waiter();
  auto second = waiter();
  settle();
  // Adds two flags: exactly one waiter is done. A signal that counted its notifies would give 2.
  EXPECT_EQ(first->done + second->done, 1);

  // Frees the waiter still parked, whichever of the two it is.
  signal_.notify();
  settle();
  EXPECT_TRUE(first->ok());
  EXPECT_TRUE(second->ok());
}

TEST_F(WakeSignalTest, EachNotifyWakesOneWaiterOldestFirst) {
  std::vector<std::shared_ptr<Outcome>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(waiter());
  settle();
  for (auto& w : waiters) EXPECT_FALSE(w->done);

  for (std::size_t woken = 1; woken <= waiters.size(); ++woken) {
    SCOPED_TRACE(woken);
    signal_.notify();
    settle();
    // After the second notify, waiters 0 and 1 must be done and waiter 2 not, which checks both
    // the order and the one-for-one count.
    for (std::size_t i = 0; i < waiters.size(); ++i) EXPECT_EQ(waiters[i]->done, i < woken);
  }
}

TEST_F(WakeSignalTest, NotifyWhileAllAreAwakeIsStoredForTheNextWait) {
  EXPECT_FALSE(signal_.has_stored());
  auto w = waiter();
  settle();
  signal_.notify();  // handed to the waiter: nothing stored
  EXPECT_FALSE(signal_.has_stored());
  signal_.notify();  // nobody waits now: stored
  EXPECT_TRUE(signal_.has_stored());
  settle();
  ASSERT_TRUE(w->ok());
  auto next = waiter();
  settle();
  EXPECT_TRUE(next->ok());
  EXPECT_FALSE(signal_.has_stored());  // the wait took it
  auto third = waiter();
  settle();
  EXPECT_FALSE(third->done);
}

// The waiter handed a wake-up is cancelled before it runs: the wake-up must reach the other
// waiter, or be stored when there is none.
TEST_F(WakeSignalTest, CancelledWaiterPassesItsWakeUpOn) {
  for (bool other_waiter : {true, false}) {
    SCOPED_TRACE(other_waiter);
    // A fresh signal for each round, so that no stored wake-up carries over into the next.
    WakeSignal sig;
    auto wait = [&sig]() -> asio::awaitable<void> { co_await sig.wait(); };
    asio::cancellation_signal cancel;
    auto first = start(wait, &cancel);
    std::shared_ptr<Outcome> second = other_waiter ? start(wait) : nullptr;
    settle();

    sig.notify();  // handed to `first`, which has not resumed yet
    cancel.emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_TRUE(first->aborted());
    if (other_waiter) {
      EXPECT_TRUE(second->ok());
    } else {
      // Started only after the cancellation, so it can complete only from a stored wake-up.
      auto later = start(wait);
      settle();
      EXPECT_TRUE(later->ok());
    }
  }
}

TEST_F(WakeSignalTest, WaiterCancelledWhileParkedTakesNothing) {
  asio::cancellation_signal cancel;
  auto w = cancellable_waiter(cancel);
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(w->aborted());

  // The cancelled waiter must have left the queue by now. If it were still listed, this wake-up
  // could go to it and the next wait would hang.
  signal_.notify();
  auto next = waiter();
  settle();
  EXPECT_TRUE(next->ok());
}

}  // namespace
}  // namespace zimbrel::common
