// The maintenance pass: its order, the age pass, and the checkpoint at its end.
#include "engine/eviction/maintenance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/eviction/eviction_hooks.hpp"
#include "engine/eviction/free_file.hpp"
#include "eviction_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

class MaintenanceTest : public core::testing::EvictionTest {
 protected:
  // A missing log file counts as 0 bytes, so a test that expects 0 after a pass must first see a
  // size above 0.
  std::uintmax_t wal_size() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir_ / "state.db-wal", ec);
    return ec ? 0 : size;
  }
  // The mode goes to both the settings table and the policy holder, so readers of either agree.
  // The current settings are copied and the copy swapped in, which leaves a reader's earlier
  // reference unchanged.
  void save_space(std::uint32_t days) {
    sql(
        fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('mode', 'save_space'),"
                    "('dehydrate_days', '{}')",
                    days));
    auto settings = std::make_shared<policy::EvictionSettings>(*shared().policy.current());
    settings->save_space = true;
    settings->dehydrate_days = days;
    shared().policy.replace(std::move(settings));
  }
};

TEST_F(MaintenanceTest, TheWriteAheadLogIsEmptyAfterAPass) {
  for (int i = 0; i < 50; ++i) sql(fmt::format("INSERT INTO settings VALUES ('k{}', 'v')", i));
  ASSERT_GT(wal_size(), 0u);
  ASSERT_TRUE(maintenance_task(shared(), false, context_.shutdown));
  EXPECT_EQ(wal_size(), 0u);
}

TEST_F(MaintenanceTest, AFailingStagedMaintenanceEndsThePass) {
  add_synced_file(5, "a.txt", "a");
  // Nothing here creates the file this row names, which makes the pass fail with an Io error.
  sql("INSERT INTO staged (item_id, file, size, mtime) VALUES (5, 'missing', 3, 1)");
  for (int i = 0; i < 50; ++i) sql(fmt::format("INSERT INTO settings VALUES ('k{}', 'v')", i));
  auto pass = maintenance_task(shared(), false, context_.shutdown);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().kind(), CoreError::Kind::Io);
  // The log still holds the inserts: the pass returned before its checkpoint.
  EXPECT_GT(wal_size(), 0u);
}

TEST_F(MaintenanceTest, TheAgePassFreesOldOnlineOnlyFiles) {
  const Micros day = kMicrosPerDay;
  add_folder(2, "Pinned");
  // With a limit of 30 days, 31 is old enough and 29 is not. The third file is as old as the
  // first, but its parent folder gets the pin below, so it must stay.
  add_synced_file(5, "old.txt", "o", 1, now() - 31 * day);
  add_synced_file(6, "young.txt", "y", 1, now() - 29 * day);
  add_synced_file(7, "pinned.txt", "p", 2, now() - 31 * day);
  sql("UPDATE items SET pin = 1 WHERE id = 2");
  // All-local mode: nothing.
  ASSERT_TRUE(maintenance_task(shared(), false, context_.shutdown));
  EXPECT_EQ(num("SELECT count(*) FROM items WHERE local_state = 0"), 0);
  save_space(30);
  adapter_->set_eviction_outcome(local::EvictionOutcome::Evicted);
  ASSERT_TRUE(maintenance_task(shared(), false, context_.shutdown));
  EXPECT_EQ(str("SELECT group_concat(id) FROM items WHERE local_state = 0"), "5");
  EXPECT_EQ(sink_->of<zimbrel::testing::sink_events::ItemChanged>().size(), 1u);
}

TEST_F(MaintenanceTest, TheAgePassStopsAtALeftLease) {
  // With zero days a file stamped 1 is already old, so both files are due.
  save_space(0);
  add_synced_file(5, "a.txt", "a", 1, 1);
  add_synced_file(6, "b.txt", "b", 1, 1);
  adapter_->set_eviction_outcome(local::EvictionOutcome::Unknown);
  ASSERT_TRUE(maintenance_task(shared(), false, context_.shutdown));
  const auto ops = adapter_->ops();
  // The first eviction leaves its lease behind, and the pass must not try the second file after
  // it.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "evict_item"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), 1);
}

TEST_F(MaintenanceTest, AStopEndsTheAgePassBeforeTheNextFile) {
  save_space(0);
  add_synced_file(5, "a.txt", "a", 1, 1);
  add_synced_file(6, "b.txt", "b", 1, 1);
  // The copy shares its state with the context's shutdown: firing it cancels the pass that was
  // given the original.
  common::Shutdown stop = context_.shutdown;
  // The stop comes in the middle of the first file's free. That file is still finished, and the
  // pass ends with Cancelled before it touches file 6.
  TEST_set_eviction_hook([&](EvictionStep step) {
    if (step == EvictionStep::Evicted) stop.fire();
  });
  auto pass = maintenance_task(shared(), false, context_.shutdown);
  // The hook refers to locals of this test, so it is cleared before an assertion can return early
  // and leave it set.
  TEST_set_eviction_hook({});
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().kind(), CoreError::Kind::Cancelled);
  EXPECT_EQ(str("SELECT group_concat(id) FROM items WHERE local_state = 0"), "5");
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 6"), 1);
}

// A new exclusion is queued by the follow-up; the queue itself runs in a later pass, and not
// in a pass that follows a reload.
TEST_F(MaintenanceTest, TheQueueWaitsForALaterPass) {
  add_folder(2, "Sub");
  add_synced_file(5, "a.txt", "a", 2);
  sql("INSERT INTO exclusions (kind, value) VALUES (2, 'Mine/Sub');"
      "INSERT INTO settings (key, value) VALUES ('exclusions.folder_generation', '1')");
  ASSERT_TRUE(maintenance_task(shared(), false, context_.shutdown));
  EXPECT_EQ(num("SELECT count(*) FROM queue_dehydrate WHERE item_id = 5"), 1);
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), 1);
  // The row is already queued; only this argument holds it back, as the same call with false frees
  // the file next.
  ASSERT_TRUE(maintenance_task(shared(), true, context_.shutdown));
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), 1);
  ASSERT_TRUE(maintenance_task(shared(), false, context_.shutdown));
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM queue_dehydrate"), 0);
}

}  // namespace
}  // namespace zimbrel::core::engine
