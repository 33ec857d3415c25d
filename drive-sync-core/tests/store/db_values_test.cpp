// The fixtures' one-value reads and statements: a failure fails the test and names the SQL and
// the error, so that no check compares a made-up value.
#include "db_values.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "state_db_test.hpp"

namespace zimbrel::core::store {
namespace {

using DbValuesTest = zimbrel::testing::CurrentDbTest;

// Four of the cases run as SQL but give no usable value: no row, the wrong type, or NULL.
TEST_F(DbValuesTest, AFailedReadFailsTheTestWithItsSqlAndError) {
  const struct {
    const char* name;
    std::function<void()> read;
    const char* sql;
    // Empty where the failure text is searched for the SQL alone.
    const char* error;
  } cases[] = {
      {"no such table", [&] { int_value("SELECT n FROM nowhere"); }, "SELECT n FROM nowhere",
       "no such table"},
      {"no row", [&] { int_value("SELECT 1 WHERE 0"); }, "SELECT 1 WHERE 0", ""},
      {"a text for a number", [&] { int_value("SELECT 'seven'"); }, "SELECT 'seven'", ""},
      {"NULL for a number", [&] { int_value("SELECT NULL"); }, "SELECT NULL", ""},
      {"a number for a text", [&] { text_value("SELECT 7"); }, "SELECT 7", ""},
      {"through the lock", [&] { zimbrel::testing::int_value(*db_, "SELECT n FROM nowhere"); },
       "SELECT n FROM nowhere", "no such table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The macro wants exactly one non-fatal failure containing the string, and runs the read anew
    // for each check.
    EXPECT_NONFATAL_FAILURE(c.read(), c.sql);
    if (*c.error != '\0') EXPECT_NONFATAL_FAILURE(c.read(), c.error);
    // Reads through the fixture may leave its lock held, while the last case goes through the
    // StateDb and its own lock.
    unlock();
  }
}

// A free function, because EXPECT_FATAL_FAILURE runs its statement where the test's locals and
// members can't be reached. The new in-memory database has no tables, so the insert fails.
void exec_on_a_missing_table() {
  auto conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn) << conn.error().text();
  zimbrel::testing::exec(*conn, "INSERT INTO nowhere VALUES (1)");
}

TEST(DbValues, AFailedStatementIsAFatalFailureWithItsSqlAndError) {
  EXPECT_FATAL_FAILURE(exec_on_a_missing_table(), "INSERT INTO nowhere VALUES (1)");
  EXPECT_FATAL_FAILURE(exec_on_a_missing_table(), "no such table");
}

}  // namespace
}  // namespace zimbrel::core::store
