/*
 * Checks the stamps that tell a reader whether the database may have changed since it last looked.
 * A stamp joins the data version, which moves with commits of other connections, to a part that
 * moves with this connection's own writes. The tests take a stamp, run one step, take another and
 * compare the two. StampedReads holds a value together with its stamp and vouches for it only
 * while the stamp is the same. The latest_ variants reuse the last version read, so another
 * connection's commit shows only after data_version runs again.
 */
#include "store/change_stamp.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "state_db_test.hpp"
#include "statement_log.hpp"
#include "store/command_log.hpp"
#include "store_fixtures.hpp"

namespace zimbrel::core::store {
namespace {

using ChangeStampTest = zimbrel::testing::CurrentDbTest;

// A stamp may move without a lasting change, as after a rollback, but it must not stay still after
// a commit. Readers then at worst read once too often.
TEST_F(ChangeStampTest, EveryWriteMovesItAndNoReadDoes) {
  Connection other = testing::open_plain(dir_ / "state.db");
  const auto run_on = [](Connection& conn, const char* sql) { zimbrel::testing::exec(conn, sql); };
  const struct {
    const char* name;
    std::function<void()> step;
    bool moves;
  } cases[] = {
      {"a read", [&] { run_on(conn(), "SELECT count(*) FROM items"); }, false},
      {"a read of another connection", [&] { run_on(other, "SELECT count(*) FROM items"); }, false},
      // As the activity sampler's transaction with no transfer unfinished.
      {"a write transaction that changes no row",
       [&] {
         // The update matches no row, so even a committed write transaction leaves the stamp as it
         // was.
         run_on(conn(),
                "BEGIN IMMEDIATE; UPDATE transfer_activity SET heartbeat_at=1 WHERE completed_at "
                "IS NULL; COMMIT");
       },
       false},
      {"its own write", [&] { run_on(conn(), "INSERT INTO commands (kind) VALUES (1)"); }, true},
      {"its own write, rolled back",
       [&] { run_on(conn(), "BEGIN; INSERT INTO commands (kind) VALUES (1); ROLLBACK"); }, true},
      {"a commit of another connection",
       [&] { run_on(other, "INSERT INTO commands (kind) VALUES (2)"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = read_change_stamp(conn());
    ASSERT_TRUE(before) << before.error().text();
    c.step();
    auto after = read_change_stamp(conn());
    ASSERT_TRUE(after);
    // Comparing the inequality with the expected flag catches a stamp that moves needlessly as
    // well as one that fails to move.
    EXPECT_EQ(*after != *before, c.moves);
  }
}

TEST_F(ChangeStampTest, KeptReadsHoldOnlyForTheirStamp) {
  auto version = data_version(conn());
  ASSERT_TRUE(version);
  StampedReads<int> kept;
  // Builds the stamp from a version already read, so the test can choose the version part itself.
  const ChangeStamp at = change_stamp(conn(), *version);
  EXPECT_FALSE(kept.hold(at)) << "nothing kept yet";
  kept.keep(at, 7);
  EXPECT_TRUE(kept.hold(at));
  EXPECT_EQ(kept.reads, 7);
  // One version higher stands for a commit by another connection, without opening one.
  EXPECT_FALSE(kept.hold(change_stamp(conn(), *version + 1)));
  exec("INSERT INTO commands (kind) VALUES (1)");
  // The version passed is the old one, so the difference comes from this connection's insert
  // alone.
  EXPECT_FALSE(kept.hold(change_stamp(conn(), *version))) << "its own write";
  kept.keep(change_stamp(conn(), *version), 8);
  // After the drop even the very stamp that was kept no longer holds.
  kept.drop();
  EXPECT_FALSE(kept.hold(change_stamp(conn(), *version)));
}

// The latest stamp reads nothing once a version was read: this connection's writes move it at
// once, another connection's commit with the next version read (the run loop's tick).
TEST_F(ChangeStampTest, TheLatestStampReadsAVersionOnlyWhenNoneWasRead) {
  Connection other = testing::open_plain(dir_ / "state.db");
  zimbrel::testing::StatementLog log(conn());
  auto first = latest_change_stamp(conn());
  ASSERT_TRUE(first);
  // The first call has no version to reuse and reads it. Nothing earlier in the test may call
  // data_version on this connection, or the log would be empty here.
  EXPECT_EQ(log.take(), std::vector<std::string>{"PRAGMA data_version"});
  auto again = latest_change_stamp(conn());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // take() empties the log, so this shows that the second call ran no statement at all.
  EXPECT_EQ(log.take(), std::vector<std::string>{});

  exec("INSERT INTO commands (kind) VALUES (1)");
  auto written = latest_change_stamp(conn());
  ASSERT_TRUE(written);
  EXPECT_NE(*written, *first) << "its own write";

  ASSERT_TRUE(other.execute_batch("INSERT INTO commands (kind) VALUES (2)"));
  ASSERT_TRUE(data_version(conn()));
  auto committed = latest_change_stamp(conn());
  ASSERT_TRUE(committed);
  EXPECT_NE(*committed, *written) << "another connection's commit, once the version is read";
  (void)log.take();
}

// The download queue's stamp moves with this connection's writes of that table (an upsert and a
// rolled-back write too) and with another connection's commit; this connection's writes of other
// tables leave it.
TEST_F(ChangeStampTest, TheDownloadQueueStampMovesOnlyWithWritesThatCanTouchThatQueue) {
  Connection other = testing::open_plain(dir_ / "state.db");
  exec(
      "INSERT INTO items (id, space_id, name, kind, local_state) VALUES "
      "(7, x'00', 'a', 0, 0), (8, x'00', 'b', 0, 0)");
  // The cases share one database and depend on their order: asking again reaches the ON CONFLICT
  // branch, and the rolled-back update finds a row, only because the plain request before them
  // inserted item 7.
  const struct {
    const char* name;
    std::function<void()> step;
    bool moves;
  } cases[] = {
      {"an item's write", [&] { exec("UPDATE items SET last_used = 5 WHERE id = 7"); }, false},
      {"an upload row",
       [&] {
         exec(
             "INSERT INTO queue_upload (item_id, op, space_id, idem_key) "
             "VALUES (7, 1, x'00', x'01')");
       },
       false},
      {"a request", [&] { exec("INSERT INTO queue_download (item_id, priority) VALUES (7, 0)"); },
       true},
      {"a request asked again",
       [&] {
         exec(
             "INSERT INTO queue_download (item_id, priority) VALUES (7, 0) "
             "ON CONFLICT (item_id) DO UPDATE SET not_before = 0");
       },
       true},
      {"a request made due, rolled back",
       [&] { exec("BEGIN; UPDATE queue_download SET not_before = 0; ROLLBACK"); }, true},
      {"a commit of another connection",
       [&] {
         // The other connection writes to commands, not to the queue, and the stamp still moves: a
         // data version does not tell which table a commit touched.
         ASSERT_TRUE(other.execute_batch("INSERT INTO commands (kind) VALUES (2)"));
         // Without this read the stamp would reuse the version from before the commit and stay the
         // same.
         ASSERT_TRUE(data_version(conn()));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = latest_download_queue_stamp(conn());
    ASSERT_TRUE(before) << before.error().text();
    c.step();
    auto after = latest_download_queue_stamp(conn());
    ASSERT_TRUE(after);
    EXPECT_EQ(*after != *before, c.moves);
  }
}

}  // namespace
}  // namespace zimbrel::core::store
