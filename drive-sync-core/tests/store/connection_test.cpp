#include "store/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

#include "store/state_db.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

using testing::int_of;
using testing::open_plain;

std::string select_n(int n) { return "SELECT " + std::to_string(n); }

// Statements SQLite itself still has prepared on the connection.
int live_statements(const Connection& conn) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.handle(), s)) {
    ++n;
  }
  return n;
}

void run(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(st->step());
}

class StatementCacheTest : public ::testing::Test {
 protected:
  zimbrel::testing::TempDir dir_;
  Connection conn_ = open_plain(dir_ / "c.db");
};

TEST_F(StatementCacheTest, ReusesThePreparedStatementOfTheSameText) {
  sqlite3_stmt* first = nullptr;
  {
    auto st = conn_.prepare("SELECT 1");
    ASSERT_TRUE(st);
    first = st->handle();
  }
  auto again = conn_.prepare("SELECT 1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle(), first);
  EXPECT_EQ(live_statements(conn_), 1);
}

TEST_F(StatementCacheTest, KeepsSixtyFourAndDropsTheLeastRecentlyUsed) {
  for (int i = 0; i < 64; ++i) run(conn_, select_n(i));
  EXPECT_EQ(conn_.statement_cache().size(), 64u);
  run(conn_, select_n(0));  // now the most recently used; 1 is the least
  run(conn_, select_n(64));

  EXPECT_EQ(conn_.statement_cache().size(), 64u);
  EXPECT_EQ(live_statements(conn_), 64);  // the dropped one is finalized, not leaked
  EXPECT_FALSE(conn_.statement_cache().contains(select_n(1)));
  for (int i : {0, 2, 63, 64}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(conn_.statement_cache().contains(select_n(i)));
  }
  run(conn_, select_n(65));
  EXPECT_FALSE(conn_.statement_cache().contains(select_n(2)));
  EXPECT_TRUE(conn_.statement_cache().contains(select_n(0)));
}

// Two uses of one text at once (a statement run while another copy is mid-way) each get a
// statement; the cache keeps one afterwards.
TEST_F(StatementCacheTest, TheSameTextInUseTwiceGetsTwoStatements) {
  ASSERT_TRUE(conn_.execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2)"));
  {
    auto outer = conn_.prepare("SELECT v FROM t ORDER BY v");
    auto inner = conn_.prepare("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(outer && inner);
    EXPECT_NE(outer->handle(), inner->handle());
    ASSERT_EQ(outer->step(), true);
    ASSERT_EQ(inner->step(), true);
    ASSERT_EQ(inner->step(), true);
    EXPECT_EQ(outer->get<std::int64_t>(0), 1);
    EXPECT_EQ(conn_.statement_cache().outstanding(), 2u);
  }
  EXPECT_EQ(conn_.statement_cache().size(), 1u);
  EXPECT_EQ(conn_.statement_cache().outstanding(), 0u);
  EXPECT_EQ(live_statements(conn_), 1);
}

// A statement in use while the cache drops others stays valid and is kept when given back.
TEST_F(StatementCacheTest, AStatementInUseSurvivesTheDropOfOthers) {
  auto held = conn_.prepare(select_n(1000));
  ASSERT_TRUE(held);
  for (int i = 0; i < 70; ++i) run(conn_, select_n(i));
  EXPECT_EQ(conn_.statement_cache().size(), 64u);
  EXPECT_FALSE(conn_.statement_cache().contains(select_n(1000)));
  ASSERT_EQ(held->step(), true);
  EXPECT_EQ(held->get<std::int64_t>(0), 1000);
  sqlite3_stmt* const handle = held->handle();
  held = conn_.prepare(select_n(0));  // gives the first back as the most recently used
  ASSERT_TRUE(held);
  EXPECT_TRUE(conn_.statement_cache().contains(select_n(1000)));
  EXPECT_EQ(live_statements(conn_), 65);  // 64 idle and the one in use
  auto again = conn_.prepare(select_n(1000));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle(), handle);
}

// A statement given back mid-way must not carry its position or its bindings into its next use.
TEST_F(StatementCacheTest, AGivenBackStatementStartsAfreshWithoutBindings) {
  ASSERT_TRUE(conn_.execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2)"));
  const std::string sql = "SELECT v, ?1 FROM t ORDER BY v";
  {
    auto st = conn_.prepare(sql);
    ASSERT_TRUE(st);
    st->bind(1, "bound");
    ASSERT_EQ(st->step(), true);
  }
  auto st = conn_.prepare(sql);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step(), true);
  EXPECT_EQ(st->get<std::int64_t>(0), 1);
  EXPECT_TRUE(st->is_null(1));
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        conn_.execute_batch("PRAGMA foreign_keys=ON;"
                            "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                            "CREATE TABLE c (pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
                            "CREATE TABLE t (v)"));
  }

  zimbrel::testing::TempDir dir_;
  Connection conn_ = open_plain(dir_ / "tx.db");
};

TEST_F(TransactionTest, CommitsWhatTheBodyDid) {
  auto r = conn_.immediate_transaction([&]() -> Result<int> {
    if (auto w = conn_.execute_batch("INSERT INTO t VALUES (1)"); !w) return fail(w.error());
    EXPECT_TRUE(conn_.in_transaction());
    return 7;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_FALSE(conn_.in_transaction());
  Connection other = open_plain(dir_ / "tx.db");
  EXPECT_EQ(int_of(other, "SELECT count(*) FROM t"), 1);
}

TEST_F(TransactionTest, AFailingBodyIsRolledBack) {
  auto r = conn_.immediate_transaction([&]() -> Result<void> {
    if (auto w = conn_.execute_batch("INSERT INTO t VALUES (1)"); !w) return w;
    return fail(CoreError::cancelled());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Cancelled);
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(int_of(conn_, "SELECT count(*) FROM t"), 0);
}

// A deferred foreign key makes COMMIT fail and leaves the transaction open: it must be rolled
// back, or the connection would sit in a transaction that the next caller silently extends.
TEST_F(TransactionTest, AFailedCommitIsRolledBack) {
  auto r = conn_.immediate_transaction([&]() -> Result<void> {
    if (auto w = conn_.execute_batch("INSERT INTO t VALUES (1)"); !w) return w;
    return conn_.execute_batch("INSERT INTO c VALUES (99)");
  });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().db_error(), nullptr);
  EXPECT_EQ(r.error().db_error()->extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(int_of(conn_, "SELECT count(*) FROM t"), 0);
  EXPECT_TRUE(conn_.execute_batch("INSERT INTO t VALUES (2)"));
}

TEST_F(TransactionTest, ABusyBeginRunsNothing) {
  ASSERT_TRUE(conn_.set_busy_timeout(0));
  Connection writer = open_plain(dir_ / "tx.db");
  ASSERT_TRUE(writer.execute_batch("BEGIN IMMEDIATE"));
  bool ran = false;
  auto r = conn_.immediate_transaction([&]() -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().db_error()->code, SQLITE_BUSY);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(conn_.in_transaction());
  ASSERT_TRUE(writer.execute_batch("ROLLBACK"));
}

// Reads in one read transaction see the database as it was at the first of them, even when
// another connection commits in between; the next read after it sees the commit.
TEST_F(TransactionTest, AReadTransactionSeesOneStateOfTheDatabase) {
  ASSERT_TRUE(conn_.execute_batch("PRAGMA journal_mode=WAL"));
  Connection writer = open_plain(dir_ / "tx.db");
  std::vector<std::int64_t> seen;
  auto r = conn_.read_transaction([&]() -> Result<void> {
    seen.push_back(int_of(conn_, "SELECT count(*) FROM t").value_or(-1));
    EXPECT_TRUE(writer.execute_batch("INSERT INTO t VALUES (1)"));
    seen.push_back(int_of(conn_, "SELECT count(*) FROM t").value_or(-1));
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(conn_.in_transaction());
  seen.push_back(int_of(conn_, "SELECT count(*) FROM t").value_or(-1));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 0, 1}));
}

// Inside an open transaction the body joins it: no nested BEGIN fails it, no COMMIT ends it.
TEST_F(TransactionTest, AReadTransactionInsideATransactionJoinsIt) {
  auto r = conn_.immediate_transaction([&]() -> Result<void> {
    if (auto w = conn_.execute_batch("INSERT INTO t VALUES (1)"); !w) return w;
    auto read = conn_.read_transaction([&]() -> Result<std::int64_t> {
      return int_of(conn_, "SELECT count(*) FROM t").value_or(-1);
    });
    if (!read) return std::unexpected(read.error());
    EXPECT_EQ(*read, 1);
    EXPECT_TRUE(conn_.in_transaction());
    return fail(CoreError::cancelled());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(int_of(conn_, "SELECT count(*) FROM t"), 0);  // rolled back with the outer one
}

TEST(StateDbLock, TransactionsOfManyThreadsDoNotInterleave) {
  zimbrel::testing::TempDir dir;
  auto db = open_state_db(dir / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->lock().execute_batch("INSERT INTO settings VALUES ('n', 0)"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = (*db)->transaction([](Tx& tx) -> Result<void> {
          auto read = tx.prepare("SELECT value FROM settings WHERE key = 'n'");
          if (!read) return fail(read.error());
          if (auto row = read->step_row(); !row) return row;
          auto n = read->get<std::int64_t>(0);
          if (!n) return fail(n.error());
          auto write = tx.prepare("UPDATE settings SET value = ?1 WHERE key = 'n'");
          if (!write) return fail(write.error());
          write->bind(1, *n + 1);
          if (auto done = write->execute(); !done) return fail(done.error());
          return {};
        });
        EXPECT_TRUE(r) << r.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  Tx tx = (*db)->lock();
  EXPECT_EQ(int_of(tx.connection(), "SELECT value FROM settings WHERE key = 'n'"), 200);
}

}  // namespace
}  // namespace zimbrel::core::store
