/*
 * Checks when has_open_eviction_lease reports a lease for an item: a row in eviction_leases counts
 * while its committed column is 0. One test asks on a current database, the other on a version 4
 * fixture, where the schema version overrules what the table holds.
 */
#include "store/eviction_checks.hpp"

#include <gtest/gtest.h>

#include "state_db_test.hpp"
#include "store_fixtures.hpp"

namespace zimbrel::core::store {
namespace {

using EvictionChecksTest = zimbrel::testing::CurrentDbTest;

TEST_F(EvictionChecksTest, OnlyAnUncommittedLeaseIsOpen) {
  exec(
      "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
      "started_at, item_snapshot, committed) VALUES "
      "(1, 'op-1', 0, 0, 0, '{}', 0), (2, 'op-2', 0, 0, 0, '{}', 1)");
  // Item 3 has no row at all, which is a plain false and not an error.
  const struct {
    std::int64_t item;
    bool open;
  } cases[] = {{1, true}, {2, false}, {3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto open = has_open_eviction_lease(conn(), c.item);
    ASSERT_TRUE(open) << open.error().text();
    EXPECT_EQ(*open, c.open);
  }
}

TEST(EvictionChecksOldSchema, BeforeVersionFiveNoItemHasALease) {
  zimbrel::testing::TempDir dir;
  // A table of that name exists, but the schema says leases do not.
  testing::build_fixture(dir / "old.db", 4,
                         "CREATE TABLE eviction_leases (item_id INTEGER PRIMARY KEY, "
                         "committed INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO eviction_leases VALUES (1, 0);");
  // Item 1's row is uncommitted and would count as open in a current database, so false here can
  // only come from the schema version.
  Connection conn = testing::open_plain(dir / "old.db");
  auto open = has_open_eviction_lease(conn, 1);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_FALSE(*open);
}

}  // namespace
}  // namespace zimbrel::core::store
