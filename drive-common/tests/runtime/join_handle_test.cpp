/*
 * Checks what a JoinHandle tells those who wait on a spawned task. A join returns true after a
 * normal end and false after an exception or when the task was dropped. Tasks and joiners share
 * the fixture's loop, except in the last test, where the task's context dies first.
 */
#include "runtime/join_handle.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "coroutine_loop.hpp"
#include "runtime/wake_signal.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using testing::CoroutineLoopTest;
using testing::Outcome;

class JoinHandleTest : public CoroutineLoopTest {
 protected:
  JoinHandle spawn_here(asio::awaitable<void> task, std::string name) {
    return spawn(ctx_.get_executor(), std::move(task), std::move(name),
                 [this](std::string_view task, std::string_view what) {
                   reports_.push_back(std::string(task) + ": " + std::string(what));
                 });
  }
  std::shared_ptr<Outcome> join_into(const JoinHandle& h, std::optional<bool>& returned) {
    // `returned` stays empty until the join ends, which keeps "still waiting" apart from false.
    // Both references must outlive the coroutine.
    return start([&h, &returned]() -> asio::awaitable<void> { returned = co_await h.join(); });
  }

  std::vector<std::string> reports_;
};

TEST_F(JoinHandleTest, JoinTellsANormalEndFromAnExceptionWhichIsReported) {
  auto fine = []() -> asio::awaitable<void> { co_return; };
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("bad row");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call to failing() itself, before anything was spawned.
    co_return;
  };
  JoinHandle a = spawn_here(fine(), "fine");
  JoinHandle b = spawn_here(failing(), "failing");
  std::optional<bool> ra, rb;
  join_into(a, ra);
  join_into(b, rb);
  settle();
  EXPECT_EQ(ra, true);
  EXPECT_EQ(rb, false);
  EXPECT_EQ(reports_, std::vector<std::string>{"failing: bad row"});
}

TEST_F(JoinHandleTest, EveryJoinerSeesTheEnd) {
  WakeSignal go;
  auto task = [&go]() -> asio::awaitable<void> { co_await go.wait(); };
  JoinHandle h = spawn_here(task(), "waiting");
  std::optional<bool> r1, r2;
  join_into(h, r1);
  join_into(h, r2);
  settle();
  EXPECT_FALSE(h.is_finished());
  EXPECT_FALSE(r1 || r2);
  go.notify();
  settle();
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(r1, true);
  EXPECT_EQ(r2, true);
}

TEST_F(JoinHandleTest, TaskDroppedWithItsContextEndsAbnormally) {
  std::optional<JoinHandle> h;
  {
    asio::io_context gone;
    WakeSignal never_notified;
    auto task = [&]() -> asio::awaitable<void> { co_await never_notified.wait(); };
    h = spawn(gone.get_executor(), task(), "parked");
    // Runs only what is ready, so the task starts, parks on the signal and control comes back.
    gone.poll();
    EXPECT_FALSE(h->is_finished());
  }
  // The handle outlives both the context and the task's frame, and still knows that the task is
  // over.
  EXPECT_TRUE(h->is_finished());
  std::optional<bool> returned;
  // This join runs on the fixture's loop, since the task's own context no longer exists.
  join_into(*h, returned);
  settle();
  EXPECT_EQ(returned, false);
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
}  // namespace zimbrel::common
