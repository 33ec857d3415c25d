/*
 * Drives transfer slots and progress writes against a real database, with a steady clock that the
 * tests move by hand. A test typically inserts a transfer_activity row, registers its id for a
 * handle, reports progress through that handle and reads the stored done value back with SQL.
 * Slots belong to live handles in memory, not to rows, so some tests register ids that have no
 * row. Where a call into the tracker follows SQL of the test's own, unlock() comes between them.
 */
#include "store/activity_tracker.hpp"

#include <gtest/gtest.h>

#include "state_db_test.hpp"

namespace zimbrel::core::store {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class ActivityTrackerTest : public zimbrel::testing::CurrentDbTest {
 protected:
  // The base class sets up first because the tracker is built on its db_. The lambda reads now_ on
  // each call, so adding to now_ moves the time the tracker sees.
  void SetUp() override {
    CurrentDbTest::SetUp();
    tracker_ = std::make_unique<ActivityTracker>(db_, [this] { return now_; });
  }
  // The row leaves out done, which then reads as 0, and carries a rate of 5, so a null rate later
  // proves that something cleared it.
  std::shared_ptr<TransferHandle> start(const std::string& id, std::int64_t total = 1000) {
    exec(
        "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, "
        "heartbeat_at, bytes_per_second) VALUES ('" +
        id + "', 1, 'n', 'p', 0, " + std::to_string(total) + ", 1, 1, 5)");
    unlock();
    auto handle = tracker_->register_transfer(id, 1);
    EXPECT_TRUE(handle) << handle.error().text();
    return handle.value_or(nullptr);
  }
  // The assertion ends this helper only; the calling test goes on after a failed write.
  void progress(TransferHandle& h, std::uint64_t done, std::uint64_t total = 1000) {
    unlock();
    auto written = update_transfer_progress(h, done, total);
    ASSERT_TRUE(written) << written.error().text();
  }
  std::int64_t stored_done(const std::string& id) {
    return int_value("SELECT done FROM transfer_activity WHERE id = '" + id + "'");
  }

  // One hour past the clock's epoch, so the step back of 1000 ms in the throttle test still gives
  // a positive time.
  TimePoint now_ = TimePoint(std::chrono::hours(1));
  std::unique_ptr<ActivityTracker> tracker_;
};

TEST_F(ActivityTrackerTest, AtMostEightLiveTransfers) {
  std::vector<std::shared_ptr<TransferHandle>> held;
  for (int i = 0; i < 8; ++i) held.push_back(start("t" + std::to_string(i)));
  // t0 to t7 hold the eight slots. No row exists for t8, and the same call succeeds further down,
  // so the refusal is about capacity alone.
  auto ninth = tracker_->register_transfer("t8", 1);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().text(), "invalid input: transfer rate capacity exceeded");
  unlock();
  // held[3] still points to the handle here: discarding frees the slot without waiting for the
  // last owner to let go.
  discard_unfinished_transfer(*held[3]);
  auto eighth = tracker_->register_transfer("t8", 1);
  ASSERT_TRUE(eighth);
  // A handle its job dropped frees its slot as well.
  held[5].reset();
  auto next = tracker_->register_transfer("t9", 1);
  ASSERT_TRUE(next);
  EXPECT_FALSE(tracker_->register_transfer("t10", 1));
  // Eight, less the discarded and the dropped one, plus eighth and next, makes eight again. Those
  // two results must stay in scope, since a dropped handle gives up its slot.
  EXPECT_EQ(tracker_->live_handles().size(), 8u);
}

// The steps of 300 ms are long enough for a write, so the value that stays at 100 is due to the
// lower report and not to throttling.
TEST_F(ActivityTrackerTest, ProgressNeverGoesBackNorBeyondTotal) {
  auto h = start("t");
  now_ += milliseconds(300);
  progress(*h, 100);
  EXPECT_EQ(stored_done("t"), 100);
  now_ += milliseconds(300);
  progress(*h, 50);
  EXPECT_EQ(stored_done("t"), 100);
  now_ += milliseconds(300);
  progress(*h, 5000, 5000);  // reported total past the row's: the row's total caps it
  EXPECT_EQ(stored_done("t"), 1000);
  EXPECT_EQ(text_value("SELECT typeof(bytes_per_second) FROM transfer_activity"), "null");
}

// Counted from the start, 100 ms writes nothing and 300 ms writes. At 400 ms the last write is 100
// ms old, so nothing is written; at 550 ms it is 250 ms old and 40 is stored.
TEST_F(ActivityTrackerTest, ProgressWritesAreThrottledOnTheMonotonicClock) {
  auto h = start("t");
  now_ += milliseconds(100);
  progress(*h, 10);
  EXPECT_EQ(stored_done("t"), 0) << "100 ms after the start";
  now_ += milliseconds(200);
  progress(*h, 20);
  EXPECT_EQ(stored_done("t"), 20);
  now_ += milliseconds(100);
  progress(*h, 30);
  EXPECT_EQ(stored_done("t"), 20) << "100 ms after the last write";
  now_ += milliseconds(150);
  progress(*h, 40);
  EXPECT_EQ(stored_done("t"), 40);
  now_ -= milliseconds(1000);
  progress(*h, 50);
  EXPECT_EQ(stored_done("t"), 40) << "the clock reads earlier than the last write";
  // The clock has not moved since 50 was held back, so it is reaching the total that lets this
  // write through.
  progress(*h, 1000);
  EXPECT_EQ(stored_done("t"), 1000) << "done equal to total always writes";
}

TEST_F(ActivityTrackerTest, ReachingTotalClearsTheRateAndTheSample) {
  auto h = start("t");
  {
    // The block releases the lock before the progress call, which changes these same fields.
    std::lock_guard lock(h->mu);
    h->active = true;
    h->sample_at = now_;
  }
  progress(*h, 1000);
  EXPECT_EQ(text_value("SELECT typeof(bytes_per_second) FROM transfer_activity"), "null");
  std::lock_guard lock(h->mu);
  EXPECT_FALSE(h->active);
  EXPECT_FALSE(h->sample_at.has_value());
}

TEST_F(ActivityTrackerTest, DiscardRemovesOnlyAnUnfinishedRowAndEndsProgress) {
  auto running = start("running");
  auto finished = start("finished");
  exec("UPDATE transfer_activity SET completed_at = 9 WHERE id = 'finished'");
  unlock();
  discard_unfinished_transfer(*running);
  discard_unfinished_transfer(*finished);
  EXPECT_EQ(text_value("SELECT group_concat(id) FROM transfer_activity"), "finished");
  EXPECT_FALSE(running->live);
  // Puts a row back under the discarded id, so that a handle still writing would find something to
  // update. The report of 1000 equals the total, which throttling would not hold back.
  exec(
      "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, "
      "heartbeat_at) VALUES ('running', 1, 'n', 'p', 0, 1000, 1, 1)");
  progress(*running, 1000);
  EXPECT_EQ(stored_done("running"), 0) << "a discarded handle writes nothing";
}

// With i % 4 as the item, items 1 and 3 own t1, t3, t5 and t7. t7 is already gone, so three
// handles are switched off and t0, t2, t4 and t6 stay live.
TEST_F(ActivityTrackerTest, DeactivatingAnItemsTransfersFreesTheirSlotsOnly) {
  std::vector<std::shared_ptr<TransferHandle>> held;
  for (int i = 0; i < 8; ++i) {
    auto handle = tracker_->register_transfer("t" + std::to_string(i), i % 4);
    ASSERT_TRUE(handle);
    held.push_back(*handle);
  }
  held[7].reset();  // ended: nothing to clear
  tracker_->deactivate_live_transfers({1, 3});
  std::vector<bool> live;
  for (int i = 0; i < 7; ++i) live.push_back(held[i]->live.load());
  EXPECT_EQ(live, (std::vector<bool>{true, false, true, false, true, false, true}));
  EXPECT_EQ(tracker_->live_handles().size(), 4u);
  // An empty list of items matches no transfer; it does not mean all of them.
  tracker_->deactivate_live_transfers({});
  EXPECT_EQ(tracker_->live_handles().size(), 4u);
  // The freed slots take new transfers.
  for (int i = 0; i < 4; ++i) {
    auto handle = tracker_->register_transfer("n" + std::to_string(i), 9);
    ASSERT_TRUE(handle);
    held.push_back(*handle);
  }
  EXPECT_FALSE(tracker_->register_transfer("n4", 9));
}

}  // namespace
}  // namespace zimbrel::core::store
