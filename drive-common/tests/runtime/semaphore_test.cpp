#include "runtime/semaphore.hpp"

#include <string>
#include <vector>

#include "loop.hpp"

namespace zimbrel::common {
namespace {

class SemaphoreTest : public LoopTest {
 protected:
  // Acquires a permit and keeps it in held_ under `name`.
  std::shared_ptr<Outcome> acquirer(Semaphore& sem, std::string name,
                                    asio::cancellation_signal* cancel = nullptr) {
    auto body = [this, &sem, name]() -> asio::awaitable<void> {
      auto permit = co_await sem.acquire();
      order_.push_back(name);
      held_.push_back(std::move(permit));
    };
    return cancel ? start(body, *cancel) : start(body);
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

}  // namespace
}  // namespace zimbrel::common
