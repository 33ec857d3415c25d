/*
 * Exercises two paged queries: parents recorded for items by node id, and items whose remote
 * generation stamp is older than a given one. Both pages take the last id already seen and a row
 * limit, and return greater ids in ascending order, so a caller walks the table by passing on the
 * last id it got.
 */
#include "store/snapshot_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "item_fixture.hpp"

namespace zimbrel::core::store {
namespace {

using testing::ItemDbTest;

// Ids differ only in their last byte, so a small number is enough to name a node.
Uuid node(std::uint8_t last) {
  Uuid u;
  u.bytes[15] = last;
  return u;
}

std::vector<std::int64_t> ids(const std::vector<ItemRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST_F(ItemDbTest, PendingParentsArePagedByItemIdAndReplaced) {
  for (std::int64_t id : {7, 3, 5}) {
    ASSERT_TRUE(put_pending_parent(conn(), id, node(static_cast<std::uint8_t>(id))));
  }
  // A second put for item 5 replaces its parent: the page below shows node 50, and item 5 appears
  // once.
  ASSERT_TRUE(put_pending_parent(conn(), 5, node(50)));
  auto first = pending_parents_page(conn(), 0, 2);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (std::vector<PendingParent>{{3, node(3)}, {5, node(50)}}));
  // The start id is exclusive: 5 ended the first page, so the next one begins at 7.
  auto rest = pending_parents_page(conn(), 5, 2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (std::vector<PendingParent>{{7, node(7)}}));

  ASSERT_TRUE(delete_pending_parent(conn(), 5));
  // Deleting an item that has no entry succeeds and leaves the other two rows.
  ASSERT_TRUE(delete_pending_parent(conn(), 99));
  auto left = pending_parents_page(conn(), 0, 10);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 2u);

  // A parent node that is no 16-byte blob fails the page.
  exec("INSERT INTO pending_parents (item_id, parent_node_id) VALUES (9, x'01')");
  auto bad = pending_parents_page(conn(), 0, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Database);
}

TEST_F(ItemDbTest, UnreportedItemsAreThoseOfTheSpaceWithNodeParentAndOlderStamp) {
  const std::string other = "x'22222222222222222222222222222222'";
  add({.id = 1, .kind = "0", .node = "x'00000000000000000000000000000001'"});    // root
  add({.id = 2, .parent = "1", .node = "x'00000000000000000000000000000002'"});  // stamped old
  add({.id = 3, .parent = "1", .node = "x'00000000000000000000000000000003'"});  // stamped now
  add({.id = 4, .parent = "1"});                                                 // never uploaded
  add({.id = 5,
       .parent = "1",
       .node = "x'00000000000000000000000000000005'",
       .space = other});                                                          // another space
  add({.id = 6, .parent = "-1", .node = "x'00000000000000000000000000000006'"});  // waiting
  add({.id = 7, .parent = "1", .node = "x'00000000000000000000000000000007'"});   // stamped old
  // All seven items get stamp 4, then item 3 gets 5. Asking for stamps older than 5 drops item 3;
  // item 1 has no parent, item 4 no node and item 5 another space. Item 6 stays, since a parent of
  // -1 still counts as one, which leaves 2, 6 and 7.
  for (std::int64_t id = 1; id <= 7; ++id) ASSERT_TRUE(stamp_remote_gen(conn(), id, 4));
  ASSERT_TRUE(stamp_remote_gen(conn(), 3, 5));
  Uuid space;
  // Items added without an explicit space belong to the one made of 0x11 bytes.
  space.bytes.fill(0x11);
  auto page = unreported_items_page(conn(), space, 5, 0, 10);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(ids(*page), (std::vector<std::int64_t>{2, 6, 7}));
  auto after = unreported_items_page(conn(), space, 5, 2, 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(ids(*after), (std::vector<std::int64_t>{6}));
}

}  // namespace
}  // namespace zimbrel::core::store
