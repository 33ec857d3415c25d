// The small reads and wake-ups the run loop and the passes share.

#include "store/queue_wake.hpp"

#include <gtest/gtest.h>

#include <string>

#include "state_db_test.hpp"
#include "store/dehydrate_queue.hpp"
#include "store/eviction_lease.hpp"
#include "store/item_json.hpp"
#include "store/settings.hpp"

namespace zimbrel::core::store {
namespace {

// Seeds both queues with one deferred row each (item 1 until 500, item 4 until 900) beside rows
// that are already due, so a test can tell waking from rewriting every row.
class QueueWakeTest : public zimbrel::testing::CurrentDbTest {
 protected:
  void SetUp() override {
    CurrentDbTest::SetUp();
    exec(
        "INSERT INTO queue_upload (item_id, op, space_id, idem_key, attempts, not_before, "
        "last_error) VALUES (1, 1, x'00', x'01', 3, 500, 'later'), (2, 1, x'00', x'02', 0, 0, "
        "NULL), (3, 1, x'00', x'03', 1, -7, NULL);"
        "INSERT INTO queue_download (item_id, priority, attempts, not_before, last_error) "
        "VALUES (4, 1, 2, 900, 'slow'), (5, 0, 0, 0, NULL);");
  }
  // Gives each row as item:attempts:not_before:error, sorted as text across both queues;
  // single-digit ids make that item order. The coalesce is needed because NULL makes the whole
  // concatenation NULL, and group_concat would then drop the row.
  std::string rows() {
    return text_value(
        "SELECT group_concat(r, ' ') FROM (SELECT item_id || ':' || attempts || ':' || "
        "not_before || ':' || coalesce(last_error, '-') AS r FROM queue_upload UNION ALL "
        "SELECT item_id || ':' || attempts || ':' || not_before || ':' || coalesce(last_error, "
        "'-') FROM queue_download ORDER BY 1)");
  }
};

TEST_F(QueueWakeTest, WakeQueuesMakesDeferredRowsDueAndKeepsTheRest) {
  // wake_queues takes the StateDb rather than a connection, so the fixture lets go of its own hold
  // first. The rows() call takes it again, hence the second unlock.
  unlock();
  auto woken = wake_queues(*db_);
  ASSERT_TRUE(woken) << woken.error().text();
  // A row not after 0 is not deferred, so it is left as it is.
  EXPECT_EQ(rows(), "1:3:0:later 2:0:0:- 3:1:-7:- 4:2:0:slow 5:0:0:-");
  unlock();
  EXPECT_TRUE(wake_queues(*db_)) << "nothing left to wake is no failure";
}

TEST_F(QueueWakeTest, AFailedUploadResetLeavesTheDownloadsDeferred) {
  // The trigger fires per updated row, so it relies on item 1 being deferred and therefore
  // updated.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON queue_upload BEGIN SELECT RAISE(ABORT, 'no'); "
      "END;");
  auto reset = reset_queue_delays(conn());
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(int_value("SELECT not_before FROM queue_download WHERE item_id = 4"), 900);
}

TEST_F(QueueWakeTest, DehydrateIsDueFromItsInstantOn) {
  exec(
      "INSERT INTO queue_dehydrate (item_id, generation, cancelled, not_before) VALUES "
      "(1, 1, 1, 100)");
  // The bound is inclusive: a not_before of 100 is not due at 99 but is at 100. The row is marked
  // cancelled and still counts.
  const struct {
    Micros now;
    bool due;
  } cases[] = {{99, false}, {100, true}, {101, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto due = dehydrate_due(conn(), c.now);
    ASSERT_TRUE(due) << due.error().text();
    EXPECT_EQ(*due, c.due);
  }
  exec("DELETE FROM queue_dehydrate");
  // With an empty queue even the largest instant gives false, not an error.
  auto none = dehydrate_due(conn(), MAX_MICROS);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(QueueWakeTest, OnlyTheTwoOldestLeasesAreListed) {
  auto empty = list_eviction_leases(conn());
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  // Listing decodes each snapshot, so the rows need a real serialized item.
  auto written = write_item_json(Item{.id = 1, .name = "n", .path = "n"});
  ASSERT_TRUE(written) << written.error().text();
  const std::string& snapshot = *written;
  // Start times 30, 10 and 20 differ from insertion and id order. Oldest first gives b (10) then c
  // (20), and a (30) is left out. Being committed does not exclude b.
  exec(
      "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
      "started_at, item_snapshot, committed) VALUES (1, 'a', 0, 0, 30, '" +
      snapshot + "', 0), (2, 'b', 0, 0, 10, '" + snapshot + "', 1), (3, 'c', 0, 0, 20, '" +
      snapshot + "', 0)");
  auto leases = list_eviction_leases(conn());
  ASSERT_TRUE(leases) << leases.error().text();
  ASSERT_EQ(leases->size(), 2u);
  EXPECT_EQ((*leases)[0].operation, "b");
  EXPECT_TRUE((*leases)[0].committed);
  EXPECT_EQ((*leases)[1].operation, "c");

  // Item 3 is lease c, one of the two listed. Its snapshot is still valid JSON but lacks the
  // item's fields, and that one bad row fails the whole call although b is intact.
  exec("UPDATE eviction_leases SET item_snapshot = '{}' WHERE item_id = 3");
  auto broken = list_eviction_leases(conn());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::Database);
}

TEST_F(QueueWakeTest, ReadSettingByKey) {
  exec("INSERT INTO settings (key, value) VALUES ('paused', '1'), ('limit_up', NULL)");
  auto paused = read_setting(conn(), "paused");
  ASSERT_TRUE(paused) << paused.error().text();
  EXPECT_EQ(*paused, "1");
  // A key without a row is a success holding no value, which callers can tell from a failed read.
  auto missing = read_setting(conn(), "limit_down");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  auto null = read_setting(conn(), "limit_up");
  ASSERT_FALSE(null) << "a NULL value is an error, not none";
  EXPECT_EQ(null.error().kind(), CoreError::Kind::Database);
}

}  // namespace
}  // namespace zimbrel::core::store
