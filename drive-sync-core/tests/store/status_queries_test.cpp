/*
 * Runs the item count, the first failed error and the eviction outcome queries against rows
 * written by hand into the fixture's database. Each test inserts with exec(), then asks the query
 * through conn() and compares the answer. The table-driven tests share one database over their
 * cases, so they empty the tables they use before each case.
 */
#include "store/status_queries.hpp"

#include <gtest/gtest.h>

#include "state_db_test.hpp"

namespace zimbrel::core::store {
namespace {

using StatusQueriesTest = zimbrel::testing::CurrentDbTest;

TEST_F(StatusQueriesTest, CountsItems) {
  auto none = count_items(conn());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, 0u);
  exec(
      "INSERT INTO items (id, space_id, name, kind) VALUES (1, x'00', 'a', 0), (2, x'00', 'b', 1)");
  EXPECT_EQ(count_items(conn()), 2u);
}

// A queue row counts as failed from its fifth attempt on: four attempts give no error, five give
// the row's message. A row without a message yields nullopt even at nine attempts.
TEST_F(StatusQueriesTest, FirstFailedErrorPrefersUploadsAndNeedsFiveAttempts) {
  const struct {
    const char* name;
    const char* rows;
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing queued", "", std::nullopt},
      {"four attempts",
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key, attempts, "
       "last_error) VALUES (1, 1, x'00', x'01', 4, 'up')",
       std::nullopt},
      {"five attempts",
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key, attempts, "
       "last_error) VALUES (1, 1, x'00', x'01', 5, 'up')",
       "up"},
      {"no message",
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key, attempts) "
       "VALUES (1, 1, x'00', x'01', 9)",
       std::nullopt},
      {"download only",
       "INSERT INTO queue_download (item_id, priority, attempts, last_error) "
       "VALUES (1, 0, 6, 'down')",
       "down"},
      {"upload before download",
       "INSERT INTO queue_download (item_id, priority, attempts, last_error) VALUES (1, 0, 6, "
       "'down'); INSERT INTO queue_upload (item_id, op, space_id, idem_key, attempts, last_error) "
       "VALUES (2, 1, x'00', x'01', 5, 'up2'), (3, 1, x'00', x'02', 5, 'up3')",
       "up2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both queues are emptied, or the upload left by one case would outrank the download of the
    // next.
    exec("DELETE FROM queue_upload; DELETE FROM queue_download");
    exec(c.rows);
    auto found = first_failed_error(conn());
    // The outer result says whether the query ran; the optional inside it says whether a message
    // was found.
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, c.expected);
  }
}

TEST_F(StatusQueriesTest, OnlyAnUncommittedUnknownLeaseMakesTheOutcomeUnknown) {
  const struct {
    int unknown;
    int committed;
    // A lease that is unknown but also committed has a settled outcome, so of the three pairs only
    // 1/0 expects true.
    bool expected;
  } cases[] = {{0, 0, false}, {1, 1, false}, {1, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.unknown) + "/" + std::to_string(c.committed));
    exec("DELETE FROM eviction_leases");
    exec(
        "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
        "started_at, item_snapshot, unknown, committed) VALUES (1, 'op', 0, 0, 0, '{}', " +
        std::to_string(c.unknown) + ", " + std::to_string(c.committed) + ")");
    EXPECT_EQ(eviction_outcome_unknown(conn()), c.expected);
  }
}

}  // namespace
}  // namespace zimbrel::core::store
