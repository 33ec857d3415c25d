/*
 * Tests the chunks_local table, which remembers in which local files, and where in them, a chunk
 * of a given hash lies. A place is recorded per hash and item with an offset, a length and a time
 * of last use, and that time decides both what a lookup returns and what pruning removes. Tests
 * record places, change or delete them, and check the result through find or by counting rows. The
 * arguments of record_local_chunk are hash, item id, offset, length and last use, in that order.
 */
#include "store/local_chunks.hpp"

#include <gtest/gtest.h>

#include "state_db_test.hpp"

namespace zimbrel::core::store {
namespace {

wire::ContentHash chunk_hash_of(std::uint8_t b) {
  wire::ContentHash h{};
  h.fill(b);
  return h;
}

class LocalChunksTest : public zimbrel::testing::CurrentDbTest {
 protected:
  // Reports a failed lookup as a non-fatal failure and goes on with an empty list.
  std::vector<LocalChunk> find(std::uint8_t b) {
    auto found = find_local_chunks(conn(), chunk_hash_of(b));
    EXPECT_TRUE(found) << found.error().text();
    return found.value_or(std::vector<LocalChunk>{});
  }
};

TEST_F(LocalChunksTest, FindGivesTheTwoMostRecentlyUsedPlaces) {
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(1), 10, 0, 100, 10));
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(1), 11, 5, 100, 30));
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(1), 12, 9, 100, 20));
  // Has the latest time of all but another hash, so it would show up first if the lookup ignored
  // the hash.
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(2), 13, 0, 7, 99));
  // Newest first: the uses at 30 and 20 are returned, while item 10 with 10 falls beyond the two
  // places a lookup gives.
  EXPECT_EQ(find(1), (std::vector<LocalChunk>{{11, 5, 100}, {12, 9, 100}}));
  EXPECT_TRUE(find(3).empty());
}

TEST_F(LocalChunksTest, RecordingAgainReplacesThePlaceInThatFile) {
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(1), 10, 0, 100, 10));
  // Hash and item are the same as before, so the row is overwritten and not added. The length is
  // the largest that fits 32 unsigned bits.
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(1), 10, 4096, 4294967295u, 50));
  EXPECT_EQ(find(1), (std::vector<LocalChunk>{{10, 4096, 4294967295u}}));
  EXPECT_EQ(int_value("SELECT last_used FROM chunks_local"), 50);
}

TEST_F(LocalChunksTest, RecordingAFilesChunksReplacesAllItsPlaces) {
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(1), 10, 0, 5, 10));
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(9), 11, 0, 5, 10));
  const std::vector<common::ChunkRecord> chunks = {{chunk_hash_of(2), 0, 5},
                                                   {chunk_hash_of(3), 5, 7}};
  // Drops what item 10 had before storing the new list, so hash 1 disappears although the list
  // does not mention it. The time 77 goes to both new rows.
  ASSERT_TRUE(record_local_chunks(conn(), 10, chunks, 77));
  EXPECT_TRUE(find(1).empty());
  EXPECT_EQ(find(3), (std::vector<LocalChunk>{{10, 5, 7}}));
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local WHERE last_used = 77"), 2);
  // An empty list only forgets the old places.
  ASSERT_TRUE(record_local_chunks(conn(), 10, {}, 78));
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local WHERE item_id = 10"), 0);
  EXPECT_EQ(find(9).size(), 1u) << "another file's places stay";
}

TEST_F(LocalChunksTest, TouchForgetAndDeleteAffectOnlyTheirPlaces) {
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(1), 10, 0, 1, 10));
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(1), 11, 0, 1, 20));
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(2), 10, 1, 1, 30));
  // Raises item 10 from 10 to 40, past the 20 of item 11, which moves it to the front of the
  // lookup.
  ASSERT_TRUE(touch_local_chunk(conn(), chunk_hash_of(1), 10, 40));
  EXPECT_EQ(find(1).front().item_id, 10);
  ASSERT_TRUE(forget_local_chunk(conn(), chunk_hash_of(1), 10));
  EXPECT_EQ(find(1), (std::vector<LocalChunk>{{11, 0, 1}}));
  // Places no longer recorded: nothing changes, no error.
  ASSERT_TRUE(touch_local_chunk(conn(), chunk_hash_of(1), 10, 50));
  ASSERT_TRUE(forget_local_chunk(conn(), chunk_hash_of(1), 10));
  ASSERT_TRUE(delete_item_chunks(conn(), 99));
  // The three calls above matched nothing, so the two rows left are hash 1 in item 11 and hash 2
  // in item 10.
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local"), 2);
  ASSERT_TRUE(delete_item_chunks(conn(), 10));
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local WHERE item_id = 10"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local"), 1);
}

TEST_F(LocalChunksTest, ForgettingHashesRemovesTheirPlacesInEveryFile) {
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(1), 10, 0, 5, 10));
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(1), 11, 0, 5, 10));
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(2), 11, 5, 5, 10));
  ASSERT_TRUE(record_local_chunk(conn(), chunk_hash_of(3), 12, 0, 5, 10));
  // The list repeats hash 1 and contains hash 4, which was not recorded; neither makes the call
  // fail. Offsets play no part in the match, as the place of hash 1 in item 11 goes too.
  const std::vector<common::ChunkRecord> chunks = {{chunk_hash_of(1), 0, 5},
                                                   {chunk_hash_of(2), 5, 5},
                                                   {chunk_hash_of(1), 10, 5},
                                                   {chunk_hash_of(4), 15, 5}};
  ASSERT_TRUE(forget_chunk_hashes(conn(), chunks));
  EXPECT_TRUE(find(1).empty());
  EXPECT_TRUE(find(2).empty());
  EXPECT_EQ(find(3), (std::vector<LocalChunk>{{12, 0, 5}}));
}

TEST_F(LocalChunksTest, StoredLengthOutsideUnsigned32BitsFailsTheRead) {
  // The values just outside the range on both sides, 0 - 1 and 2^32. They are written with raw
  // SQL, and the read reports an error instead of cutting them down to 32 bits.
  for (const char* len : {"-1", "4294967296"}) {
    SCOPED_TRACE(len);
    exec("DELETE FROM chunks_local");
    exec(std::string("INSERT INTO chunks_local VALUES (zeroblob(32), 1, 0, ") + len + ", 1)");
    auto found = find_local_chunks(conn(), wire::ContentHash{});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), CoreError::Kind::Database);
  }
}

class PruneLocalChunksTest : public LocalChunksTest {
 protected:
  // `n` entries of items 1..n; `last_used` is an SQL expression over `value`, the item id.
  void fill(std::int64_t n, const std::string& last_used = "value") {
    // Builds all rows in one statement, since a quarter million separate inserts would be slow.
    // Random 32-byte hashes keep the rows distinct.
    exec(
        "WITH RECURSIVE seq(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM seq WHERE value "
        "< " +
        std::to_string(n) +
        ") INSERT INTO chunks_local (hash, item_id, offset, len, last_used) "
        "SELECT randomblob(32), value, 0, 1, " +
        last_used + " FROM seq");
  }
};

TEST_F(PruneLocalChunksTest, KeepsTheMostRecentlyUsedQuarterMillion) {
  fill(kLocalChunksKept + 3);
  auto deleted = prune_local_chunks(conn());
  ASSERT_TRUE(deleted) << deleted.error().text();
  // Times run from 1 to the bound plus 3, so those with 1, 2 and 3 go and 4 becomes the oldest.
  EXPECT_EQ(*deleted, 3);
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local"), kLocalChunksKept);
  EXPECT_EQ(int_value("SELECT min(last_used) FROM chunks_local"), 4);
}

TEST_F(PruneLocalChunksTest, LeavesABoundedTableAlone) {
  // Exactly at the bound nothing is surplus, which guards against removing one row too many.
  fill(kLocalChunksKept);
  auto deleted = prune_local_chunks(conn());
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local"), kLocalChunksKept);
}

TEST_F(PruneLocalChunksTest, EntriesSharingTheCutoffTimeGoTogether) {
  // One old entry, then a block of equal times in which the cutoff position lands, then ten
  // newer ones: the whole block goes, fewer than the bound remain.
  const std::int64_t n = kLocalChunksKept + 2;
  // Row 1 gets time 1, rows 2 to n - 10 get 1000 and the last ten get 2000. Two rows are surplus,
  // so the limit falls among the equal times.
  fill(n, "CASE WHEN value = 1 THEN 1 WHEN value > " + std::to_string(n - 10) +
              " THEN 2000 ELSE 1000 END");
  auto deleted = prune_local_chunks(conn());
  ASSERT_TRUE(deleted) << deleted.error().text();
  // Deletion goes by time and cannot split rows of equal time: row 1 and the whole block at 1000
  // make n - 10 rows.
  EXPECT_EQ(*deleted, n - 10);
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local WHERE last_used = 2000"), 10);
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local"), 10);
}

}  // namespace
}  // namespace zimbrel::core::store
