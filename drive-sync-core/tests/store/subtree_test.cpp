/*
 * Exercises the statements that act on an item together with everything below it: deleting its
 * rows, looking for local changes or awaited downloads, and listing or deleting its unfinished
 * transfers. The fixture builds one small tree with rows in every table concerned, and each test
 * compares what is left or found inside the subtree with file 6 or other rows outside it. Parent
 * loops are tested too, since the walk follows parent_id as stored.
 */
#include "store/subtree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "item_fixture.hpp"

namespace zimbrel::core::store {
namespace {

using testing::ItemDbTest;

class SubtreeTest : public ItemDbTest {
 protected:
  // Root 1; folder 2 below it with file 3 and folder 4, which holds file 5; file 6 beside 2.
  // Every one of 3, 5 and 6 has a row in each table that points at items.
  void SetUp() override {
    ItemDbTest::SetUp();
    add({.id = 1, .kind = "0"});
    add({.id = 2, .parent = "1", .kind = "0"});
    add({.id = 3, .parent = "2"});
    add({.id = 4, .parent = "2", .kind = "0"});
    add({.id = 5, .parent = "4"});
    add({.id = 6, .parent = "1"});
    for (const char* id : {"3", "5", "6"}) {
      const std::string i = id;
      // Each file gets two uploads, op 1 and op 4, because deletion treats them differently. The
      // keys are built from the id's digit, so file 3 has x'30' and x'34' and no two rows share
      // one; this needs single-digit ids, as a hex literal takes an even number of digits.
      exec("INSERT INTO chunks_local (hash, item_id, offset, len, last_used) VALUES (x'aa', " + i +
           ", 0, 1, 0);"
           "INSERT INTO queue_download (item_id, priority) VALUES (" +
           i +
           ", 0);"
           "INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES (" +
           i + ", 1, x'01', x'" + i + "0'), (" + i + ", 4, x'01', x'" + i +
           "4');"
           "INSERT INTO pending_parents (item_id, parent_node_id) VALUES (" +
           i +
           ", x'01');"
           "INSERT INTO queue_dehydrate (item_id, generation) VALUES (" +
           i +
           ", 1);"
           "INSERT INTO local_creates VALUES ('r" +
           i + "', zeroblob(32), " + i +
           ");"
           "INSERT INTO staged (item_id, file, size, mtime) VALUES (" +
           i +
           ", 'f', 0, 0);"
           "INSERT INTO conflicts (item_id, kind, original_path, copy_path, created_at) VALUES (" +
           i + ", 1, 'a', 'b', 0);");
    }
    // Gives folder 4 itself a queued upload other than op 4, so the deletion is tested on a
    // folder's own row as well.
    exec("INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES (4, 2, x'01', x'42')");
  }

  // "table: ids" of the rows that point at items, for one look at the whole state.
  std::string rows(const std::string& table, const std::string& column = "item_id") {
    // group_concat over no rows is NULL, which coalesce turns into an empty list. The column may
    // be any SQL expression, and the rows are sorted by its value.
    auto st = conn().prepare("SELECT coalesce(group_concat(v, ','), '') FROM (SELECT " + column +
                             " AS v FROM " + table + " ORDER BY 1)");
    EXPECT_TRUE(st);
    // The question mark matches no expected text, so a query that fails also fails the comparison.
    if (!st || !st->step_row()) return "?";
    return table + ": " + st->get<std::string>(0).value_or("?");
  }
};

TEST_F(SubtreeTest, RemovesTheFolderAndEverythingBelowItButQueuedDeletes) {
  ASSERT_TRUE(delete_subtree_rows(conn(), 2));
  EXPECT_EQ(rows("items", "id"), "items: 1,6");
  EXPECT_EQ(rows("chunks_local"), "chunks_local: 6");
  EXPECT_EQ(rows("queue_download"), "queue_download: 6");
  // Op 4 rows of files 3 and 5 outlive their items; their op 1 rows and folder 4's op 2 row are
  // gone.
  EXPECT_EQ(rows("queue_upload", "item_id || '/' || op"), "queue_upload: 3/4,5/4,6/1,6/4");
  EXPECT_EQ(rows("pending_parents"), "pending_parents: 6");
  EXPECT_EQ(rows("queue_dehydrate"), "queue_dehydrate: 6");
  // The create rows of 3 and 5 stay but lose their item id. SQLite sorts integers before text, so
  // 6 comes ahead of the two nulls.
  EXPECT_EQ(rows("local_creates", "coalesce(item_id, 'null')"), "local_creates: 6,null,null");
  // Left for the caller.
  EXPECT_EQ(rows("staged"), "staged: 3,5,6");
  EXPECT_EQ(rows("conflicts"), "conflicts: 3,5,6");
}

TEST_F(SubtreeTest, AFileTakesOnlyItsOwnRowsAndAMissingIdNone) {
  ASSERT_TRUE(delete_subtree_rows(conn(), 6));
  EXPECT_EQ(rows("items", "id"), "items: 1,2,3,4,5");
  EXPECT_EQ(rows("queue_download"), "queue_download: 3,5");
  // An id without an item is no error: the call succeeds and removes nothing.
  ASSERT_TRUE(delete_subtree_rows(conn(), 99));
  EXPECT_EQ(rows("items", "id"), "items: 1,2,3,4,5");
  EXPECT_EQ(rows("chunks_local"), "chunks_local: 3,5");
}

// The recursive query uses UNION, which drops ids already seen. From 10 it reaches 11, then 12 and
// 10 again; the second 10 is dropped and the walk ends. Item 20 is its own parent and ends at
// once. With UNION ALL neither would end.
TEST_F(SubtreeTest, EndsOnAParentCycleOfADamagedDatabase) {
  add({.id = 10, .parent = "11", .kind = "0"});
  add({.id = 11, .parent = "10", .kind = "0"});
  add({.id = 12, .parent = "11"});
  add({.id = 20, .parent = "20", .kind = "0"});
  ASSERT_TRUE(delete_subtree_rows(conn(), 10));
  ASSERT_TRUE(delete_subtree_rows(conn(), 20));
  EXPECT_EQ(rows("items", "id"), "items: 1,2,3,4,5,6");
}

TEST_F(SubtreeTest, EveryStatementCarriesTheSharedPrefixThroughTheCache) {
  // The prefix is compared to the letter, line breaks and spaces included, because the cache
  // checks below look statements up by their full text.
  EXPECT_EQ(kSubtreePrefix,
            "WITH RECURSIVE sub(id) AS (\n"
            "        SELECT ?1 UNION SELECT i.id FROM items i JOIN sub ON i.parent_id = sub.id)");
  ASSERT_TRUE(delete_subtree_rows(conn(), 4));
  EXPECT_TRUE(
      conn().statement_cache().contains(subtree_statement("DELETE FROM items WHERE id IN sub")));
  // Spells the statement out instead of calling subtree_statement, which also pins the single
  // space that joins prefix and body.
  EXPECT_TRUE(conn().statement_cache().contains(
      std::string(kSubtreePrefix) + " DELETE FROM queue_upload WHERE item_id IN sub AND op != 4"));
}

TEST_F(SubtreeTest, AFailingStatementStopsBeforeTheItems) {
  // The trigger makes one delete in the middle of the sequence fail. RAISE(ABORT) undoes that
  // statement alone, so deletes that ran before it stay in effect when no transaction surrounds
  // the call. The items go after pending_parents, which is why all six remain and the subtree can
  // still be walked.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE DELETE ON pending_parents "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = delete_subtree_rows(conn(), 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(rows("items", "id"), "items: 1,2,3,4,5,6");
  EXPECT_EQ(rows("queue_download"), "queue_download: 6");  // earlier steps ran
}

TEST_F(SubtreeTest, LocalChangesAnywhereBelowCountForTheFolder) {
  struct Case {
    std::int64_t changed;  // the item given local_state 2, 3 or 4; 0 for none
    int state;
    std::int64_t asked;
    bool expected;
  } cases[] = {
      {0, 1, 2, false}, {5, 2, 2, true},  {5, 3, 4, true},
      {3, 4, 2, true},  {6, 2, 2, false}, {6, 2, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.changed << " asked " << c.asked);
    // Every item goes back to state 1, so a change from an earlier case can't answer for this one.
    exec("UPDATE items SET local_state = 1");
    if (c.changed != 0) {
      exec("UPDATE items SET local_state = " + std::to_string(c.state) +
           " WHERE id = " + std::to_string(c.changed));
    }
    auto got = subtree_has_local_changes(conn(), c.asked);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.expected);
  }
  // A damaged parent chain that loops still ends.
  exec("UPDATE items SET parent_id = 5 WHERE id = 2");
  // The chain is now 2, 4, 5 and back to 2. File 6 still has state 2 from the last case but lies
  // outside the loop, so the answer is false.
  auto looped = subtree_has_local_changes(conn(), 2);
  ASSERT_TRUE(looped) << looped.error().text();
  EXPECT_FALSE(*looped);
}

TEST_F(SubtreeTest, DownloadRequestsAreSoughtThroughTheWholeSubtree) {
  // Leaves the request of file 5 alone, so true is expected just for 5 and its ancestors 4, 2 and
  // 1.
  exec("DELETE FROM queue_download WHERE item_id != 5");
  struct Case {
    std::int64_t item;
    bool expected;
  } cases[] = {{1, true}, {2, true}, {4, true}, {5, true}, {3, false}, {6, false}, {99, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto got = subtree_awaits_unheld_version(conn(), c.item);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.expected);
  }
  // A placeholder's request fills in the version its entry showed: nothing unheld.
  exec(
      "UPDATE items SET local_state = 0, file_id = 77, local_size = 1, local_mtime = 1 "
      "WHERE id = 5");
  for (const std::int64_t item : {1, 2, 5}) {
    SCOPED_TRACE(item);
    auto got = subtree_awaits_unheld_version(conn(), item);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
  }
  // One whose entry was never made (a file its download places) showed nothing yet.
  exec("UPDATE items SET file_id = NULL, local_size = NULL, local_mtime = NULL WHERE id = 5");
  // local_state is still 0 here; clearing the file id and the local size and time is what turns
  // the answer back to true.
  for (const std::int64_t item : {1, 2, 5}) {
    SCOPED_TRACE(item);
    auto got = subtree_awaits_unheld_version(conn(), item);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got);
  }
}

TEST_F(SubtreeTest, UnfinishedTransfersOfTheSubtreeAreListedAndDeleted) {
  // Unfinished rows for 3 (twice), 5 and 6; a finished one for 5.
  exec(
      "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, "
      "completed_at, heartbeat_at) VALUES ('a', 3, 'n', 'p', 0, 1, 1, NULL, 1), "
      "('b', 3, 'n', 'p', 1, 1, 1, NULL, 1), ('c', 5, 'n', 'p', 0, 1, 1, NULL, 1), "
      "('d', 6, 'n', 'p', 0, 1, 1, NULL, 1), ('e', 5, 'n', 'p', 0, 1, 1, 2, 1)");
  // File 3 has two unfinished rows but is listed once. The last argument caps the number of ids,
  // as the call with 1 shows.
  auto ids = unfinished_transfer_items(conn(), 2, 8);
  ASSERT_TRUE(ids) << ids.error().text();
  // Sorted here, so the test doesn't depend on the order in which the ids come back.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{3, 5}));
  auto limited = unfinished_transfer_items(conn(), 2, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);

  ASSERT_TRUE(delete_unfinished_transfers(conn(), 2));
  // Row d belongs to file 6 outside the subtree, and e is inside it but finished; both stay.
  EXPECT_EQ(rows("transfer_activity", "id"), "transfer_activity: d,e");
  EXPECT_TRUE(conn().statement_cache().contains(subtree_statement(
      "DELETE FROM transfer_activity WHERE completed_at IS NULL AND item_id IN sub")));
}

}  // namespace
}  // namespace zimbrel::core::store
