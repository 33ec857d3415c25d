#include "runtime/semaphore.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "coroutine_loop.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using testing::CoroutineLoopTest;
using testing::Outcome;

class SemaphoreTest : public CoroutineLoopTest {
 protected:
  // Acquires `n` permits and keeps them in held_ under `name`.
  std::shared_ptr<Outcome> acquirer(Semaphore& sem, std::string name,
                                    asio::cancellation_signal* cancel = nullptr,
                                    std::size_t n = 1) {
    auto body = [this, &sem, name, n]() -> asio::awaitable<void> {
      auto permit = co_await sem.acquire(n);
      order_.push_back(name);
      held_.push_back(std::move(permit));
    };
    return start(body, cancel);
  }

  std::vector<std::string> order_;
  std::vector<SemaphorePermit> held_;
};

TEST_F(SemaphoreTest, PermitsLimitHoldersAndComeBackOnRelease) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);

  a->release();
  a->release();  // a second release gives nothing back
  EXPECT_EQ(sem.available(), 1u);
  b.reset();  // destruction releases too
  EXPECT_EQ(sem.available(), 2u);
}

TEST_F(SemaphoreTest, WaitersAreServedInArrivalOrderAndTryAcquireCannotOvertake) {
  Semaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  acquirer(sem, "a");
  acquirer(sem, "b");
  acquirer(sem, "c");
  settle();
  EXPECT_TRUE(order_.empty());

  first->release();
  EXPECT_FALSE(sem.try_acquire());  // the permit is promised to "a"
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"a"}));

  held_.front().release();
  settle();
  held_.back().release();
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"a", "b", "c"}));
  held_.clear();
  EXPECT_EQ(sem.available(), 1u);
}

TEST_F(SemaphoreTest, WaiterCancelledAfterTheHandOverPassesThePermitOn) {
  Semaphore sem(1);
  auto first = sem.try_acquire();
  asio::cancellation_signal cancel;
  auto a = acquirer(sem, "a", &cancel);
  acquirer(sem, "b");
  settle();

  first->release();  // handed to "a", which has not resumed yet
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(a->aborted());
  EXPECT_EQ(order_, (std::vector<std::string>{"b"}));
  EXPECT_EQ(sem.available(), 0u);
  held_.clear();
  EXPECT_EQ(sem.available(), 1u);
}

TEST_F(SemaphoreTest, WaiterCancelledWhileParkedTakesNoPermit) {
  Semaphore sem(1);
  auto first = sem.try_acquire();
  asio::cancellation_signal cancel;
  auto a = acquirer(sem, "a", &cancel);
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(a->aborted());
  first.reset();
  EXPECT_EQ(sem.available(), 1u);
}

// Two chunks that each need most of the budget: taken permit by permit, each would hold half and
// wait for ever for the rest.
TEST_F(SemaphoreTest, LargeNeedsAreTakenWholeAndServedInArrivalOrder) {
  Semaphore sem(256);
  acquirer(sem, "a", nullptr, 200);
  acquirer(sem, "b", nullptr, 200);
  acquirer(sem, "c", nullptr, 10);  // would fit, but "b" came first
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"a"}));
  EXPECT_EQ(sem.available(), 56u);
  EXPECT_FALSE(sem.try_acquire(10));

  ASSERT_EQ(held_.size(), 1u);
  EXPECT_EQ(held_[0].count(), 200u);
  held_[0].release();
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sem.available(), 46u);
  held_.clear();
  EXPECT_EQ(sem.available(), 256u);
}

TEST_F(SemaphoreTest, CancellingAWaiterOfSeveralPermitsNeverKeepsOrLosesAny) {
  struct Case {
    const char* name;
    bool hand_over_first;  // the permits reach the large waiter before its cancellation
    std::size_t free_after;
  };
  const Case cases[] = {
      // Cancelled while parked: the small waiter behind it fits into what is free already.
      {"while parked", false, 0},
      // Cancelled after its three were handed over: they pass on, the small waiter takes two.
      {"after the hand-over", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    order_.clear();
    held_.clear();
    Semaphore sem(4);
    auto taken = sem.try_acquire(c.hand_over_first ? 4 : 2);
    ASSERT_TRUE(taken);
    asio::cancellation_signal cancel;
    auto large = acquirer(sem, "large", &cancel, 3);
    acquirer(sem, "small", nullptr, 2);
    settle();
    EXPECT_TRUE(order_.empty());

    if (c.hand_over_first) taken->release();  // "large" is woken with 3, "small" still waits
    cancel.emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_TRUE(large->aborted());
    EXPECT_EQ(order_, (std::vector<std::string>{"small"}));
    EXPECT_EQ(sem.available(), c.free_after);
    held_.clear();
    taken.reset();
    EXPECT_EQ(sem.available(), 4u);
  }
}

TEST_F(SemaphoreTest, ANeedOfNoneOrMoreThanTheSizeIsRefused) {
  Semaphore sem(4);
  EXPECT_THROW((void)sem.acquire(0), std::invalid_argument);
  EXPECT_THROW((void)sem.acquire(5), std::invalid_argument);
  EXPECT_EQ(sem.available(), 4u);
}

}  // namespace
}  // namespace zimbrel::common
