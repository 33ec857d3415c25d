/*
 * Checks that a Shutdown stays fired once fired, and that its copies act as one. Each waiter is a
 * coroutine parked on its own copy, and settle() lets it run up to its wait or its end before the
 * test looks at the outcome.
 */
#include "runtime/shutdown.hpp"

#include <vector>

#include "coroutine_loop.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using testing::CoroutineLoopTest;
using testing::Outcome;

class ShutdownTest : public CoroutineLoopTest {
 protected:
  std::shared_ptr<Outcome> waiter(const Shutdown& sd) {
    // Captured by value, so the wait does not depend on the caller's object staying alive.
    return start([sd]() -> asio::awaitable<void> { co_await sd.wait(); });
  }
};

TEST_F(ShutdownTest, FiredBeforeTheWaitCompletesAtOnce) {
  Shutdown sd;
  sd.fire();
  auto w = waiter(sd);
  settle();
  EXPECT_TRUE(w->ok());
  EXPECT_TRUE(sd.is_fired());
}

TEST_F(ShutdownTest, FireWakesEveryWaiterOfEveryCopy) {
  Shutdown sd;
  Shutdown copy = sd;
  std::vector<std::shared_ptr<Outcome>> waiters{waiter(sd), waiter(copy), waiter(sd)};
  settle();
  for (auto& w : waiters) EXPECT_FALSE(w->done);
  EXPECT_FALSE(copy.is_fired());

  // Fired through the copy, yet waiters on the original must wake too: the state is shared.
  copy.fire();
  settle();
  for (auto& w : waiters) EXPECT_TRUE(w->ok());
  EXPECT_TRUE(sd.is_fired());
}

TEST_F(ShutdownTest, FiringAgainChangesNothing) {
  Shutdown sd;
  sd.fire();
  sd.fire();
  EXPECT_TRUE(sd.is_fired());
  auto w = waiter(sd);
  settle();
  EXPECT_TRUE(w->ok());
}

TEST_F(ShutdownTest, CancelledWaitLeavesTheOthersWaiting) {
  Shutdown sd;
  asio::cancellation_signal cancel;
  auto cancelled = start([sd]() -> asio::awaitable<void> { co_await sd.wait(); }, &cancel);
  auto other = waiter(sd);
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(cancelled->aborted());
  // Cancelling one wait must not look like a firing to the rest.
  EXPECT_FALSE(other->done);
  sd.fire();
  settle();
  EXPECT_TRUE(other->ok());
}

}  // namespace
}  // namespace zimbrel::common
