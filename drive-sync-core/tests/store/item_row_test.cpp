/*
 * Checks how a row of items becomes an ItemRow. Each test inserts raw SQL literals through add(),
 * which lets it store values of the wrong type or range, then selects the row by id and maps it
 * with query_item_row. Columns are read by position, so errors name an index in ITEM_COLUMNS
 * order, and reordering that list breaks the indexes expected here.
 */
#include <gtest/gtest.h>

#include <string>

#include "item_fixture.hpp"
#include "store/item.hpp"
#include "store/items.hpp"

namespace zimbrel::core::store {
namespace {

using testing::ItemDbTest;
using testing::RawItem;

class ItemRowTest : public ItemDbTest {
 protected:
  // A shorter column list can be passed to see what the mapper does when columns are missing.
  Result<ItemRow> read(std::int64_t id, std::string_view columns = ITEM_COLUMNS) {
    auto st = conn().prepare(fmt::format("SELECT {} FROM items WHERE id = {}", columns, id));
    EXPECT_TRUE(st);
    return query_item_row(*st);
  }
};

// Related columns hold different values, such as size 20 and local_size 10, so reading one in
// place of the other fails. The 32 zero bytes are a hash that is present, not an absent one, and a
// negative mtime is kept as it is.
TEST_F(ItemRowTest, ReadsEveryColumnInOrder) {
  add({.id = 5,
       .parent = "4",
       .name = "'Report.txt'",
       .kind = "1",
       .size = "20",
       .mtime = "-7",
       .hash = "zeroblob(32)",
       .local_state = "2",
       .pin = "2",
       .local_size = "10",
       .local_mtime = "99",
       .last_used = "1234",
       .node = "x'22222222222222222222222222222222'",
       .version = "x'33333333333333333333333333333333'",
       .file_id = "77"});
  auto row = read(5);
  ASSERT_TRUE(row) << row.error().text();
  Uuid space;
  space.bytes.fill(0x11);
  Uuid node;
  node.bytes.fill(0x22);
  Uuid version;
  version.bytes.fill(0x33);
  const ItemRow expected{
      .id = 5,
      .space_id = space,
      .node_id = node,
      .parent_id = 4,
      .name = "Report.txt",
      .kind = ItemKind::File,
      .size = 20,
      .mtime = -7,
      .content_hash = wire::ContentHash{},
      .version_id = version,
      .local_state = LocalState::Dirty,
      .pin = Pin::OnlineOnly,
      .file_id = 77,
      .local_size = 10,
      .local_mtime = 99,
      .last_used = 1234,
  };
  EXPECT_EQ(*row, expected);
}

TEST_F(ItemRowTest, AHashOfAnotherLengthReadsAsAbsent) {
  // Lengths 31 and 33 lie on either side of the 32 bytes a hash has. A blob of the wrong length is
  // tolerated as no hash, whereas text in the same column fails the row, as the next test shows.
  for (const char* hash : {"zeroblob(31)", "zeroblob(33)", "x''", "NULL"}) {
    SCOPED_TRACE(hash);
    clear_above(0);
    add({.id = 100, .hash = hash});
    auto row = read(100);
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_FALSE(row->content_hash);
  }
}

// Numbers just outside an enum's range are refused rather than cast. The blob x'61' would be a
// valid name as text, so there it is the storage type that fails.
TEST_F(ItemRowTest, BadColumnsFailTheRowNamingTheirIndex) {
  struct Case {
    const char* name;
    RawItem item;
    const char* message_part;  // the column index and, for ranges, the number found
  } cases[] = {
      {"kind 2", {.kind = "2"}, "value 2 at index 5"},
      {"kind -1", {.kind = "-1"}, "value -1 at index 5"},
      {"kind as text", {.kind = "'x'"}, "index 5"},
      {"local_state 5", {.local_state = "5"}, "value 5 at index 10"},
      {"local_state -1", {.local_state = "-1"}, "value -1 at index 10"},
      {"pin 3", {.pin = "3"}, "value 3 at index 11"},
      {"pin -1", {.pin = "-1"}, "value -1 at index 11"},
      {"space id of 15 bytes", {.space = "zeroblob(15)"}, "index 1"},
      {"space id as text", {.space = "'abc'"}, "index 1"},
      {"node id of 17 bytes", {.node = "zeroblob(17)"}, "index 2"},
      {"version id of 0 bytes", {.version = "x''"}, "index 9"},
      {"name not UTF-8", {.name = "CAST(x'ff61' AS TEXT)"}, "index 4"},
      {"name as blob", {.name = "x'61'"}, "index 4"},
      {"hash as text", {.hash = "'abc'"}, "index 8"},
      {"size as real", {.size = "1.5"}, "index 6"},
      {"local_size as text", {.local_size = "'ten'"}, "index 13"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_above(0);
    c.item.id = 200;
    add(c.item);
    auto row = read(200);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind(), CoreError::Kind::Database);
    EXPECT_NE(row.error().text().find(c.message_part), std::string::npos) << row.error().text();
  }
}

// Eight columns take indexes 0 to 7, so the hash at index 8 is the first one missing.
TEST_F(ItemRowTest, AStatementWithFewerColumnsFailsAtTheFirstMissingOne) {
  add({.id = 300});
  auto row = read(300, "id, space_id, node_id, parent_id, name, kind, size, mtime");
  ASSERT_FALSE(row);
  EXPECT_NE(row.error().text().find("index 8"), std::string::npos) << row.error().text();
}

// Both kind (index 5) and pin (index 11) are out of range; the lower index is named.
TEST_F(ItemRowTest, TheFirstBadColumnIsTheOneReported) {
  add({.id = 400, .kind = "9", .pin = "9"});
  auto row = read(400);
  ASSERT_FALSE(row);
  EXPECT_NE(row.error().text().find("index 5"), std::string::npos) << row.error().text();
}

}  // namespace
}  // namespace zimbrel::core::store
