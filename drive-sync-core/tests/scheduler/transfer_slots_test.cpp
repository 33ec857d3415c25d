/*
 * Tests which waiter gets a freed transfer slot when several connections queue for one shared
 * pool, and how a per-connection limit works on top of that pool. The first fixture fills the
 * upload pool, queues labelled waiters as coroutines, then destroys permits one at a time and
 * reads the order of the grants. The second works through two schedulers that share one set of
 * pools. Coroutines make progress in settle(), so a test settles before it looks at what they did.
 */
#include "scheduler/transfer_slots.hpp"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "coroutine_loop.hpp"
#include "fake_clock.hpp"
#include "scheduler/chunk_permits.hpp"

namespace zimbrel::core {
namespace {

namespace asio = boost::asio;
using zimbrel::testing::Outcome;

ConnectionId connection(std::uint8_t fill) {
  ConnectionId id;
  id.bytes.fill(fill);
  return id;
}

const ConnectionId kA = connection(0xA);
const ConnectionId kB = connection(0xB);
const ConnectionId kBusy = connection(0xF);

// An upload pool whose 8 slots are all held by kBusy, and named waiters queued behind them.
class TransferSlotsTest : public zimbrel::testing::CoroutineLoopTest {
 protected:
  void SetUp() override { fresh_pool(); }

  // Drops the permits of the previous pool before making a new one, so a table test can call this
  // once per case and start with empty lists.
  void fresh_pool() {
    held_.clear();
    busy_.clear();
    granted_.clear();
    pool_ = scheduler::make_transfer_slot_pools()->upload_pool;
    // The fillers use a key of their own, so neither kA nor kB holds a slot when its waiters
    // queue.
    for (std::uint64_t i = 0; i < scheduler::kUploadSlots; ++i) acquire(kBusy, "busy");
    settle();
    ASSERT_EQ(busy_.size(), scheduler::kUploadSlots);
    ASSERT_EQ(pool_->free_slots(), 0u);
  }

  // Queues an acquirer; when it gets its slot, its label joins granted_ and it holds the slot.
  std::shared_ptr<Outcome> acquire(ConnectionId key, std::string label,
                                   asio::cancellation_signal* cancel = nullptr) {
    // key and label are captured by copy because the coroutine can resume long after acquire() has
    // returned.
    return start(
        [this, key, label]() -> asio::awaitable<void> {
          auto wait = scheduler::acquire_transfer_slot(pool_, key);
          scheduler::TransferPermit permit = co_await std::move(wait);
          // The permit has to move into a member: left as a local, it would be destroyed when the
          // coroutine ends and give its slot back.
          if (label == "busy") {
            busy_.push_back(std::move(permit));
          } else {
            // granted_ keeps the order of the grants, which the map, sorted by label, would lose.
            granted_.push_back(label);
            held_.emplace(label, std::move(permit));
          }
        },
        cancel);
  }

  // Gives one of kBusy's slots back.
  void release_busy() {
    ASSERT_FALSE(busy_.empty());
    // Destroying the permit returns the slot. The waiter that receives it runs at the next
    // settle().
    busy_.pop_back();
  }

  // Gives every slot back; then all of them must be free again.
  void release_all_and_expect_every_slot_free() {
    // A freed slot may go to a queued waiter, which then adds its permit to held_, so the loop
    // settles and looks again after each release. With 7 busy permits, 1 held and 1 live waiter it
    // takes 9 rounds.
    while (!busy_.empty() || !held_.empty()) {
      if (!busy_.empty()) {
        busy_.pop_back();
      } else {
        held_.erase(held_.begin());
      }
      settle();
    }
    EXPECT_EQ(pool_->free_slots(), scheduler::kUploadSlots);
  }

  // Declared before the permit containers, so those are destroyed first.
  std::shared_ptr<scheduler::TransferSlots> pool_;
  std::list<scheduler::TransferPermit> busy_;
  std::vector<std::string> granted_;
  std::map<std::string, scheduler::TransferPermit> held_;
};

// kA queues A1, A2, A3 and kB queues B1. Turns alternate while both have waiters, giving A1, B1,
// A2, then A3 once kB has none; plain arrival order would put A2 before B1.
TEST_F(TransferSlotsTest, FreedSlotsGoRoundRobinAcrossConnectionsAndInOrderWithinOne) {
  acquire(kA, "A1");
  acquire(kA, "A2");
  acquire(kB, "B1");  // arrived after A's first
  acquire(kA, "A3");
  settle();
  EXPECT_TRUE(granted_.empty());
  for (int i = 0; i < 4; ++i) {
    release_busy();
    settle();
    EXPECT_EQ(pool_->free_slots(), 0u);
  }
  EXPECT_EQ(granted_, (std::vector<std::string>{"A1", "B1", "A2", "A3"}));
  release_all_and_expect_every_slot_free();
}

TEST_F(TransferSlotsTest, CancelledWaiterTakesNoSlot) {
  struct Case {
    std::vector<std::string> cancelled;
    std::string gets_the_slot;
  } cases[] = {
      {{"A1"}, "A2"},        // the next live waiter of the same connection
      {{"A1", "A2"}, "B1"},  // a connection left with cancelled waiters only is passed over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gets_the_slot);
    fresh_pool();
    // Map nodes stay where they are when more labels are added, so the signal pointers given to
    // acquire() remain valid.
    std::map<std::string, asio::cancellation_signal> cancel;
    std::map<std::string, std::shared_ptr<Outcome>> waiters;
    for (const char* label : {"A1", "A2", "B1"}) {
      waiters[label] = acquire(label[0] == 'A' ? kA : kB, label, &cancel[label]);
    }
    settle();
    for (const auto& label : c.cancelled) cancel[label].emit(asio::cancellation_type::terminal);
    // The cancelled waiters finish here, before any slot is freed; the next test covers a cancel
    // that comes after the release.
    settle();
    for (const auto& label : c.cancelled) EXPECT_TRUE(waiters[label]->aborted()) << label;

    release_busy();
    settle();
    EXPECT_EQ(granted_, std::vector<std::string>{c.gets_the_slot});
    EXPECT_EQ(pool_->free_slots(), 0u);

    // The live waiters left are served in turn and nothing is lost on the way.
    release_all_and_expect_every_slot_free();
    for (const auto& [label, waiter] : waiters) EXPECT_TRUE(waiter->done) << label;
  }
}

TEST_F(TransferSlotsTest, SlotHandedToAnAcquirerCancelledBeforeItTookItIsHandedOn) {
  asio::cancellation_signal cancel_a;
  auto a = acquire(kA, "A1", &cancel_a);
  acquire(kB, "B1");
  // There is no settle() between the release and the cancel below, so A1 has been given the slot
  // but has not resumed. If the slot were lost there, B1 would get nothing and the final free
  // count would stop at 7.
  settle();
  release_busy();                                    // the slot is sent to A1 ...
  cancel_a.emit(asio::cancellation_type::terminal);  // ... which is cancelled before it runs
  settle();
  EXPECT_TRUE(a->aborted());
  EXPECT_EQ(granted_, std::vector<std::string>{"B1"});
  EXPECT_EQ(pool_->free_slots(), 0u);
  release_all_and_expect_every_slot_free();
}

class ChunkPermitsTest : public zimbrel::testing::CoroutineLoopTest {
 protected:
  // Both arguments are captured by reference, so the list must outlive the coroutine that appends
  // to it.
  std::shared_ptr<Outcome> upload(scheduler::Scheduler& scheduler,
                                  std::list<scheduler::ChunkPermits>& into) {
    return start([&scheduler, &into]() -> asio::awaitable<void> {
      auto wait = scheduler::acquire_upload(scheduler);
      into.push_back(co_await std::move(wait));
    });
  }

  std::shared_ptr<scheduler::TransferSlotPools> pools_ = scheduler::make_transfer_slot_pools();
  std::shared_ptr<zimbrel::testing::FakeClock> clock_ =
      std::make_shared<zimbrel::testing::FakeClock>();
  std::shared_ptr<scheduler::Scheduler> a_ = scheduler::make_scheduler(pools_, kA, clock_);
  std::shared_ptr<scheduler::Scheduler> b_ = scheduler::make_scheduler(pools_, kB, clock_);
};

TEST_F(ChunkPermitsTest, FifthUploadOfAConnectionWaitsForOneOfItsOwn) {
  std::list<scheduler::ChunkPermits> a_held;
  for (int i = 0; i < 4; ++i) upload(*a_, a_held);
  auto fifth = upload(*a_, a_held);
  settle();
  // Four uploads hold 4 of the 8 slots, so the fifth is held back by its connection's own limit.
  EXPECT_EQ(a_held.size(), 4u);
  EXPECT_FALSE(fifth->done);
  EXPECT_EQ(pools_->upload_pool->free_slots(), 4u) << "waiting for a permit, not for a slot";

  std::list<scheduler::ChunkPermits> b_held;
  upload(*b_, b_held);
  settle();
  EXPECT_EQ(b_held.size(), 1u) << "another connection's upload starts at once";
  // Returning kB's permit frees a pool slot, which is not what the fifth upload is waiting for.
  b_held.clear();
  settle();
  EXPECT_FALSE(fifth->done);

  a_held.pop_front();
  settle();
  EXPECT_TRUE(fifth->ok());
  EXPECT_EQ(a_held.size(), 4u);
  EXPECT_EQ(pools_->upload_pool->free_slots(), 4u);
  // With nobody waiting, the release shows in the counts at once, without a settle().
  a_held.clear();
  EXPECT_EQ(pools_->upload_pool->free_slots(), scheduler::kUploadSlots);
  EXPECT_EQ(pools_->download_pool->free_slots(), scheduler::kDownloadSlots);
}

}  // namespace
}  // namespace zimbrel::core
