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

TEST_F(ChangeStampTest, EveryWriteMovesItAndNoReadDoes) {
  Connection other = testing::open_plain(dir_ / "state.db");
  const auto run_on = [](Connection& conn, const char* sql) {
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  };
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
    EXPECT_EQ(*after != *before, c.moves);
  }
}

TEST_F(ChangeStampTest, KeptReadsHoldOnlyForTheirStamp) {
  auto version = data_version(conn());
  ASSERT_TRUE(version);
  StampedReads<int> kept;
  const ChangeStamp at = change_stamp(conn(), *version);
  EXPECT_FALSE(kept.hold(at)) << "nothing kept yet";
  kept.keep(at, 7);
  EXPECT_TRUE(kept.hold(at));
  EXPECT_EQ(kept.reads, 7);
  EXPECT_FALSE(kept.hold(change_stamp(conn(), *version + 1)));
  exec("INSERT INTO commands (kind) VALUES (1)");
  EXPECT_FALSE(kept.hold(change_stamp(conn(), *version))) << "its own write";
  kept.keep(change_stamp(conn(), *version), 8);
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
  EXPECT_EQ(log.take(), std::vector<std::string>{"PRAGMA data_version"});
  auto again = latest_change_stamp(conn());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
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

}  // namespace
}  // namespace zimbrel::core::store
