#include "store/schema_version.hpp"

#include <gtest/gtest.h>

#include "store/schema.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

bool at_least(Connection& conn, std::int64_t since) {
  auto answer = schema_at_least(conn, since);
  EXPECT_TRUE(answer) << answer.error().text();
  return answer && *answer;
}

TEST(SchemaAtLeast, ComparesWithTheDatabasesVersion) {
  zimbrel::testing::TempDir dir;
  testing::build_fixture(dir / "old.db", 6);
  Connection conn = testing::open_plain(dir / "old.db");
  const struct {
    std::int64_t since;
    bool expected;
  } cases[] = {{5, true}, {6, true}, {7, false}, {kSchemaVersion, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    EXPECT_EQ(at_least(conn, c.since), c.expected);
  }
}

// Below the newest version the database is asked each time: another build may migrate it while
// this connection is open.
TEST(SchemaAtLeast, AnOlderVersionIsReadAgain) {
  zimbrel::testing::TempDir dir;
  testing::build_fixture(dir / "old.db", 6);
  Connection conn = testing::open_plain(dir / "old.db");
  EXPECT_FALSE(at_least(conn, 9));
  testing::sqlite3_shell(dir / "old.db", "PRAGMA user_version = 9;");
  EXPECT_TRUE(at_least(conn, 9));
}

// The newest version is remembered (the shell's downgrade stands for what cannot happen); a
// batch on the connection, which may set the version itself, makes it read again.
TEST(SchemaAtLeast, TheNewestVersionIsRememberedUntilABatch) {
  zimbrel::testing::TempDir dir;
  testing::build_fixture(dir / "new.db", static_cast<int>(kSchemaVersion));
  Connection conn = testing::open_plain(dir / "new.db");
  EXPECT_TRUE(at_least(conn, kSchemaVersion));
  testing::sqlite3_shell(dir / "new.db", "PRAGMA user_version = 4;");
  EXPECT_TRUE(at_least(conn, 5));
  ASSERT_TRUE(conn.execute_batch("SELECT 1;"));
  EXPECT_FALSE(at_least(conn, 5));
}

}  // namespace
}  // namespace zimbrel::core::store
