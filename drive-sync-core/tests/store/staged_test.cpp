/*
 * Covers the table of staged edits, which keeps one row per item with the file's name, size and
 * time, and optionally a base version and a content hash. Rows are put, loaded back, given their
 * hash later and moved to another item. The tests fix what each step keeps, drops or refuses to
 * overwrite.
 */
#include "store/staged.hpp"

#include <gtest/gtest.h>

#include "item_fixture.hpp"

namespace zimbrel::core::store {
namespace {

using testing::ItemDbTest;

wire::ContentHash hash_of(std::uint8_t fill) {
  wire::ContentHash h{};
  h.fill(fill);
  return h;
}

class StagedTest : public ItemDbTest {
 protected:
  // gtest's ASSERT macros cannot be used in a function that returns a value, so a failure is
  // recorded with EXPECT and an empty row returned, and the test goes on.
  StagedRow load(std::int64_t id) {
    auto row = load_staged(conn(), id);
    EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().text());
    return row && *row ? **row : StagedRow{};
  }
};

TEST_F(StagedTest, PutReplacesAndLoadReadsBack) {
  Uuid base;
  base.bytes.fill(4);
  const StagedRow first{.item_id = 7,
                        .file = "a",
                        .size = 3,
                        .mtime = 9,
                        .base_version = base,
                        .shell_has = true,
                        .content_hash = hash_of(1)};
  ASSERT_TRUE(put_staged(conn(), first));
  EXPECT_EQ(load(7), first);

  // The second row has no base version or hash. Equality after the load shows that put replaces
  // the whole row and keeps nothing of the first.
  const StagedRow second{.item_id = 7, .file = "b", .size = 4, .mtime = 10, .shell_has = false};
  ASSERT_TRUE(put_staged(conn(), second));
  EXPECT_EQ(load(7), second);
  EXPECT_EQ(int_value("SELECT shell_has FROM staged WHERE item_id = 7"), 0);

  auto none = load_staged(conn(), 8);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StagedTest, AMalformedBaseVersionFailsTheRead) {
  // Fifteen bytes are one short of an id; the read fails rather than padding the value or treating
  // it as absent.
  exec(
      "INSERT INTO staged (item_id, file, size, mtime, base_version) VALUES (1, 'a', 1, 1, "
      "zeroblob(15))");
  auto row = load_staged(conn(), 1);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().kind(), CoreError::Kind::Database);
}

TEST_F(StagedTest, TheHashLandsOnlyOnTheSameFileAndOnlyOnce) {
  ASSERT_TRUE(put_staged(conn(), {.item_id = 1, .file = "new", .size = 1, .mtime = 1}));
  // A hash for a file the row no longer names is dropped without an error, since it would describe
  // other content.
  ASSERT_TRUE(set_staged_content_hash(conn(), 1, "old", hash_of(1)));
  EXPECT_FALSE(load(1).content_hash);
  ASSERT_TRUE(set_staged_content_hash(conn(), 1, "new", hash_of(2)));
  EXPECT_EQ(load(1).content_hash, hash_of(2));
  // Once set, the hash stays: the third call succeeds but changes nothing.
  ASSERT_TRUE(set_staged_content_hash(conn(), 1, "new", hash_of(3)));
  EXPECT_EQ(load(1).content_hash, hash_of(2));
  // The text must match the function's own SQL exactly, because a statement that was never used is
  // absent from the cache as well.
  EXPECT_FALSE(conn().statement_cache().contains(
      "UPDATE staged SET content_hash = ?3 WHERE item_id = ?1 AND file = ?2 AND content_hash IS "
      "NULL"));
}

TEST_F(StagedTest, MovingHandsTheEditToTheConflictCopy) {
  Uuid base;
  base.bytes.fill(4);
  ASSERT_TRUE(put_staged(conn(), {.item_id = 1,
                                  .file = "a",
                                  .size = 5,
                                  .mtime = 6,
                                  .base_version = base,
                                  .content_hash = hash_of(1)}));
  // File, size and hash move to item 2 and item 1 loses its row, but the base version is not
  // carried over.
  ASSERT_TRUE(move_staged_edit(conn(), 1, 2));
  auto gone = load_staged(conn(), 1);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  const StagedRow moved = load(2);
  EXPECT_EQ(moved.file, "a");
  EXPECT_EQ(moved.size, 5);
  EXPECT_FALSE(moved.shell_has);
  EXPECT_FALSE(moved.base_version);
  EXPECT_EQ(moved.content_hash, hash_of(1));

  ASSERT_TRUE(delete_staged(conn(), 2));
  EXPECT_EQ(int_value("SELECT count(*) FROM staged"), 0);
}

}  // namespace
}  // namespace zimbrel::core::store
