/*
 * Checks the two caches an ApplyContext carries while changes are applied: item id to path, and
 * node id to item id. Both fill on lookup and do not notice later writes to the rows, so a caller
 * that needs fresh answers has to clear them. The tests look items up through one context, change
 * the rows beneath it and look again.
 */
#include "engine/pull/apply_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conflicts/conflicts_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

class ApplyContextTest : public testing::ConflictsTest {
 protected:
  void SetUp() override {
    ConflictsTest::SetUp();
    add_spaces();
    space_ = space_row(testing::kPersonalBlob);
  }
  // Each call starts with empty caches, so a test keeps one context for all its lookups.
  ApplyContext context() {
    return ApplyContext{.engine = engine(), .space = space_, .changes = changes_};
  }

  store::SpaceRow space_;
  events::ItemChangeList changes_;
};

TEST_F(ApplyContextTest, ThePathCacheIsEmptiedWhenFullNotEvicted) {
  // Ids 10 to 266 make 257 rows, one more than the 256 the cache holds.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 266) "
      "INSERT INTO items (id, space_id, parent_id, name, kind) SELECT i, {}, 1, 'f' || i, 1 "
      "FROM n",
      testing::kPersonalBlob));
  ApplyContext ctx = context();
  for (std::int64_t id = 10; id < 10 + static_cast<std::int64_t>(kPathCacheEntries); ++id) {
    auto got = cached_path_and_pin(ctx, conn(), id);
    ASSERT_TRUE(got) << got.error().text();
  }
  // Reaching the limit drops nothing; only the next new item does.
  EXPECT_EQ(ctx.path_cache.size(), kPathCacheEntries);
  // An answer from the cache, even after the row changed.
  exec("UPDATE items SET name = 'renamed' WHERE id = 10");
  EXPECT_EQ(cached_path_and_pin(ctx, conn(), 10)->path, "Mijn bestanden/f10");
  // The 257th item empties it first; the first one is walked again.
  ASSERT_TRUE(cached_path_and_pin(ctx, conn(), 10 + kPathCacheEntries));
  EXPECT_EQ(ctx.path_cache.size(), 1u);
  EXPECT_EQ(cached_path_and_pin(ctx, conn(), 10)->path, "Mijn bestanden/renamed");
  clear_path_cache(ctx);
  EXPECT_TRUE(ctx.path_cache.empty());
  // A missing ancestor is the walk's error.
  exec("INSERT INTO items (id, space_id, parent_id, name, kind) VALUES (300, x'01', -1, 'w', 1)");
  EXPECT_FALSE(cached_path_and_pin(ctx, conn(), 300));
}

TEST_F(ApplyContextTest, TheNodeCacheKeepsOnlyFoundItems) {
  ApplyContext ctx = context();
  Uuid node;
  node.bytes[0] = 0x42;
  auto missing = resolve_item_by_node(ctx, conn(), node);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Had the miss been kept, the lookup after the insert below would still find nothing.
  EXPECT_TRUE(ctx.node_cache.empty());
  add_item(20, testing::kPersonalBlob, 0x42, 1, "n", store::ItemKind::File,
           store::LocalState::Placeholder);
  exec("UPDATE items SET node_id = x'42000000000000000000000000000000' WHERE id = 20");
  auto found = resolve_item_by_node(ctx, conn(), node);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, 20);
  EXPECT_EQ(ctx.node_cache.size(), 1u);
  // Puts an entry in the path cache, so that finding it empty after clear_caches proves something.
  ASSERT_TRUE(cached_path_and_pin(ctx, conn(), 20));
  clear_caches(ctx);
  EXPECT_TRUE(ctx.node_cache.empty());
  EXPECT_TRUE(ctx.path_cache.empty());
}

}  // namespace
}  // namespace zimbrel::core::engine
