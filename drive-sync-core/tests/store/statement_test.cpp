/*
 * Takes statements through binding, stepping and typed reads on a table whose single column has no
 * type, so SQLite keeps each value's storage class. The fixture's store binds a value and load
 * reads it back, and other cases write SQL literals to get values the binding code would not
 * produce. Two rules run through the tests: a read of the wrong storage class is an error rather
 * than a conversion, and a bind error waits until the statement is run.
 */
#include "store/statement.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>

#include "store/connection.hpp"
#include "store/db_error.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

using testing::int_of;
using testing::open_plain;
using testing::text_of;

// Drops the value and keeps the error, so that reads of different types fit one function signature
// in a case table.
template <typename T>
Result<void> void_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Members are public because the lambdas in the case table call load through a StatementTest&, and
// a derived test class may not reach protected members that way.
class StatementTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(conn_.execute_batch("CREATE TABLE t (v)")); }

  // Stores `value` in t as the only row.
  template <typename T>
  void store(const T& value) {
    // Leaves the new value as the only row, which is the one load reads.
    ASSERT_TRUE(conn_.execute_batch("DELETE FROM t"));
    auto st = conn_.prepare("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(st);
    st->bind(1, value);
    auto changed = st->execute();
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(*changed, 1);
  }

  template <typename T>
  Result<T> load() {
    auto st = conn_.prepare("SELECT v FROM t");
    if (!st) return std::unexpected(st.error());
    // An empty table is an error here, so get runs only on a row that exists.
    if (auto row = st->step_row(); !row) return std::unexpected(row.error());
    return st->get<T>(0);
  }

  zimbrel::testing::TempDir dir_;
  Connection conn_ = open_plain(dir_ / "t.db");
};

TEST_F(StatementTest, ValuesRoundTripWithTheirStorageClass) {
  // The minimum is built by subtraction, because 9223372036854775808 does not fit the signed type
  // before the minus sign is applied.
  store(std::int64_t{-9223372036854775807 - 1});
  EXPECT_EQ(load<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(text_of(conn_, "SELECT typeof(v) FROM t"), "integer");

  // The largest unsigned value that still fits SQLite's signed 64-bit integer; one more is
  // refused, as the bind failure test shows.
  store(std::uint64_t{9223372036854775807u});
  EXPECT_EQ(load<std::int64_t>(), std::numeric_limits<std::int64_t>::max());

  // SQLite has no boolean class: true is stored as the integer 1 and can be read as either type.
  store(true);
  EXPECT_EQ(load<bool>(), true);
  EXPECT_EQ(load<int>(), 1);

  store(2.5);
  EXPECT_EQ(load<double>(), 2.5);

  store(std::string("caf\xc3\xa9"));
  EXPECT_EQ(load<std::string>(), "caf\xc3\xa9");

  std::array<std::uint8_t, 4> bytes{0, 1, 0xfe, 0xff};
  store(bytes);
  EXPECT_EQ(load<Blob>(), Blob(bytes.begin(), bytes.end()));
  EXPECT_EQ((load<std::array<std::uint8_t, 4>>()), bytes);

  store(std::optional<std::int64_t>());
  EXPECT_EQ(load<std::optional<std::int64_t>>(), std::nullopt);
  store(std::optional<std::int64_t>(7));
  EXPECT_EQ(load<std::optional<std::int64_t>>(), 7);
}

// An empty text or blob must stay a value: SQLite binds a null pointer as NULL.
TEST_F(StatementTest, EmptyTextAndBlobAreNotNull) {
  // A default string_view has a null data pointer, the very case that would be bound as NULL if
  // passed on unchanged.
  store(std::string_view());
  EXPECT_EQ(text_of(conn_, "SELECT typeof(v) FROM t"), "text");
  EXPECT_EQ(load<std::string>(), "");

  store(std::span<const std::uint8_t>());
  EXPECT_EQ(text_of(conn_, "SELECT typeof(v) FROM t"), "blob");
  EXPECT_EQ(load<Blob>(), Blob());
}

// SQLite's own column functions would convert, giving 42 for the text '42'. Here a mismatch fails
// and names the class found. Values of the right class are still checked: 4294967296 is 2^32 and
// too large for int32, -1 does not fit an unsigned type, and a fixed array needs its exact length.
TEST_F(StatementTest, AColumnOfAnotherStorageClassIsAnError) {
  struct Case {
    const char* value_sql;
    std::function<Result<void>(StatementTest&)> read;
    const char* message;
  } cases[] = {
      {"42", [](StatementTest& t) { return void_of(t.load<std::string>()); },
       "invalid column type Integer at index 0, name v"},
      {"'42'", [](StatementTest& t) { return void_of(t.load<std::int64_t>()); },
       "invalid column type Text at index 0, name v"},
      {"x'34'", [](StatementTest& t) { return void_of(t.load<std::string>()); },
       "invalid column type Blob at index 0, name v"},
      {"NULL", [](StatementTest& t) { return void_of(t.load<std::int64_t>()); },
       "invalid column type Null at index 0, name v"},
      {"1.5", [](StatementTest& t) { return void_of(t.load<std::int64_t>()); },
       "invalid column type Real at index 0, name v"},
      {"'ab'", [](StatementTest& t) { return void_of(t.load<Blob>()); },
       "invalid column type Text at index 0, name v"},
      {"x'0102'", [](StatementTest& t) { return void_of(t.load<std::array<std::uint8_t, 3>>()); },
       "blob of 2 bytes at index 0 where 3 were expected"},
      {"4294967296", [](StatementTest& t) { return void_of(t.load<std::int32_t>()); },
       "integer value 4294967296 at index 0 is out of range"},
      {"-1", [](StatementTest& t) { return void_of(t.load<std::uint32_t>()); },
       "integer value -1 at index 0 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_sql);
    ASSERT_TRUE(conn_.execute_batch(std::string("DELETE FROM t; INSERT INTO t VALUES (") +
                                    c.value_sql + ")"));
    auto r = c.read(*this);
    ASSERT_FALSE(r);
    // An assertion, because the next line dereferences the pointer.
    ASSERT_NE(r.error().db_error(), nullptr);
    EXPECT_EQ(r.error().db_error()->message, c.message);
  }
}

TEST_F(StatementTest, OneRawReadGivesTheStorageClassAndAnIntegersValue) {
  struct Case {
    const char* value_sql;
    StorageClass storage;
    std::int64_t value;  // what the read leaves in a variable holding -7 before
  } cases[] = {
      {"42", StorageClass::Integer, 42},
      {"-9223372036854775808", StorageClass::Integer, std::numeric_limits<std::int64_t>::min()},
      {"NULL", StorageClass::Null, -7},
      {"'42'", StorageClass::Text, -7},
      {"1.0", StorageClass::Real, -7},
      {"x'2a'", StorageClass::Blob, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_sql);
    ASSERT_TRUE(conn_.execute_batch(std::string("DELETE FROM t; INSERT INTO t VALUES (") +
                                    c.value_sql + ")"));
    auto st = conn_.prepare("SELECT v FROM t");
    ASSERT_TRUE(st && st->step_row());
    // The starting value -7 shows whether the read wrote anything: only an Integer replaces it.
    // The literal 1.0 stays Real in the untyped column, so it leaves -7 too.
    std::int64_t value = -7;
    EXPECT_EQ(st->raw_int64_of(0, value), c.storage);
    EXPECT_EQ(value, c.value);
  }
}

// Integer to double is the one change of class allowed, and it does not work in reverse: 1.5 is
// refused as an integer. NULL is accepted only where the caller asks for an optional.
TEST_F(StatementTest, IntegersReadAsDoubleAndNullAsNullopt) {
  ASSERT_TRUE(conn_.execute_batch("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(load<double>(), 3.0);
  ASSERT_TRUE(conn_.execute_batch("UPDATE t SET v = NULL"));
  EXPECT_EQ(load<std::optional<std::string>>(), std::nullopt);
}

// A failed bind surfaces at the next step, so a statement never runs with a parameter missing.
TEST_F(StatementTest, ABindFailureIsReportedByTheNextStep) {
  auto st = conn_.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(st);
  // 2^63 is one above the largest signed 64-bit integer, so it cannot be stored without changing
  // its value.
  st->bind(1, std::uint64_t{1} << 63);
  auto r = st->execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database: integer parameter 1 is out of range");

  auto range = conn_.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(range);
  // The statement has no parameter 2. The valid bind that follows must not clear the earlier
  // error.
  range->bind(2, 5).bind(1, 5);
  r = range->execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().db_error()->code, SQLITE_RANGE);
  // Neither insert ran, so no row with a missing value was left behind.
  EXPECT_EQ(int_of(conn_, "SELECT count(*) FROM t"), 0);
}

TEST_F(StatementTest, MustYieldARowAndMustNotYieldRows) {
  auto st = conn_.prepare("SELECT v FROM t");
  ASSERT_TRUE(st);
  // The table is empty. The error can be recognised with is_no_rows, which lets callers tell a
  // missing row from a real failure.
  auto r = st->step_row();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database: Query returned no rows");
  EXPECT_TRUE(is_no_rows(r.error()));

  auto pragma = conn_.prepare("PRAGMA user_version");
  ASSERT_TRUE(pragma);
  EXPECT_FALSE(pragma->execute());
}

TEST_F(StatementTest, PrepareRefusesBadAndMultipleStatements) {
  auto bad = conn_.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().db_error()->code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().text(), "database: near \"SELEC\": syntax error");

  // SQLite compiles only the first statement of a text, so a second one would be ignored silently.
  // Text with no statement in it is refused too, while white space after the final semicolon is
  // fine.
  EXPECT_FALSE(conn_.prepare("SELECT 1; SELECT 2"));
  EXPECT_FALSE(conn_.prepare("  "));
  EXPECT_TRUE(conn_.prepare("SELECT 1; \n"));
}

TEST_F(StatementTest, ConstraintFailureCarriesSqliteCodes) {
  ASSERT_TRUE(
      conn_.execute_batch("CREATE TABLE u (k INTEGER PRIMARY KEY); INSERT INTO u VALUES (1)"));
  auto st = conn_.prepare("INSERT INTO u VALUES (?1)");
  ASSERT_TRUE(st);
  st->bind(1, 1);
  auto r = st->execute();
  ASSERT_FALSE(r);
  const DbError* db = r.error().db_error();
  ASSERT_NE(db, nullptr);
  // The general code says that a constraint failed, the extended one which kind; callers can test
  // either.
  EXPECT_EQ(db->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(db->extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(db->message, "UNIQUE constraint failed: u.k");
}

// SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so 3034001 is 3.34.1 and
// falls just below the limit, while 3035000 is the first version accepted.
TEST(SqliteVersion, OlderThan335IsRefused) {
  struct Case {
    int version;
    bool ok;
  } cases[] = {{3034001, false}, {3035000, true}, {3040001, true}, {2008017, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(check_sqlite_version(c.version).has_value(), c.ok);
  }
  EXPECT_EQ(check_sqlite_version(3034001).error().text(),
            "database: SQLite 3.34.1 is too old: version 3.35 or later is needed");
  // The library these tests run with must pass the check as well.
  EXPECT_TRUE(check_sqlite_version(sqlite3_libversion_number()));
}

}  // namespace
}  // namespace zimbrel::core::store
