/*
 * Covers the transfer history table: writing rows that are already finished, completing running
 * ones, and pruning the finished ones to fifty. Recording a finished activity prunes as part of
 * the call, while two tests insert rows directly and call the pruning themselves to control ids
 * and times. Unfinished rows must survive pruning and don't count towards the fifty.
 */
#include "store/transfer_activity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "state_db_test.hpp"

namespace zimbrel::core::store {
namespace {

class TransferActivityTest : public zimbrel::testing::CurrentDbTest {
 protected:
  // Starts the row partly done, at 10 of 100, with a rate of 77, so that a finish which forgets to
  // raise done or clear the rate shows up.
  void add_unfinished(const std::string& id, std::int64_t item, int direction,
                      std::int64_t total = 100) {
    exec(
        "INSERT INTO transfer_activity (id, item_id, name, path, direction, done, total, "
        "started_at, heartbeat_at, bytes_per_second) VALUES ('" +
        id + "', " + std::to_string(item) + ", 'n', 'p', " + std::to_string(direction) + ", 10, " +
        std::to_string(total) + ", 1, 1, 77)");
  }
  void record(std::int64_t item, Micros at) {
    auto done = record_finished_activity(
        conn(),
        {.item_id = item, .name = "n", .path = "p", .kind = ActivityKind::Create, .at = at});
    // ASSERT returns from this helper only; the calling test goes on after a failure.
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(TransferActivityTest, FinishedRowIsCompleteAtOnce) {
  ASSERT_TRUE(record_finished_activity(conn(), {.item_id = 7,
                                                .name = "new name.txt",
                                                .path = "dir/new name.txt",
                                                .previous_path = "old/new name.txt",
                                                .direction = kDirectionDownload,
                                                .kind = ActivityKind::Move,
                                                .at = 1234}));
  // Joining with NULL would make the whole text NULL in SQLite, so the rate is checked through
  // typeof. The one time passed in appears as start, completion and heartbeat.
  EXPECT_EQ(text_value("SELECT item_id||'|'||name||'|'||path||'|'||direction||'|'||done||'|'||"
                       "total||'|'||started_at||'|'||completed_at||'|'||heartbeat_at||'|'||kind||"
                       "'|'||previous_path||'|'||typeof(bytes_per_second) FROM transfer_activity"),
            "7|new name.txt|dir/new name.txt|1|0|0|1234|1234|1234|4|old/new name.txt|null");
  const std::string id = text_value("SELECT id FROM transfer_activity");
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character form, eight digits, a dash, four digits and a dash come first, so index 14
  // holds the version digit.
  EXPECT_EQ(id[14], '7');  // a version-7 UUID
}

TEST_F(TransferActivityTest, PathsAreCutAtACharacterBoundaryAndTheNameIsKept) {
  // 4094 ASCII bytes, then a 3-byte character across byte 4096, then more.
  std::string path(4094, 'a');
  // 4094 + 3 = 4097 bytes, one over the limit of 4096. Cutting at 4096 would split the character,
  // so the stored path ends at 4094.
  path += "\xE2\x82\xAC";
  path.append(903, 'b');
  const std::string name(5000, 'n');
  ASSERT_TRUE(record_finished_activity(
      conn(), {.item_id = 1, .name = name, .path = path, .previous_path = path, .at = 1}));
  EXPECT_EQ(text_value("SELECT path FROM transfer_activity"), std::string(4094, 'a'));
  EXPECT_EQ(text_value("SELECT previous_path FROM transfer_activity"), std::string(4094, 'a'));
  // The limit applies to both paths but not to the name, which keeps all 5000 bytes.
  EXPECT_EQ(int_value("SELECT length(name) FROM transfer_activity"), 5000);
}

TEST_F(TransferActivityTest, HistoryKeepsTheFiftyNewestFinishedRows) {
  add_unfinished("running-1", 1, 0);
  add_unfinished("running-2", 2, 1);
  // Completion times run from 1001 to 1060. No explicit prune follows: recording alone has to drop
  // the ten oldest, which leaves 1011 as the smallest time. min() skips the NULL times of the
  // running rows.
  for (int i = 1; i <= 60; ++i) record(i, 1000 + i);
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE completed_at IS NOT NULL"), 50);
  EXPECT_EQ(int_value("SELECT min(completed_at) FROM transfer_activity"), 1011);
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL"), 2);
}

TEST_F(TransferActivityTest, EqualCompletionTimesKeepTheLargerIds) {
  // The ids run from id-100 to id-151, all completed at 5, so the id alone decides: the two
  // smallest go and id-102 becomes the first. Equal length keeps text order the same as number
  // order.
  for (int i = 0; i < 52; ++i) {
    exec(
        "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, "
        "completed_at, heartbeat_at) VALUES ('id-" +
        std::to_string(100 + i) + "', 1, 'n', 'p', 0, 0, 5, 5, 5)");
  }
  ASSERT_TRUE(prune_transfer_history(conn()));
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity"), 50);
  EXPECT_EQ(text_value("SELECT min(id) FROM transfer_activity"), "id-102");
}

// Whatever the history holds, the rows left are the unfinished ones and the 50 newest finished
// ones by completed_at, the larger id first among equal times.
TEST_F(TransferActivityTest, PruningLeavesTheNewestFinishedRowsAndEveryUnfinishedOne) {
  struct Case {
    const char* name;
    int finished;
    int tied_oldest;  // rows sharing the oldest completion time
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"exactly kept", 50, 1},
      {"one too many", 51, 1},
      {"one too many, tied", 51, 3},
      {"all tied", 51, 51},
      {"several too many", 55, 4},
      {"far too many, tied", 120, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM transfer_activity");
    add_unfinished("running-1", 1, 0);
    add_unfinished("running-2", 2, 1);
    for (int i = 0; i < c.finished; ++i) {
      // Ids run against insertion order, times with it, so neither order stands in for the other.
      const int at = i < c.tied_oldest ? 500 : 500 + i;
      exec(
          "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, "
          "completed_at, heartbeat_at) VALUES ('id-" +
          std::to_string(900 - i) + "', 1, 'n', 'p', 0, 0, 1, " + std::to_string(at) + ", 1)");
    }
    const std::string kept =
        "SELECT group_concat(id, ',') FROM (SELECT id FROM transfer_activity WHERE "
        "completed_at IS NULL OR id IN (SELECT id FROM transfer_activity WHERE completed_at IS "
        "NOT NULL ORDER BY completed_at DESC, id DESC LIMIT 50) ORDER BY id)";
    // The expected ids are taken before pruning, while all rows are still there to choose from.
    const std::string expected = text_value(kept);
    ASSERT_TRUE(prune_transfer_history(conn()));
    EXPECT_EQ(text_value(kept), expected);
    // The comparison above would also pass if nothing had been pruned, since the query picks the
    // same rows again; the count rules that out.
    EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity"), 2 + std::min(c.finished, 50));
  }
}

TEST_F(TransferActivityTest, FinishCompletesOnlyThatItemAndDirection) {
  add_unfinished("a", 1, 0);
  add_unfinished("b", 1, 1);
  add_unfinished("c", 2, 0);
  // Row b shares the item but not the direction, and c the direction but not the item, so a match
  // on only one of them would complete too many rows.
  ASSERT_TRUE(finish_transfer_rows(conn(), 1, kDirectionUpload, 999));
  EXPECT_EQ(text_value("SELECT done||' '||completed_at||' '||typeof(bytes_per_second) FROM "
                       "transfer_activity WHERE id = 'a'"),
            "100 999 null");
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL"), 2);
}

}  // namespace
}  // namespace zimbrel::core::store
