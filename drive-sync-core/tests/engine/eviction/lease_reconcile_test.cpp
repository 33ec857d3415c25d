// The leases a free left behind, finished on every tick.
#include "engine/eviction/lease_reconcile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/base/engine_status.hpp"
#include "eviction_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using local::EvictionOutcome;

// Each test drives reconcile_leases by hand, one call standing for one tick, and reads the result
// from the adapter's call list and the state database.
class LeaseReconcileTest : public core::testing::EvictionTest {};

TEST_F(LeaseReconcileTest, WithoutLeasesNothingHappens) {
  ASSERT_TRUE(reconcile_leases(shared()));
  EXPECT_TRUE(adapter_->ops().empty());
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(LeaseReconcileTest, TheOldestLeaseFirstAndTheFirstErrorEndsTheTick) {
  add_synced_file(5, "f5.txt", "a");
  add_synced_file(6, "f6.txt", "b");
  // The later lease goes in first, so the order of the calls below can't come from the order of
  // insertion.
  add_lease(6, "op-late", 200);
  add_lease(5, "op-early", 100);
  // Only the next question fails. One recorded call, for op-early, then shows that the tick
  // returned at the error without asking about op-late, and both leases stay for a later tick.
  adapter_->fail_next("eviction_outcome", CoreError::platform_adapter("cannot tell"));
  auto tick = reconcile_leases(shared());
  ASSERT_FALSE(tick);
  EXPECT_EQ(tick.error().kind(), CoreError::Kind::PlatformAdapter);
  ASSERT_EQ(adapter_->calls().size(), 1u);
  EXPECT_EQ(adapter_->calls()[0].detail, "op-early");
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), 2);

  // The next tick takes both, oldest first.
  adapter_->clear();
  adapter_->set_eviction_outcome(EvictionOutcome::Evicted);
  ASSERT_TRUE(reconcile_leases(shared()));
  // Each lease is carried from its question to its finish before the next one is asked about; two
  // questions followed by two finishes would fail here.
  const std::vector<std::string> expected{"eviction_outcome", "finish_eviction", "eviction_outcome",
                                          "finish_eviction"};
  EXPECT_EQ(adapter_->ops(), expected);
  EXPECT_EQ(adapter_->calls()[0].detail, "op-early");
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM items WHERE local_state = 0 AND id IN (5, 6)"), 2);
  // Each freed item is announced to the sink.
  EXPECT_EQ(sink_->of<zimbrel::testing::sink_events::ItemChanged>().size(), 2u);
}

TEST_F(LeaseReconcileTest, ACommittedLeaseIsFinished) {
  add_synced_file(5, "f5.txt", "a");
  // The last argument stores the lease as already committed. No outcome is set on the adapter and
  // none is asked for: the tick goes straight to finish_eviction.
  add_lease(5, "op", 100, true);
  ASSERT_TRUE(reconcile_leases(shared()));
  EXPECT_EQ(adapter_->ops(), std::vector<std::string>{"finish_eviction"});
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), 0);
  // A failing finish keeps it for the next tick.
  add_lease(5, "op2", 100, true);
  adapter_->fail_next("finish_eviction", CoreError::platform_adapter("busy"));
  EXPECT_FALSE(reconcile_leases(shared()));
  // The committed mark survives the failed finish, so a later tick can again skip the question.
  EXPECT_EQ(num("SELECT committed FROM eviction_leases WHERE operation = 'op2'"), 1);
}

TEST_F(LeaseReconcileTest, AnswersOtherThanEvictedOrDeclinedKeepTheLease) {
  struct Case {
    EvictionOutcome outcome;
    int unknown;
  };
  add_synced_file(5, "f5.txt", "a");
  add_lease(5, "op", 100);
  // The cases share one lease row and run in this order on purpose: Unknown sets the mark to 1,
  // and Pending must then take it back to 0. The cast value 9 is handled as Pending is.
  for (const Case c : {Case{EvictionOutcome::Unknown, 1}, Case{EvictionOutcome::Pending, 0},
                       Case{static_cast<EvictionOutcome>(9), 0}}) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    adapter_->set_eviction_outcome(c.outcome);
    // Keeping a lease is no error: the tick succeeds for all three answers.
    ASSERT_TRUE(reconcile_leases(shared()));
    EXPECT_EQ(num("SELECT unknown FROM eviction_leases"), c.unknown);
    EXPECT_EQ(num("SELECT committed FROM eviction_leases"), 0);
    EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), 1);
  }
}

// A platform that cannot tell what became of a lease: it stays, marked unknown, and the status
// says so. (The plain adapter reads the answer from the disk: the crash tests.)
TEST_F(LeaseReconcileTest, ALeaseWhoseOutcomeNobodyCanTellStaysUnknown) {
  adapter_->set_eviction_outcome(EvictionOutcome::Unknown);
  add_synced_file(5, "f5.txt", "a");
  add_lease(5, "op", 100);
  // Repeating the same answer neither drops the lease nor commits it, and no tick fails, so the
  // status text below doesn't depend on a failed tick.
  for (int tick = 0; tick < 5; ++tick) ASSERT_TRUE(reconcile_leases(shared()));
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases WHERE unknown = 1 AND committed = 0"), 1);
  auto status = engine_status_snapshot(shared(), wake(), nullptr);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->last_error,
            "The platform eviction outcome is unknown. This item's content transfers and further "
            "space reclamation are paused; other files continue syncing. Keep the connection and "
            "its operation journal. The platform must reconcile the original operation before it "
            "can resume.");
}

TEST_F(LeaseReconcileTest, ADeclinedLeasePutsTheRowOff) {
  add_synced_file(5, "f5.txt", "a");
  // The row is queued without a not_before, so the time checked at the end was written by the
  // tick.
  sql("INSERT INTO queue_dehydrate (item_id, generation) VALUES (5, 0)");
  add_lease(5, "op", 100);
  adapter_->set_eviction_outcome(EvictionOutcome::Declined);
  ASSERT_TRUE(reconcile_leases(shared()));
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), 0);
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), 1);
  // The queue row outlives the declined lease and is put off by 300,000,000 microseconds, which is
  // 300 seconds or five minutes.
  EXPECT_EQ(num("SELECT not_before FROM queue_dehydrate"), now() + 300'000'000);
}

}  // namespace
}  // namespace zimbrel::core::engine
