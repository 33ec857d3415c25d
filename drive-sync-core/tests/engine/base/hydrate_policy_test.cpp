/*
 * Seeds a database with raw SQL and checks what two functions make of one item and its
 * surroundings. The policy tests pass a freshly loaded row and per-call settings to
 * hydrate_by_policy, then read queue_download to see whether a download was queued. The upload
 * tests ask load_upload_context for an item together with its parent, space and path. In both, an
 * item whose surroundings are incomplete gives an empty optional inside a successful result, not
 * an error.
 */
#include "engine/base/hydrate_policy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_context_test.hpp"
#include "store/items.hpp"
#include "store/upload_context.hpp"

namespace zimbrel::core::store {
namespace {

constexpr const char* kSpace = "x'a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1'";

// A space with root folder 1 and, inside it, what each test adds.
class QueueItemTest : public zimbrel::testing::EngineContextTest {
 protected:
  // Item 1 is both the space's root_item_id and the row with a NULL parent, so paths start at its
  // name "Mine".
  void SetUp() override {
    EngineContextTest::SetUp();
    exec(fmt::format(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir) "
        "VALUES ({0}, 0, 'Mine', 1, zeroblob(16), 1, 'Mine');"
        "INSERT INTO items (id, space_id, parent_id, name, kind) VALUES (1, {0}, NULL, 'Mine', 0)",
        kSpace));
  }
  // The name comes from the id, so item 2 under parent 1 has the path "Mine/i2". The parent id
  // needs no row of its own; tests pass -1 or 77 to get an item without a parent row.
  void add_item(std::int64_t id, std::int64_t parent, int kind, std::int64_t size, int local_state,
                int pin = 0) {
    exec(fmt::format(
        "INSERT INTO items (id, space_id, parent_id, name, kind, size, local_state, pin) "
        "VALUES ({0}, {1}, {2}, 'i{0}', {3}, {4}, {5}, {6})",
        id, kSpace, parent, kind, size, local_state, pin));
  }
  // A failed load or a missing row marks the test as failed and gives a default row, so the caller
  // never dereferences an empty result.
  ItemRow row_of(std::int64_t id) {
    auto row = load_item(conn(), id);
    EXPECT_TRUE(row && row->has_value());
    return row && *row ? **row : ItemRow{};
  }
  // Loads the row anew on each call, so changes made through exec in between are seen. An error
  // also comes back as nullopt, but it has already failed the test by then.
  std::optional<engine::PolicyHydration> hydrate(std::int64_t id, bool save_space = false) {
    const policy::EvictionSettings settings{.save_space = save_space};
    auto result = engine::hydrate_by_policy(*context_.shared, conn(), row_of(id), settings);
    EXPECT_TRUE(result) << result.error().text();
    return result.value_or(std::nullopt);
  }
};

using HydrateByPolicyTest = QueueItemTest;

TEST_F(HydrateByPolicyTest, RequestsOnlyPlaceholderFilesWithContent) {
  add_item(2, 1, 1, 100, 0);  // placeholder file: requested
  add_item(3, 1, 1, 0, 0);    // empty file
  add_item(4, 1, 0, 0, 0);    // folder
  add_item(5, 1, 1, 100, 1);  // already hydrated
  const struct {
    std::int64_t id;
    bool requested;
  } cases[] = {{2, true}, {3, false}, {4, false}, {5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = hydrate(c.id);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->requested, c.requested);
    EXPECT_EQ(result->item.id, c.id);
    EXPECT_EQ(result->item.effective_pin, Pin::AlwaysLocal);
    EXPECT_EQ(result->item.path, "Mine/i" + std::to_string(c.id));
  }
  // The text covers the whole table: a second queued item would add another "id:priority" pair
  // after "2:1".
  EXPECT_EQ(text_value("SELECT group_concat(item_id || ':' || priority) FROM queue_download"),
            "2:1");
  // Asked again while queued: nothing new.
  auto again = hydrate(2);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->requested);
  // A repeated request must leave the queued row's generation at 1.
  EXPECT_EQ(int_value("SELECT gen FROM queue_download"), 1);
}

TEST_F(HydrateByPolicyTest, AnOnlineOnlyPinRequestsNothing) {
  add_item(2, 1, 1, 100, 0);
  auto save_space = hydrate(2, true);
  ASSERT_TRUE(save_space.has_value());
  // Item 2 has no pin of its own, so save_space alone turns it to OnlineOnly. The item is still
  // returned; only the request is withheld.
  EXPECT_EQ(save_space->item.effective_pin, Pin::OnlineOnly);
  EXPECT_FALSE(save_space->requested);
  add_item(3, 1, 1, 100, 0, 2);  // explicitly OnlineOnly
  auto pinned = hydrate(3);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_FALSE(pinned->requested);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 0);
}

TEST_F(HydrateByPolicyTest, ItemsOfARemovedSpaceOrWaitingForTheirParentYieldNone) {
  add_item(2, -1, 1, 100, 0);
  EXPECT_FALSE(hydrate(2).has_value());
  add_item(3, 1, 1, 100, 0);
  // The flag is enough to stop hydration while the space row still exists.
  exec("UPDATE spaces SET removing = 1");
  EXPECT_FALSE(hydrate(3).has_value());
  exec("DELETE FROM spaces");
  // row_of still expects item 3 here, so the item row has to outlive its space.
  EXPECT_FALSE(hydrate(3).has_value());
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 0);
}

using LoadUploadContextTest = QueueItemTest;

TEST_F(LoadUploadContextTest, LoadsItemSpaceParentAndPath) {
  add_item(2, 1, 0, 0, 1);
  add_item(3, 2, 1, 10, 2);
  auto context = load_upload_context(conn(), 3);
  ASSERT_TRUE(context) << context.error().text();
  ASSERT_TRUE(context->has_value());
  EXPECT_EQ((*context)->item.id, 3);
  EXPECT_EQ((*context)->parent.id, 2);
  EXPECT_EQ((*context)->space.local_dir, "Mine");
  EXPECT_EQ((*context)->path, "Mine/i2/i3");
}

TEST_F(LoadUploadContextTest, YieldsNoneWhenAPartIsMissing) {
  add_item(2, 1, 1, 10, 2);
  add_item(3, 77, 1, 10, 2);  // its parent row is gone
  const struct {
    const char* name;
    std::int64_t id;
  } cases[] = {{"missing item", 99}, {"space root", 1}, {"missing parent", 3}};
  // The root has a NULL parent and item 3 points at the absent row 77, so neither has a parent to
  // load.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = load_upload_context(conn(), c.id);
    ASSERT_TRUE(context) << context.error().text();
    EXPECT_FALSE(context->has_value());
  }
  exec("DELETE FROM spaces");
  // Item 2 still has its parent, item 1, so the deleted space is the one part missing.
  auto context = load_upload_context(conn(), 2);
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->has_value()) << "missing space";
}

}  // namespace
}  // namespace zimbrel::core::store
