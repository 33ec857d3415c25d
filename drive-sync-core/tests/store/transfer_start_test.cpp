/*
 * Tests how a transfer is started: a handle is registered with the ActivityTracker, then an
 * unfinished row with the item's name and full path goes into transfer_activity. Two limits of
 * eight apply, first on live handles and then on unfinished rows, and a failed start must leave
 * neither handle nor row. The same small tree also serves the tests of finished item activity,
 * node id lookups and moves.
 */
#include "store/transfer_start.hpp"

#include <gtest/gtest.h>

#include "state_db_test.hpp"
#include "store/item_by_node.hpp"
#include "store/items.hpp"
#include "store_fixtures.hpp"

namespace zimbrel::core::store {
namespace {

class TransferStartTest : public zimbrel::testing::CurrentDbTest {
 protected:
  void SetUp() override {
    CurrentDbTest::SetUp();
    // A space root "Root", a folder "dir" in it and a file "f.txt" in that.
    exec(
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind) VALUES "
        "(1, zeroblob(16), NULL, NULL, 'Root', 0), (2, zeroblob(16), NULL, 1, 'dir', 0), "
        "(3, zeroblob(16), x'33333333333333333333333333333333', 2, 'f.txt', 1)");
    // unlock() comes before the tracker is used, here and in start(), because the tracker reaches
    // the same database through db_ and not through conn().
    unlock();
    tracker_ =
        std::make_unique<ActivityTracker>(db_, [] { return std::chrono::steady_clock::now(); });
  }
  Result<std::shared_ptr<TransferHandle>> start(std::int64_t item, std::uint8_t direction = 1) {
    unlock();
    return start_transfer(*tracker_, item, direction, 4096);
  }
  std::int64_t unfinished() {
    return int_value("SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL");
  }

  std::unique_ptr<ActivityTracker> tracker_;
};

TEST_F(TransferStartTest, InsertsTheUnfinishedRowWithPathAndKind) {
  auto handle = start(3, kDirectionDownload);
  ASSERT_TRUE(handle) << handle.error().text();
  // The path is put together from the parent chain, Root, dir and f.txt. completed_at goes through
  // typeof because a NULL would blank the whole joined text, and the comparison of the two times
  // yields 1 when they are equal.
  EXPECT_EQ(text_value("SELECT id||'|'||item_id||'|'||name||'|'||path||'|'||direction||'|'||"
                       "done||'|'||total||'|'||kind||'|'||(started_at=heartbeat_at)||'|'||"
                       "typeof(completed_at) FROM transfer_activity"),
            (*handle)->id + "|3|f.txt|Root/dir/f.txt|1|0|4096|1|1|null");
  EXPECT_TRUE((*handle)->live);
  EXPECT_EQ(tracker_->live_handles().size(), 1u);
}

TEST_F(TransferStartTest, FailuresLeaveNothingBehind) {
  auto missing = start(99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found: item 99");
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity"), 0);
  // The live limit is checked ahead of the item lookup, so a start that fails on a missing item
  // has to give its handle back, or repeated failures would use up the limit.
  EXPECT_TRUE(tracker_->live_handles().empty()) << "the handle was discarded";
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(TransferStartTest, UnfinishedRowsOfAnotherRunCountAgainstTheLimit) {
  // These eight rows have no live handle in this tracker, so the live check passes and the count
  // in the database refuses the ninth.
  for (int i = 0; i < 8; ++i) {
    exec(
        "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, "
        "heartbeat_at) VALUES ('old-" +
        std::to_string(i) + "', 3, 'n', 'p', 0, 1, 1, 1)");
  }
  auto handle = start(3);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().text(), "invalid input: transfer activity capacity exceeded");
  EXPECT_EQ(unfinished(), 8);
  EXPECT_TRUE(tracker_->live_handles().empty());
}

TEST_F(TransferStartTest, TheLiveLimitIsCheckedBeforeTheDatabase) {
  std::vector<std::shared_ptr<TransferHandle>> held;
  for (int i = 0; i < 8; ++i) {
    auto h = tracker_->register_transfer("live-" + std::to_string(i), 3);
    ASSERT_TRUE(h);
    held.push_back(*h);
  }
  auto handle = start(99);  // a missing item, but the live limit answers first
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().text(), "invalid input: transfer rate capacity exceeded");
  // Discarding one handle leaves seven, so the next start takes the eighth place.
  discard_unfinished_transfer(*held[0]);
  EXPECT_TRUE(start(3));
}

TEST_F(TransferStartTest, LongPathsAreCutAtACharacterBoundary) {
  std::string name(4090, 'x');
  name += "\xC3\xA9\xC3\xA9";  // "Root/" + name passes 4096 inside the second character
  exec("UPDATE items SET parent_id = 1, name = '" + name + "' WHERE id = 3");
  auto handle = start(3);
  ASSERT_TRUE(handle) << handle.error().text();
  // "Root/" and the x's make 5 + 4090 = 4095 bytes. A two-byte character more would end at 4097,
  // past the limit, so the path stops at 4095.
  EXPECT_EQ(text_value("SELECT path FROM transfer_activity"), "Root/" + std::string(4090, 'x'));
  // length() of text counts characters; the cast to BLOB makes it count bytes, 4090 + 4 = 4094, so
  // the name is stored uncut.
  EXPECT_EQ(int_value("SELECT length(CAST(name AS BLOB)) FROM transfer_activity"), 4094);
}

TEST(TransferStartOldSchema, BeforeVersionNineTheKindIsNotWritten) {
  zimbrel::testing::TempDir dir;
  testing::build_fixture(
      dir / "old.db", 8,
      "INSERT INTO items (id, space_id, name, kind) VALUES (1, zeroblob(16), 'f', 1);");
  // open_plain runs no migrations, so start_transfer meets the version 8 table as the fixture
  // built it.
  auto db = std::make_shared<StateDb>(testing::open_plain(dir / "old.db"));
  ActivityTracker tracker(db, [] { return std::chrono::steady_clock::now(); });
  auto handle = start_transfer(tracker, 1, kDirectionDownload, 10);
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_EQ(
      testing::sqlite3_shell(dir / "old.db", "SELECT path, direction FROM transfer_activity;"),
      "f|1");
}

TEST_F(TransferStartTest, ItemActivityJournalsTheCurrentPath) {
  // Only the earlier path is passed in; the current one is worked out from the item's place in the
  // tree.
  ASSERT_TRUE(record_item_activity(conn(), 3, std::string("old/f.txt"), ActivityKind::Move));
  EXPECT_EQ(
      text_value("SELECT name||'|'||path||'|'||previous_path||'|'||kind||'|'||direction||'|'||"
                 "(completed_at IS NOT NULL) FROM transfer_activity"),
      "f.txt|Root/dir/f.txt|old/f.txt|4|0|1");
  auto missing = record_item_activity(conn(), 42, std::nullopt, ActivityKind::Create);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found: item 42");
}

TEST_F(TransferStartTest, ItemByNodeIdFindsTheOneRow) {
  Uuid node;
  // Sixteen bytes of 0x33 match the node_id literal given to item 3 in SetUp.
  node.bytes.fill(0x33);
  auto found = item_by_node_id(conn(), node);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, 3);
  EXPECT_EQ((*found)->name, "f.txt");
  node.bytes.fill(0x44);
  found = item_by_node_id(conn(), node);
  ASSERT_TRUE(found);
  // An unknown node is a successful lookup with an empty optional, not an error.
  EXPECT_FALSE(found->has_value());
}

TEST_F(TransferStartTest, NodeIdsAreSetClearedAndLookedUp) {
  Uuid node;
  node.bytes.fill(0x55);
  ASSERT_TRUE(set_item_node_id(conn(), 2, node));
  EXPECT_EQ(item_id_by_node_id(conn(), node).value(), std::optional<std::int64_t>(2));
  node.bytes.fill(0x33);
  // A node id belongs to at most one item: 2 can't take 0x33 while 3 holds it, and the call fails
  // instead of moving it.
  EXPECT_FALSE(set_item_node_id(conn(), 2, node)) << "item 3 holds it";
  ASSERT_TRUE(set_item_node_id(conn(), 3, std::nullopt));
  EXPECT_EQ(item_id_by_node_id(conn(), node).value(), std::optional<std::int64_t>());
  // Changes parent and name in one call: item 3 leaves dir for the root and becomes g.txt.
  ASSERT_TRUE(set_item_parent_and_name(conn(), 3, 1, "g.txt"));
  EXPECT_EQ(int_value("SELECT parent_id FROM items WHERE name = 'g.txt'"), 1);
}

}  // namespace
}  // namespace zimbrel::core::store
