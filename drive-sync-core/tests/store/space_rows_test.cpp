/*
 * Runs the space row functions against a database opened through open_state_db, so the real
 * table's defaults and constraints take part. The fixture inserts rows, overwrites single columns
 * with raw literals and loads rows back, each under its own short lock. A second fixture maps rows
 * from a SELECT of literals, which reaches values the table would not store. Together they pin
 * down which stored values are accepted, which columns each write touches, and that a missing row
 * is no error.
 */
#include "store/space_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/state_db.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

// Gives the same 16 bytes as blob_of for the same number; one is for C++ arguments, the other for
// SQL text.
Uuid id_of(std::uint8_t last) {
  Uuid u;
  u.bytes[15] = last;
  return u;
}

// Thirty zero digits and two for `last` make 32 hex digits, the 16 bytes of an id: 201 ends in c9.
std::string blob_of(std::uint8_t last) { return fmt::format("x'{:030x}{:02x}'", 0, last); }

class SpaceRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_state_db(dir_ / "state.db", false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  // Inserts a space row; `overrides` replaces whole column values (SQL literals).
  void insert(std::uint8_t id, const std::string& columns = "", const std::string& values = "") {
    // The lock lasts only for this call, as in poke and load. Tests that take a Tx of their own
    // end its block before they call one of these helpers.
    Tx tx = db_->lock();
    // Extra columns and values are spliced in behind the six fixed ones, so both strings must
    // begin with a comma and list the same number of entries. The root node is 200 + id: row 1
    // gets id_of(201). An id above 55 would wrap around in the one byte.
    std::string sql = fmt::format(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir{}) "
        "VALUES ({}, 1, 'Team {}', 1, {}, 'Team {}'{})",
        columns, blob_of(id), id, blob_of(200 + id), id, values);
    ASSERT_TRUE(tx.execute_batch(sql)) << sql;
  }

  // Writes a raw value into a column of row `id`, bypassing the table's types.
  void poke(std::uint8_t id, const std::string& column, const std::string& literal) {
    Tx tx = db_->lock();
    auto done = tx.execute_batch(
        fmt::format("UPDATE spaces SET {} = {} WHERE id = {}", column, literal, blob_of(id)));
    ASSERT_TRUE(done) << done.error().text();
  }

  // The outer Result tells of a failed read, the inner optional of a space that has no row.
  Result<std::optional<SpaceRow>> load(std::uint8_t id) {
    Tx tx = db_->lock();
    return load_space(tx.connection(), id_of(id));
  }

  zimbrel::testing::TempDir dir_;
  std::shared_ptr<StateDb> db_;
};

TEST_F(SpaceRowsTest, LoadsEveryColumnOrNothing) {
  // The numbers are nearly all different, so two columns mapped to each other's fields would show
  // in the comparison. Columns not named here, upload_block and removing, come from the table's
  // defaults.
  insert(1, ", root_item_id, cursor, synced_once, snippet_cursor, quota_limit, quota_used",
         ", 17, 42, 1, 9, 1000, 5");
  auto row = load(1);
  ASSERT_TRUE(row) << row.error().text();
  ASSERT_TRUE(row->has_value());
  const SpaceRow expected{.id = id_of(1),
                          .kind = wire::SpaceKind::Team,
                          .name = "Team 1",
                          .permission = wire::Permission::Write,
                          .root_node_id = id_of(201),
                          .root_item_id = 17,
                          .local_dir = "Team 1",
                          .cursor = 42,
                          .synced_once = true,
                          .snippet_cursor = 9,
                          .quota_limit = 1000,
                          .quota_used = 5,
                          .upload_block = false,
                          .removing = false};
  EXPECT_EQ(**row, expected);

  auto missing = load(2);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// Permission and upload_block are on only at exactly 1, so a 2 reads as Read and as not blocked.
// Synced_once and removing are on for any value but 0, so 2 and -1 both read as true.
TEST_F(SpaceRowsTest, BooleansFollowTheirTwoRules) {
  insert(1);
  poke(1, "permission", "2");
  poke(1, "upload_block", "2");
  poke(1, "synced_once", "2");
  poke(1, "removing", "-1");
  auto row = load(1);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->permission, wire::Permission::Read);
  EXPECT_FALSE((*row)->upload_block);
  EXPECT_TRUE((*row)->synced_once);
  EXPECT_TRUE((*row)->removing);

  poke(1, "upload_block", "1");
  poke(1, "permission", "0");
  row = load(1);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->upload_block);
  EXPECT_EQ((*row)->permission, wire::Permission::Read);
}

// map_space_row over a SELECT of literal values: every storage class can be tried, whatever
// the table's affinities and NOT NULL constraints would let through.
class MapSpaceRowTest : public SpaceRowsTest {
 protected:
  // The literals of a good row, in SPACE_COLUMNS order.
  std::vector<std::string> values_{blob_of(1), "1", "'Team'", "1",    blob_of(2), "NULL", "'Team'",
                                   "0",        "0", "0",      "NULL", "0",        "0",    "0"};

  // Column i of the result is values[i], so an index in an error message points straight into the
  // vector. A failure to prepare or step is passed on like a mapping error, which is why the tests
  // check the message as well.
  Result<SpaceRow> map(const std::vector<std::string>& values) {
    Tx tx = db_->lock();
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < values.size(); ++i) sql += (i ? ", " : "") + values[i];
    auto st = tx.prepare(sql);
    if (!st) return fail(st.error());
    auto has_row = st->step();
    if (!has_row) return fail(has_row.error());
    return map_space_row(*st);
  }
};

TEST_F(MapSpaceRowTest, BadColumnsFailTheRowNamingTheColumn) {
  // The unchanged row must map first; otherwise the cases below could fail for a reason other than
  // their one bad column.
  ASSERT_TRUE(map(values_));
  struct Case {
    int column;
    const char* literal;
    const char* message;  // a part of the error text
  };
  // No value is converted: the text '1' is refused where an integer is due, and 1.5 too. Ids must
  // be exactly 16 bytes, and text must be valid UTF-8; C0 AF is an overlong encoding, which UTF-8
  // forbids. Columns 5 and 10 may be NULL, as in the good row, but must otherwise be integers.
  const Case cases[] = {
      {1, "3", "integer value 3 at index 1 is out of range"},
      {1, "-1", "integer value -1 at index 1 is out of range"},
      {1, "'1'", "invalid column type Text at index 1"},
      {1, "NULL", "invalid column type Null at index 1"},
      {0, "x'000000000000000000000000000001'", "blob of 15 bytes at index 0"},
      {0, "'id'", "invalid column type Text at index 0"},
      {2, "x'41'", "invalid column type Blob at index 2"},
      {2, "CAST(x'66FF' AS TEXT)", "invalid UTF-8 text at index 2"},
      {3, "'1'", "invalid column type Text at index 3"},
      {4, "x'0102'", "blob of 2 bytes at index 4"},
      {5, "'17'", "invalid column type Text at index 5"},
      {6, "CAST(x'C0AF' AS TEXT)", "invalid UTF-8 text at index 6"},
      {7, "1.5", "invalid column type Real at index 7"},
      {8, "NULL", "invalid column type Null at index 8"},
      {10, "'big'", "invalid column type Text at index 10"},
      {11, "NULL", "invalid column type Null at index 11"},
      {12, "NULL", "invalid column type Null at index 12"},
      {13, "x'00'", "invalid column type Blob at index 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("column {} = {}", c.column, c.literal));
    // A fresh copy for each case keeps exactly one column bad.
    auto values = values_;
    values[static_cast<std::size_t>(c.column)] = c.literal;
    auto row = map(values);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind(), CoreError::Kind::Database);
    EXPECT_NE(row.error().text().find(c.message), std::string::npos) << row.error().text();
  }
}

TEST_F(MapSpaceRowTest, KindIsReadFirstAndTheFirstBadColumnWins) {
  auto values = values_;
  values[0] = "'not a blob'";
  values[1] = "'text'";
  values[13] = "NULL";
  // Three columns are bad here. The error names index 1, because the integer of the kind is read
  // before the id at index 0.
  auto row = map(values);
  ASSERT_FALSE(row);
  EXPECT_NE(row.error().text().find("at index 1"), std::string::npos) << row.error().text();

  // With 9 the integer read succeeds, so the bad id is met next and reported, ahead of the range
  // check on the kind.
  values[1] = "9";  // a kind out of range is checked only after the id
  row = map(values);
  ASSERT_FALSE(row);
  EXPECT_NE(row.error().text().find("at index 0"), std::string::npos) << row.error().text();
}

TEST_F(SpaceRowsTest, NullQuotaLimitIsNoLimit) {
  insert(1, ", quota_limit", ", NULL");
  auto row = load(1);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->quota_limit.has_value());
  // The insert leaves root_item_id out, and it too loads as no value rather than 0.
  EXPECT_FALSE((*row)->root_item_id.has_value());
}

TEST_F(SpaceRowsTest, ListsInIdOrderAndOneBadRowFailsTheList) {
  auto empty = list_local_spaces(*db_);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  // Inserted out of order, so that the sorted result cannot come from insertion order.
  for (std::uint8_t id : {3, 1, 2, 9, 5}) insert(id);
  auto rows = list_local_spaces(*db_);
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::uint8_t> order;
  for (const auto& r : *rows) order.push_back(r.id.bytes[15]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 2, 3, 5, 9}));

  // The bad row is the last in id order, yet the four good ones before it are not returned as a
  // partial list.
  poke(9, "kind", "7");
  auto broken = list_local_spaces(*db_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::Database);
}

TEST_F(SpaceRowsTest, SetSpaceColumnChangesOneColumnOfOneRow) {
  insert(1);
  insert(2);
  Tx tx = db_->lock();
  Connection& conn = tx.connection();
  ASSERT_TRUE(set_space_column(conn, "root_item_id", id_of(1), 17));
  EXPECT_EQ(testing::int_of(conn, "SELECT root_item_id FROM spaces WHERE id = " + blob_of(1)), 17);
  // Row 2 is still NULL, so the WHERE clause held the update to one row.
  EXPECT_EQ(testing::int_of(conn, "SELECT count(*) FROM spaces WHERE root_item_id IS NULL"), 1);
  // Each column has its own SQL text and so its own cached statement; the one for cursor appears
  // only once the loop below has used it.
  EXPECT_TRUE(conn.statement_cache().contains("UPDATE spaces SET root_item_id = ?2 WHERE id = ?1"));
  EXPECT_FALSE(conn.statement_cache().contains("UPDATE spaces SET cursor = ?2 WHERE id = ?1"));

  for (const char* column :
       {"cursor", "synced_once", "snippet_cursor", "upload_block", "removing", "root_item_id"}) {
    SCOPED_TRACE(column);
    // The integer is stored as given, even in flag columns: -3 is not reduced to 0 or 1.
    ASSERT_TRUE(set_space_column(conn, column, id_of(2), -3));
    EXPECT_EQ(testing::int_of(
                  conn, fmt::format("SELECT {} FROM spaces WHERE id = {}", column, blob_of(2))),
              -3);
  }
  EXPECT_TRUE(conn.statement_cache().contains("UPDATE spaces SET cursor = ?2 WHERE id = ?1"));

  // A space without a row: no error, nothing changed.
  ASSERT_TRUE(set_space_column(conn, "cursor", id_of(77), 5));
  EXPECT_EQ(testing::int_of(conn, "SELECT count(*) FROM spaces WHERE cursor = 5"), 0);
}

// A column name cannot be a bound parameter and has to become part of the SQL text, so only exact
// names from a fixed set pass. Real columns such as quota_used are refused too, and so are
// spellings SQLite itself would accept, such as "Cursor" or a trailing space.
TEST_F(SpaceRowsTest, SetSpaceColumnRefusesOtherNames) {
  insert(1);
  Tx tx = db_->lock();
  for (const char* column :
       {"name", "kind", "Cursor", "cursor = 1, name", "quota_used", "", "cursor "}) {
    SCOPED_TRACE(column);
    auto done = set_space_column(tx.connection(), column, id_of(1), 1);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), CoreError::Kind::Database);
  }
  // The name is unchanged, so "cursor = 1, name" never ran as an assignment.
  EXPECT_EQ(testing::text_of(tx.connection(), "SELECT name FROM spaces"), "Team 1");
}

TEST_F(SpaceRowsTest, UpdateSpaceRowWritesTheServerFieldsOfOneRow) {
  insert(1, ", root_item_id, cursor, quota_limit, quota_used", ", 17, 42, 1000, 5");
  insert(2);
  // The row as loaded becomes the expected value with just four fields changed. Comparing whole
  // rows then also proves that root_item_id and cursor survive the update.
  auto before = load(1);
  ASSERT_TRUE(before && *before);
  {
    Tx tx = db_->lock();
    // An empty limit must clear the stored 1000, not leave it in place.
    ASSERT_TRUE(update_space_row(tx.connection(), id_of(1), "Renamed", wire::Permission::Read,
                                 std::nullopt, 77));
    // A space without a row: no error.
    ASSERT_TRUE(update_space_row(tx.connection(), id_of(9), "Gone", wire::Permission::Write, 3, 4));
  }
  auto after = load(1);
  ASSERT_TRUE(after && *after);
  SpaceRow expected = **before;
  expected.name = "Renamed";
  expected.permission = wire::Permission::Read;
  expected.quota_limit = std::nullopt;
  expected.quota_used = 77;
  EXPECT_EQ(**after, expected);
  auto other = load(2);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->name, "Team 2");
  EXPECT_EQ((*other)->permission, wire::Permission::Write);

  Tx tx = db_->lock();
  ASSERT_TRUE(
      update_space_row(tx.connection(), id_of(1), "Renamed", wire::Permission::Write, 9, 1));
  // One number checks three columns: permission 1, limit 9 and used 1 give 100 + 90 + 1 = 191.
  EXPECT_EQ(testing::int_of(tx.connection(),
                            "SELECT permission * 100 + quota_limit * 10 + quota_used FROM spaces "
                            "WHERE id = " +
                                blob_of(1)),
            191);
}

TEST_F(SpaceRowsTest, InsertSpaceRowTakesTheDefaultsAndDeleteRemovesOneRow) {
  {
    Tx tx = db_->lock();
    ASSERT_TRUE(insert_space_row(tx.connection(), {.id = id_of(1),
                                                   .kind = wire::SpaceKind::Team,
                                                   .name = "Ops",
                                                   .permission = wire::Permission::Write,
                                                   .root_node_id = id_of(201),
                                                   .local_dir = "Team folders/Ops",
                                                   .quota_limit = 100,
                                                   .quota_used = 7}));
    // A second insert with the same id fails instead of replacing; the row loaded below is still
    // the first one.
    auto again = insert_space_row(tx.connection(), {.id = id_of(1), .local_dir = "x"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), CoreError::Kind::Database);
  }
  insert(2);
  auto row = load(1);
  ASSERT_TRUE(row && *row);
  // Fields left out of the insert compare equal to the defaults of SpaceRow, so table and struct
  // must agree on them.
  EXPECT_EQ(**row, (SpaceRow{.id = id_of(1),
                             .kind = wire::SpaceKind::Team,
                             .name = "Ops",
                             .permission = wire::Permission::Write,
                             .root_node_id = id_of(201),
                             .local_dir = "Team folders/Ops",
                             .quota_limit = 100,
                             .quota_used = 7}));
  {
    Tx tx = db_->lock();
    ASSERT_TRUE(delete_space_row(tx.connection(), id_of(1)));
    // Deleting an id without a row succeeds, and row 2 is still there afterwards.
    ASSERT_TRUE(delete_space_row(tx.connection(), id_of(9)));
  }
  auto gone = load(1);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto kept = load(2);
  ASSERT_TRUE(kept && *kept);
}

}  // namespace
}  // namespace zimbrel::core::store
