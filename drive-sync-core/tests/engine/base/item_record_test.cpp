/*
 * Checks how item_record turns a database row into the Item shown to callers. It adds the path and
 * effective pin found by walking up the ancestors, the access taken from the space, and local or
 * staged values for files with local changes. The fixture keeps the folders Drive (1) and Docs
 * (2), and tests add items below them and call record, which reloads the row each time. The last
 * test builds an older schema by hand, because the staged overlay depends on the database version.
 */
#include "engine/base/item_record.hpp"

#include <gtest/gtest.h>

#include "item_fixture.hpp"
#include "store/items.hpp"
#include "store/staged.hpp"

namespace zimbrel::core::store {
namespace {

using testing::ItemDbTest;
using testing::RawItem;

// An SQL expression for 32 zero bytes, which reads back equal to a value-initialized
// wire::ContentHash{}; the tests compare against that.
constexpr const char* kHash = "zeroblob(32)";

class ItemRecordTest : public ItemDbTest {
 protected:
  // Both folders keep the default pin, so an effective pin differs from the settings' choice only
  // when a test sets one.
  void SetUp() override {
    ItemDbTest::SetUp();
    add({.id = 1, .name = "'Drive'", .kind = "0"});
    add({.id = 2, .parent = "1", .name = "'Docs'", .kind = "0"});
  }

  // The space exists only in memory and carries just the permission, which decides read_only. A
  // failed row lookup is passed on as the error.
  Result<Item> record(std::int64_t id, bool writable = true) {
    auto row = require_item(conn(), id);
    if (!row) return std::unexpected(row.error());
    const SpaceRow space{.permission = writable ? wire::Permission::Write : wire::Permission::Read};
    return engine::item_record(shared_, conn(), *row, space);
  }

  // Without a hash the staged row counts as not hashed yet. A second call for the same item
  // replaces the first row's values. The ASSERT leaves only this helper, not the calling test.
  void put(std::int64_t item, std::int64_t size, std::int64_t mtime,
           std::optional<wire::ContentHash> hash = std::nullopt) {
    ASSERT_TRUE(put_staged(conn(), StagedRow{.item_id = item,
                                             .file = "s" + std::to_string(item),
                                             .size = size,
                                             .mtime = mtime,
                                             .content_hash = hash}));
  }

  engine::EngineShared shared_;
};

TEST_F(ItemRecordTest, CopiesTheRowAndAddsPathPinAndAccess) {
  add({.id = 3,
       .parent = "2",
       .name = "'a.txt'",
       .size = "20",
       .mtime = "1000",
       .hash = kHash,
       .local_state = "1",
       .pin = "0",
       .node = "x'22222222222222222222222222222222'"});
  // The pin goes on the folder, while item 3 keeps 0 (Inherit), so pin and effective_pin must
  // differ.
  exec("UPDATE items SET pin = 2 WHERE id = 2");
  auto item = record(3, false);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->id, 3);
  EXPECT_EQ(item->parent_id, 2);
  EXPECT_EQ(item->name, "a.txt");
  EXPECT_EQ(item->kind, ItemKind::File);
  EXPECT_EQ(item->size, 20u);
  EXPECT_EQ(item->modified_at, 1000);
  EXPECT_EQ(item->content_hash, wire::ContentHash{});
  EXPECT_TRUE(item->node_id);
  EXPECT_EQ(item->pin, Pin::Inherit);
  EXPECT_EQ(item->effective_pin, Pin::OnlineOnly);  // from the parent
  EXPECT_TRUE(item->read_only);
  EXPECT_EQ(item->path, std::filesystem::path("Drive/Docs/a.txt"));

  auto writable = record(3, true);
  ASSERT_TRUE(writable);
  EXPECT_FALSE(writable->read_only);
}

// Local states 2, 3 and 4 let a file's local values show, while state 1 and folders keep the
// server's. Size and time fall back separately: a dirty file with local size 10 and no local time
// shows size 10 with the server's time 7. Times outside the supported range are clamped, and a
// negative size becomes 0 because the field is unsigned.
TEST_F(ItemRecordTest, LocalValuesShowOnlyForFilesWithLocalChanges) {
  struct Case {
    const char* name;
    RawItem row;
    std::uint64_t size;
    Micros modified_at;
  } cases[] = {
      {"dirty file",
       {.kind = "1",
        .size = "20",
        .mtime = "7",
        .local_state = "2",
        .local_size = "10",
        .local_mtime = "8"},
       10,
       8},
      {"uploading file",
       {.kind = "1", .size = "20", .local_state = "3", .local_size = "10"},
       10,
       0},
      {"conflict file", {.kind = "1", .size = "20", .local_state = "4", .local_size = "10"}, 10, 0},
      {"dirty folder", {.kind = "0", .size = "20", .local_state = "2", .local_size = "10"}, 20, 0},
      {"hydrated file", {.kind = "1", .size = "20", .local_state = "1", .local_size = "10"}, 20, 0},
      {"dirty file without local mtime",
       {.kind = "1", .size = "20", .mtime = "7", .local_state = "2", .local_size = "10"},
       10,
       7},
      {"dirty file without local size",
       {.kind = "1", .size = "20", .mtime = "7", .local_state = "2", .local_mtime = "9"},
       20,
       9},
      {"time beyond 9999", {.mtime = "253402300800000000"}, 0, MAX_MICROS},
      {"time before year 0", {.mtime = "-62167219200000001"}, 0, MIN_MICROS},
      {"negative size", {.size = "-5"}, 0, 0},
  };
  // The loop variable is not const because id and parent are filled in for each case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Id 10 is reused by each case, so the previous row must go first; folders 1 and 2 stay
    // because the new row hangs under 2.
    clear_above(2);
    c.row.id = 10;
    c.row.parent = "2";
    add(c.row);
    auto item = record(10);
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(item->size, c.size);
    EXPECT_EQ(item->modified_at, c.modified_at);
  }
}

TEST_F(ItemRecordTest, EffectivePinFollowsTheCurrentSettings) {
  add({.id = 3, .parent = "2", .name = "'big.iso'", .size = "2000"});
  auto before = record(3);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->effective_pin, Pin::AlwaysLocal);

  // The file's 2000 bytes exceed the new limit of 1000, so the same unpinned row changes from
  // AlwaysLocal to OnlineOnly on the next call.
  shared_.policy.replace(
      std::make_shared<const policy::EvictionSettings>(policy::EvictionSettings{.max_size = 1000}));
  auto after = record(3);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->effective_pin, Pin::OnlineOnly);

  // The pin sits two levels up, on the root, and still reaches item 3. An inherited explicit pin
  // wins over the size limit.
  exec("UPDATE items SET pin = 1 WHERE id = 1");
  auto pinned = record(3);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->effective_pin, Pin::AlwaysLocal);
}

TEST_F(ItemRecordTest, AStagedEditShowsForItemsWithLocalChanges) {
  add({.id = 3, .parent = "2", .size = "20", .mtime = "7", .hash = kHash, .local_state = "2"});
  auto plain = record(3);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->size, 20u);
  EXPECT_EQ(plain->modified_at, 7);
  EXPECT_EQ(plain->content_hash, wire::ContentHash{});  // no staged row: the server's hash stays

  // The staged row replaces size, time and hash together. Its missing hash hides the server's,
  // which belongs to the old content.
  put(3, 10, 5000000);
  auto staged = record(3);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(staged->size, 10u);
  EXPECT_EQ(staged->modified_at, 5000000);
  EXPECT_FALSE(staged->content_hash);  // not hashed yet

  wire::ContentHash h{};
  h.fill(5);
  // The staged time is clamped like the row's own: this value lies past MAX_MICROS.
  put(3, 10, 253402300800000001, h);
  auto hashed = record(3);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->modified_at, MAX_MICROS);
  EXPECT_EQ(hashed->content_hash, h);

  // The staged row is still in the table, but in state 1 it is ignored and the server's values
  // return.
  exec("UPDATE items SET local_state = 1 WHERE id = 3");
  auto hydrated = record(3);
  ASSERT_TRUE(hydrated);
  EXPECT_EQ(hydrated->size, 20u);
  EXPECT_EQ(hydrated->modified_at, 7);
  EXPECT_EQ(hydrated->content_hash, wire::ContentHash{});
}

// The parent id 77 has no row. The walk reports the missing ancestor together with the item it
// started from, instead of giving a shortened path.
TEST_F(ItemRecordTest, AFailedWalkFailsTheRecord) {
  add({.id = 3, .parent = "77"});
  auto item = record(3);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().detail(), "item 77 (ancestor of 3)");
}

// A schema before staged.content_hash: the overlay reads the version each time and only drops
// the hash of items with local changes.
TEST(ItemRecordOldSchema, BelowVersionSixTheHashOfLocalChangesIsDropped) {
  // Declared before the connection, so the directory is removed only after the connection has
  // closed.
  zimbrel::testing::TempDir dir;
  const auto db = dir / "state.db";
  // Version 5 has no staged.content_hash column. Item 2 is dirty and has a staged row; item 3
  // differs mainly in being hydrated, which makes it the counterpart that keeps its hash.
  testing::build_fixture(
      db, 5,
      std::string("INSERT INTO items (id, space_id, name, kind, size, mtime, content_hash, "
                  "local_state) VALUES (1, ") +
          testing::kSpaceBlob + ", 'Drive', 0, 0, 0, NULL, 1), (2, " + testing::kSpaceBlob +
          ", 'f', 1, 20, 7, zeroblob(32), 2), (3, " + testing::kSpaceBlob +
          ", 'g', 1, 20, 7, zeroblob(32), 1);"
          "UPDATE items SET parent_id = 1 WHERE id > 1;"
          "INSERT INTO staged (item_id, file, size, mtime) VALUES (2, 's', 10, 5);");
  Connection conn = testing::open_plain(db);
  engine::EngineShared shared;
  const SpaceRow space{.permission = wire::Permission::Write};
  auto dirty = require_item(conn, 2);
  ASSERT_TRUE(dirty) << dirty.error().text();
  auto item = engine::item_record(shared, conn, *dirty, space);
  ASSERT_TRUE(item) << item.error().text();
  // The staged size 10 and time 5 are not used at this version, so the server's 20 and 7 stay and
  // only the hash is dropped.
  EXPECT_EQ(item->size, 20u);
  EXPECT_EQ(item->modified_at, 7);
  EXPECT_FALSE(item->content_hash);

  auto hydrated = require_item(conn, 3);
  ASSERT_TRUE(hydrated);
  auto kept = engine::item_record(shared, conn, *hydrated, space);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->content_hash, wire::ContentHash{});

  // The version is read on every call, not remembered.
  ASSERT_TRUE(conn.execute_batch(
      "ALTER TABLE staged ADD COLUMN content_hash BLOB; PRAGMA user_version = 6;"));
  // The row loaded before the upgrade is passed again, so the change from 20 to 10 can only come
  // from what item_record itself reads now.
  auto upgraded = engine::item_record(shared, conn, *dirty, space);
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_EQ(upgraded->size, 10u);
  EXPECT_EQ(upgraded->modified_at, 5);
}

}  // namespace
}  // namespace zimbrel::core::store
