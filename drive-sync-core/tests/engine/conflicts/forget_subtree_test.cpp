/*
 * Tests forgetting an item together with everything below it, in the two modes of the folder
 * adapter. When the adapter works on paths, just the database rows go. Otherwise the adapter is
 * asked to delete the entry and the removal is added to the change list for the caller. The
 * adapter double logs its calls or refuses them, and the tests compare that log with the rows left
 * in items and queue_download.
 */
#include "engine/conflicts/forget_subtree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conflicts_fixture.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine {
namespace {

class ForgetSubtree : public testing::ConflictsTest {
 protected:
  // The team space's root 2 "Design", folder 3 "Specs" holding file 4 "a.txt" (uploaded) and
  // file 5 "b.txt" (never uploaded), and file 6 beside the folder.
  void SetUp() override {
    ConflictsTest::SetUp();
    // One queued download lies inside Specs (item 4) and one beside it (item 6), so a test can
    // tell whether the queue was cleared for the subtree alone.
    exec(fmt::format(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir) "
        "VALUES ({0}, 1, 'Design', 0, x'20000000000000000000000000000000', 2, 'Design');"
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind) VALUES "
        "(2, {0}, x'20000000000000000000000000000000', NULL, 'Design', 0),"
        "(3, {0}, x'30000000000000000000000000000000', 2, 'Specs', 0),"
        "(4, {0}, x'40000000000000000000000000000000', 3, 'a.txt', 1),"
        "(5, {0}, NULL, 3, 'b.txt', 1),"
        "(6, {0}, NULL, 2, 'c.txt', 1);"
        "INSERT INTO queue_download (item_id, priority) VALUES (4, 0), (6, 0);",
        testing::kTeamBlob));
  }

  store::ItemRow row(std::int64_t id) {
    auto loaded = store::require_item(conn(), id);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded.value_or(store::ItemRow{});
  }
  // Built by hand to match the seeded row. Its local_dir is the start of the path the adapter
  // sees, "Design/Specs" for item 3.
  store::SpaceRow space() {
    return {
        .kind = wire::SpaceKind::Team, .name = "Design", .root_item_id = 2, .local_dir = "Design"};
  }
  std::int64_t items() { return int_value("SELECT count(*) FROM items"); }
};

TEST_F(ForgetSubtree, OnPathsRemovesRowsOnlyAndRecordsNothing) {
  engine();
  events::ItemChangeList changes;
  ASSERT_TRUE(forget_item_subtree(engine(), conn(), space(), row(3), changes));
  // Items 3, 4 and 5 go, which leaves the root and item 6. The queue's ids add up to 10 before and
  // 6 after, so it was item 4 that left.
  EXPECT_EQ(items(), 2);
  EXPECT_EQ(int_value("SELECT sum(item_id) FROM queue_download"), 6);
  EXPECT_TRUE(changes.records.empty());
  EXPECT_TRUE(adapter_->calls().empty());
}

TEST_F(ForgetSubtree, OffPathsDeletesTheEntryFirstAndRecordsTheRemoval) {
  adapter_on_paths_ = false;
  engine();
  events::ItemChangeList changes;
  ASSERT_TRUE(forget_item_subtree(engine(), conn(), space(), row(3), changes));
  EXPECT_EQ(adapter_->calls(), std::vector<std::string>{"delete Design/Specs"});
  EXPECT_EQ(items(), 2);
  // Three rows were removed but there is a single record, for the folder at the top of the
  // subtree.
  ASSERT_EQ(changes.records.size(), 1u);
  const auto* removed = std::get_if<events::ItemRemoved>(&changes.records[0]);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->item_id, 3);
  ASSERT_TRUE(removed->node_id);
  EXPECT_EQ(removed->node_id->bytes[0], 0x30);

  // A file never uploaded is reported without a node id.
  ASSERT_TRUE(forget_item_subtree(engine(), conn(), space(), row(6), changes));
  ASSERT_EQ(changes.records.size(), 2u);
  EXPECT_FALSE(std::get<events::ItemRemoved>(changes.records[1]).node_id);
}

// A change list holds at most kItemChangeCap records. One more sets overflow instead of growing
// the list, and the rows must still be removed: item 4 goes, leaving 4 of the 5.
TEST_F(ForgetSubtree, OffPathsWithAFullListStillRemovesTheRows) {
  adapter_on_paths_ = false;
  engine();
  events::ItemChangeList changes;
  for (std::size_t i = 0; i < events::kItemChangeCap; ++i) {
    events::push_item_change(changes, events::ItemChanged{});
  }
  ASSERT_TRUE(forget_item_subtree(engine(), conn(), space(), row(4), changes));
  EXPECT_EQ(changes.records.size(), events::kItemChangeCap);
  EXPECT_TRUE(changes.overflow);
  EXPECT_EQ(items(), 4);
}

TEST_F(ForgetSubtree, AFailedAdapterDeleteLeavesEveryRow) {
  adapter_on_paths_ = false;
  engine();
  // adapter_ is null until engine() has run, hence the call above.
  adapter_->fail_deletes();
  events::ItemChangeList changes;
  auto failed = forget_item_subtree(engine(), conn(), space(), row(3), changes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::PlatformAdapter);
  // Read in the same open transaction as the call, so the rows are intact without any rollback by
  // the test.
  EXPECT_EQ(items(), 5);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 2);
  EXPECT_TRUE(changes.records.empty());
}

}  // namespace
}  // namespace zimbrel::core::engine
