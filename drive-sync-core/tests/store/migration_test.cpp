/*
 * Checks that opening a state database brings it from any version between 0 and 14 up to 14, step
 * by step, with its rows kept. Old databases are written by the SQLite shell through
 * build_fixture, filled from kFixtureRows or from rows of the test, and then opened with
 * open_state_db. Other tests place an obstacle in the way of a step and check that the step is
 * undone together with its version number, or give a version that has to be refused. The last two
 * call run_migrations with small steps of their own to provoke a failed commit and a locked
 * database. A good part of the checks concerns the item id high-water mark, which step 7
 * introduces.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "store/migrations.hpp"
#include "store/schema.hpp"
#include "store/state_db.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

using testing::build_fixture;
using testing::int_of;
using testing::open_plain;
using testing::shell_user_version;
using testing::sqlite3_shell;
using testing::text_of;
using zimbrel::testing::int_value;
using zimbrel::testing::text_value;

// One row in each table, written at the version that made the table; item_id is the item id
// the row mentions, which step 7 must not hand out again.
struct FixtureRow {
  // Lowest schema version that has the table. Fixtures of a lower version leave the row out, as
  // its insert would fail there.
  int since;
  const char* table;
  // 0 where the row refers to no item. The expected high-water mark is computed from this field,
  // so it has to agree with the id inside the SQL text.
  std::int64_t item_id;
  // Ends with a semicolon, because the statements are joined without a separator.
  const char* insert;
};

// Within versions 1 to 5 the ids climb from table to table, so a source that step 7 overlooked
// would lower the mark. The entry for transfer_activity inserts two rows, which the count check
// has to allow for.
constexpr FixtureRow kFixtureRows[] = {
    {1, "meta", 0, "INSERT INTO meta VALUES ('account_email', 'a@example.com');"},
    {1, "settings", 0, "INSERT INTO settings VALUES ('mode', 'save_space');"},
    {1, "spaces", 1,
     "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir) "
     "VALUES (x'0101', 0, 'Home', 1, x'0202', 1, 'Home');"},
    {1, "items", 1,
     "INSERT INTO items (id, space_id, parent_id, name, kind) VALUES (1, x'0101', NULL, '', 0);"},
    {1, "items", 2,
     "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, local_state) "
     "VALUES (2, x'0101', x'0303', 1, 'a.txt', 1, 5, 1);"},
    {1, "pending_parents", 3, "INSERT INTO pending_parents VALUES (3, x'0404');"},
    {1, "chunks_local", 2, "INSERT INTO chunks_local VALUES (x'aa', 2, 0, 5, 100);"},
    {1, "queue_upload", 2,
     "INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES (2, 1, x'0101', x'05');"},
    {1, "queue_download", 4, "INSERT INTO queue_download (item_id, priority) VALUES (4, 0);"},
    {1, "conflicts", 5,
     "INSERT INTO conflicts (item_id, kind, original_path, copy_path, created_at) "
     "VALUES (5, 1, 'a.txt', 'a (conflict).txt', 10);"},
    {1, "exclusions", 0, "INSERT INTO exclusions (kind, value) VALUES (1, '*.tmp');"},
    {1, "commands", 6, "INSERT INTO commands (kind, arg) VALUES (3, '6');"},
    {2, "staged", 7, "INSERT INTO staged (item_id, file, size, mtime) VALUES (7, 'f1', 3, 20);"},
    {3, "local_creates", 8, "INSERT INTO local_creates VALUES ('req-1', zeroblob(32), 8);"},
    {4, "transfer_activity", 9,
     "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, "
     "heartbeat_at) VALUES ('t-up', 9, 'a', 'a', 0, 1, 1, 1), ('t-down', 9, 'b', 'b', 1, 1, 1, "
     "1);"},
    {5, "eviction_leases", 10,
     "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, started_at, "
     "item_snapshot) VALUES (10, 'op-1', 0, 0, 0, '{}');"},
    {5, "queue_dehydrate", 11, "INSERT INTO queue_dehydrate (item_id, generation) VALUES (11, 1);"},
    {13, "freed_modes", 2, "INSERT INTO freed_modes (item_id, mode) VALUES (2, 416);"},
    {14, "folder_births", 2,
     "INSERT INTO folder_births (item_id, file_id, birth) VALUES (2, 77, 1700000000123456789);"},
};

std::string fixture_rows_sql(int version) {
  std::string sql;
  for (const auto& row : kFixtureRows) {
    // The order of the table is kept, so item 1 is inserted before item 2; from version 7 on the
    // reverse order would be refused. Version 0 gives an empty text.
    if (row.since <= version) sql += row.insert;
  }
  return sql;
}

std::int64_t count_rows(Connection& conn, const std::string& table) {
  return int_value(conn, "SELECT count(*) FROM " + table);
}

// Every table, index and trigger with its stored definition.
std::string schema_of(Connection& conn) {
  // Sorting by name makes the text independent of the order in which objects were created.
  // Automatic indexes have no stored SQL, and without ifnull their line would become NULL and drop
  // out of the result.
  return text_value(conn,
                    "SELECT group_concat(type || ' ' || name || ': ' || ifnull(sql, ''), char(10)) "
                    "FROM (SELECT * FROM sqlite_schema ORDER BY name)");
}

// Binary mode hands over the bytes unchanged, which the byte-for-byte comparison needs.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Migration, ANewFileEndsAtTheCurrentVersionWithOnlyTheHighWaterMark) {
  zimbrel::testing::TempDir dir;
  auto db = open_state_db(dir / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  Tx tx = (*db)->lock();
  EXPECT_EQ(read_schema_version(tx.connection()), 14);
  EXPECT_EQ(int_of(tx.connection(), "SELECT count(*) FROM meta"), 1);
  EXPECT_EQ(int_of(tx.connection(), "SELECT value FROM meta WHERE key = 'item_id_high_water'"), 0);
  // A text '0' would also convert to the number 0, so the storage type is checked by itself.
  EXPECT_EQ(text_of(tx.connection(), "SELECT typeof(value) FROM meta"), "integer");
}

// Databases written at every older version by the shell, from the steps as they ship, come up
// to version 14 with their rows and end with the very schema a new database gets.
TEST(Migration, EveryOlderVersionComesUpWithItsRows) {
  zimbrel::testing::TempDir dir;
  std::string fresh_schema;
  {
    auto fresh = open_state_db(dir / "fresh.db", false);
    ASSERT_TRUE(fresh) << fresh.error().text();
    // The temporary lock lasts until the end of this statement, long enough for the schema to be
    // read into a string.
    fresh_schema = schema_of((*fresh)->lock().connection());
  }
  // Both ends are included: 0 is a database without any step, and 14 has nothing left to do.
  for (int version = 0; version <= 14; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    const auto path = dir / ("v" + std::to_string(version) + ".db");
    build_fixture(path, version, fixture_rows_sql(version));
    // Makes sure the fixture really starts at the intended version; otherwise the pass could prove
    // nothing.
    ASSERT_EQ(shell_user_version(path), version);

    auto db = open_state_db(path, false);
    ASSERT_TRUE(db) << db.error().text();
    Tx tx = (*db)->lock();
    Connection& conn = tx.connection();
    EXPECT_EQ(read_schema_version(conn), 14);
    EXPECT_EQ(schema_of(conn), fresh_schema);

    // Worked out from the fixture rows. A version 4 database mentions ids up to 9 and versions 5
    // and 6 up to 11, while from version 7 on the items alone count and the mark is 2.
    std::int64_t high_water = 0;
    for (const auto& row : kFixtureRows) {
      std::int64_t expected = 0;
      // Counts the fixture entries for the same table that this version received. For items that
      // gives 2, and 0 for a table the migration has just created.
      for (const auto& other : kFixtureRows) {
        if (other.since <= version && std::string_view(other.table) == row.table) ++expected;
      }
      // A single entry of the fixture table writes both transfers, so counting entries would give
      // 1.
      if (std::string_view(row.table) == "transfer_activity" && row.since <= version) expected = 2;
      if (std::string_view(row.table) == "meta") ++expected;  // item_id_high_water
      EXPECT_EQ(count_rows(conn, row.table), expected) << row.table;
      // From version 7 on the mark follows only inserted items.
      bool counts = row.since <= version && (version < 7 || std::string_view(row.table) == "items");
      if (counts) high_water = std::max(high_water, row.item_id);
    }
    EXPECT_EQ(int_of(conn, "SELECT value FROM meta WHERE key = 'item_id_high_water'"), high_water);
    if (version >= 1) {
      EXPECT_EQ(text_of(conn, "SELECT name FROM items WHERE id = 2"), "a.txt");
      EXPECT_EQ(int_of(conn, "SELECT local_state FROM items WHERE id = 2"), 1);
      EXPECT_EQ(int_of(conn, "SELECT local_generation FROM items WHERE id = 2"), 0);
      EXPECT_EQ(int_of(conn, "SELECT gen FROM queue_download WHERE item_id = 4"), 0);
      EXPECT_EQ(text_of(conn, "SELECT value FROM settings WHERE key = 'mode'"), "save_space");
      // A row queued before step 10 has sent nothing that is known.
      EXPECT_EQ(int_of(conn, "SELECT count(*) FROM queue_upload WHERE sent_commits IS NULL"), 1);
      // Nor is it based on a version: it was queued before step 11.
      EXPECT_EQ(int_of(conn, "SELECT count(*) FROM queue_upload WHERE base_version IS NULL"), 1);
      // Nor does it know a feed position: it was queued before step 12.
      EXPECT_EQ(int_of(conn, "SELECT count(*) FROM queue_upload WHERE base_seq IS NULL"), 1);
    }
    // Step 9 adds the kind, and rows from before it take it from their direction: 0 for t-up and 1
    // for t-down. From version 9 on the fixture insert sets no kind itself, so there is nothing to
    // carry over.
    if (version >= 4 && version < 9) {
      EXPECT_EQ(int_of(conn, "SELECT kind FROM transfer_activity WHERE id = 't-up'"), 0);
      EXPECT_EQ(int_of(conn, "SELECT kind FROM transfer_activity WHERE id = 't-down'"), 1);
    }
    // The next item id is the one above the mark.
    EXPECT_TRUE(conn.execute_batch("INSERT INTO items (id, space_id, name, kind) VALUES (" +
                                   std::to_string(high_water + 1) + ", x'01', 'n', 1)"));
  }
}

struct HighWaterCase {
  const char* name;
  // SQL run at version 6, the last one before the mark exists.
  const char* rows;
  std::int64_t mark;
};

// Step 7 takes the largest id of all its sources; an empty source must not blank the others.
TEST(Migration, StepSevenStartsTheMarkAboveEveryMentionedId) {
  // A case for a single table fills that table alone, with an id of its own from 77 to 87, so a
  // wrong mark points to the source that was missed. In commands, kinds 3 and 5 carry an item id
  // in their text while 1 and 2 do not count. Text such as '057' or '57a' is ignored, which leaves
  // the 41 from items; a loose conversion to a number would have given 57.
  const HighWaterCase cases[] = {
      {"empty database", "", 0},
      {"items up to 41 and a command argument 57",
       "INSERT INTO items (id, space_id, name, kind) VALUES (1, x'01', 'a', 1), (41, x'01', 'b', "
       "1);"
       "INSERT INTO commands (kind, arg) VALUES (3, '57');",
       57},
      {"kind 5 counts", "INSERT INTO commands (kind, arg) VALUES (5, '57');", 57},
      {"kinds 1 and 2 do not",
       "INSERT INTO items (id, space_id, name, kind) VALUES (41, x'01', 'b', 1);"
       "INSERT INTO commands (kind, arg) VALUES (1, '57'), (2, '58');",
       41},
      {"only plain decimal text counts",
       "INSERT INTO items (id, space_id, name, kind) VALUES (41, x'01', 'b', 1);"
       "INSERT INTO commands (kind, arg) VALUES (3, '057'), (3, '+57'), (3, ' 57'), (3, '57 '),"
       " (3, '57a'), (3, '5.7e1'), (3, '0x39'), (5, NULL), (5, '');",
       41},
      {"a negative argument leaves 0", "INSERT INTO commands (kind, arg) VALUES (3, '-3');", 0},
      {"spaces", "INSERT INTO spaces VALUES (x'01',0,'s',1,x'02',77,'d',0,0,0,NULL,0,0,0);", 77},
      {"pending_parents", "INSERT INTO pending_parents VALUES (78, x'02');", 78},
      {"chunks_local", "INSERT INTO chunks_local VALUES (x'aa', 79, 0, 1, 0);", 79},
      {"queue_upload",
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES (80, 1, x'01', x'02');",
       80},
      {"queue_download", "INSERT INTO queue_download (item_id, priority) VALUES (81, 1);", 81},
      {"conflicts",
       "INSERT INTO conflicts (item_id, kind, original_path, copy_path, created_at) "
       "VALUES (82, 1, 'a', 'b', 0), (NULL, 1, 'c', 'd', 0);",
       82},
      {"staged", "INSERT INTO staged (item_id, file, size, mtime) VALUES (83, 'f', 0, 0);", 83},
      {"local_creates",
       "INSERT INTO local_creates VALUES ('r', zeroblob(32), 84), ('s', zeroblob(32), NULL);", 84},
      {"transfer_activity",
       "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, "
       "heartbeat_at) VALUES ('t', 85, 'n', 'p', 0, 0, 0, 0);",
       85},
      {"eviction_leases",
       "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, started_at, "
       "item_snapshot) VALUES (86, 'o', 0, 0, 0, '{}');",
       86},
      {"queue_dehydrate", "INSERT INTO queue_dehydrate (item_id, generation) VALUES (87, 0);", 87},
  };
  zimbrel::testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / ("hw" + std::to_string(n++) + ".db");
    // Opening the file then runs step 7 over exactly these rows, followed by the later steps.
    build_fixture(path, 6, c.rows);
    auto db = open_state_db(path, false);
    ASSERT_TRUE(db) << db.error().text();
    Tx tx = (*db)->lock();
    EXPECT_EQ(int_of(tx.connection(), "SELECT value FROM meta WHERE key = 'item_id_high_water'"),
              c.mark);
  }
}

TEST(Migration, AfterTheMarkOf57TheNextItemIdIs58) {
  zimbrel::testing::TempDir dir;
  build_fixture(dir / "state.db", 6,
                "INSERT INTO items (id, space_id, name, kind) VALUES (41, x'01', 'b', 1);"
                "INSERT INTO commands (kind, arg) VALUES (3, '57');");
  auto db = open_state_db(dir / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  Tx tx = (*db)->lock();
  // No item 57 exists, so the primary key would accept it. It is refused because a command
  // mentioned 57 and thereby raised the mark.
  auto reused =
      tx.execute_batch("INSERT INTO items (id, space_id, name, kind) VALUES (57, x'01', 'x', 1)");
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().text(), "database: item identity counter invalid, exhausted or reused");
  // The refused insert undoes just itself: the same transaction goes on and takes 58.
  EXPECT_TRUE(
      tx.execute_batch("INSERT INTO items (id, space_id, name, kind) VALUES (58, x'01', 'x', 1)"));
}

struct FailingStep {
  // The fixture is built one version lower, so this is the first step that opening the file runs.
  int step;
  const char* obstacle;  // makes the step fail late, after some of its statements ran
  const char* probe;     // counts what the step made before failing; must be 0 after rollback
  const char* removal;   // clears the obstacle
};

// A step that fails is rolled back whole together with its version number; the steps before
// stay committed, the database stays usable, and the next open resumes.
TEST(Migration, AFailedStepLeavesThePreviousVersion) {
  // An obstacle occupies a name the step needs, or for step 7 a key. In step 1 the table commands
  // already exists, so creating it fails after meta was made, and the probe looks for meta. Where
  // the probe is SELECT 0 it holds by itself, and the version and row checks carry the case. The
  // probe of step 5 joins two counts and takes the larger, so 0 means that both are 0.
  const FailingStep cases[] = {
      {1, "CREATE TABLE commands (x);", "SELECT count(*) FROM sqlite_schema WHERE name = 'meta'",
       "DROP TABLE commands;"},
      {2, "ALTER TABLE queue_download ADD COLUMN gen;",
       "SELECT count(*) FROM sqlite_schema WHERE name = 'staged'",
       "ALTER TABLE queue_download DROP COLUMN gen;"},
      {3, "CREATE TRIGGER local_creates_deleted AFTER INSERT ON items BEGIN SELECT 1; END;",
       "SELECT count(*) FROM sqlite_schema WHERE name = 'local_creates'",
       "DROP TRIGGER local_creates_deleted;"},
      {4, "CREATE INDEX transfer_activity_recent ON items(name);",
       "SELECT count(*) FROM sqlite_schema WHERE name = 'transfer_activity'",
       "DROP INDEX transfer_activity_recent;"},
      {5, "CREATE TABLE queue_dehydrate (x);",
       "SELECT count(*) FROM pragma_table_info('items') WHERE name = 'local_generation'"
       " UNION ALL SELECT count(*) FROM sqlite_schema WHERE name IN "
       "('eviction_leases', 'item_content_generation') ORDER BY 1 DESC LIMIT 1",
       "DROP TABLE queue_dehydrate;"},
      {6, "ALTER TABLE staged ADD COLUMN content_hash;", "SELECT 0",
       "ALTER TABLE staged DROP COLUMN content_hash;"},
      {7, "INSERT INTO meta VALUES ('item_id_high_water', 3);",
       "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'item_identity%'",
       "DELETE FROM meta WHERE key = 'item_id_high_water';"},
      {8, "ALTER TABLE transfer_activity ADD COLUMN sampled_at;",
       "SELECT count(*) FROM pragma_table_info('transfer_activity') "
       "WHERE name = 'bytes_per_second'",
       "ALTER TABLE transfer_activity DROP COLUMN sampled_at;"},
      {9, "ALTER TABLE queue_upload ADD COLUMN previous_path;",
       "SELECT count(*) FROM pragma_table_info('transfer_activity') WHERE name = 'kind'",
       "ALTER TABLE queue_upload DROP COLUMN previous_path;"},
      {10, "ALTER TABLE queue_upload ADD COLUMN sent_commits;", "SELECT 0",
       "ALTER TABLE queue_upload DROP COLUMN sent_commits;"},
      {11, "ALTER TABLE queue_upload ADD COLUMN base_version;", "SELECT 0",
       "ALTER TABLE queue_upload DROP COLUMN base_version;"},
      {12, "ALTER TABLE queue_upload ADD COLUMN base_seq;", "SELECT 0",
       "ALTER TABLE queue_upload DROP COLUMN base_seq;"},
      {13, "CREATE TABLE freed_modes (x);", "SELECT 0", "DROP TABLE freed_modes;"},
      {14, "CREATE TABLE folder_births (x);", "SELECT 0", "DROP TABLE folder_births;"},
  };
  zimbrel::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step));
    const auto path = dir / ("fail" + std::to_string(c.step) + ".db");
    const int before = c.step - 1;
    // The obstacle comes after the rows, so it cannot disturb their inserts.
    build_fixture(path, before, std::string(fixture_rows_sql(before)) + c.obstacle);

    auto failed = open_state_db(path, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Database);
    // Read by the shell from the file, and so independent of any state the failed open had in
    // memory.
    EXPECT_EQ(shell_user_version(path), before);
    {
      // Opens without migrating, since otherwise the same step would run into the obstacle again.
      // The block closes the connection before the shell changes the schema.
      Connection conn = open_plain(path);
      EXPECT_EQ(int_of(conn, c.probe), 0);
      EXPECT_FALSE(conn.in_transaction());
      // For step 1 the database before it is empty, so there is no row to look for.
      if (before >= 1) {
        EXPECT_EQ(text_of(conn, "SELECT name FROM items WHERE id = 2"), "a.txt");
        // A write shows that no lock or open transaction remained from the failure.
        EXPECT_TRUE(conn.execute_batch("INSERT INTO settings VALUES ('usable', 1)"));
      }
      if (before >= 4) {
        EXPECT_EQ(count_rows(conn, "transfer_activity"), 2);
      }
    }
    sqlite3_shell(path, c.removal);
    // The second open continues at the step that failed and goes through to 14, with no repair
    // other than removing the obstacle.
    auto resumed = open_state_db(path, false);
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_EQ(shell_user_version(path), 14);
  }
}

// Refusals, and a database already current, leave the file byte for byte as it was.
TEST(Migration, VersionsItCannotOrNeedNotMigrateAreLeftAlone) {
  struct Case {
    const char* name;
    // Schema the file is really built with; set_version may then overwrite the stored number
    // alone, so the number and the schema disagree on purpose.
    int fixture_version;
    const char* set_version;
    const char* error;  // nullptr: success
  } cases[] = {
      {"current", 14, "", nullptr},
      {"newer", 14, "PRAGMA user_version=15;",
       "invalid input: database schema 15 is newer than this build (14)"},
      {"much newer", 14, "PRAGMA user_version=2147483647;",
       "invalid input: database schema 2147483647 is newer than this build (14)"},
      {"negative", 3, "PRAGMA user_version=-1;", "invalid input: negative schema version"},
  };
  zimbrel::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".db");
    // Rows up to version 3 suit all the cases, because the lowest schema used here is 3.
    build_fixture(path, c.fixture_version, std::string(fixture_rows_sql(3)) + c.set_version);
    const std::string before = file_bytes(path);
    {
      Connection conn = open_plain(path);
      auto r = migrate_state_db(conn);
      if (c.error == nullptr) {
        EXPECT_TRUE(r) << r.error().text();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
      }
    }
    EXPECT_EQ(file_bytes(path), before);
    if (c.error != nullptr) {
      // The full open has to refuse as well, with the same text and not a wrapped one, and the two
      // items must still be there.
      auto opened = open_state_db(path, false);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), c.error);
      Connection conn = open_plain(path);
      EXPECT_EQ(count_rows(conn, "items"), 2);
    }
  }
}

// The runner's own contract, over steps made to fail where the real ones cannot.
TEST(MigrationRunner, AFailedCommitIsRolledBackAndTheVersionKept) {
  zimbrel::testing::TempDir dir;
  Connection conn = open_plain(dir / "r.db");
  // SQLite enforces foreign keys per connection, and without this the second step would simply
  // succeed.
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
  // The reference is deferred, so inserting 99 without a parent row passes and the violation
  // appears at COMMIT. That reaches a failure which a faulty statement cannot produce.
  const std::array<std::string_view, 2> steps = {
      "CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "CREATE TABLE c (pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);",
      "CREATE TABLE d (x); INSERT INTO c VALUES (99);",
  };
  auto r = run_migrations(conn, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().db_error()->extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
  // After such a failed COMMIT SQLite keeps the transaction open, so the runner has to roll back
  // itself.
  EXPECT_FALSE(conn.in_transaction());
  // The first step was committed on its own and stays; the second loses its table d along with its
  // version number.
  EXPECT_EQ(read_schema_version(conn), 1);
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'd'"), 0);
}

TEST(MigrationRunner, ABusyDatabaseIsNotTouched) {
  zimbrel::testing::TempDir dir;
  Connection conn = open_plain(dir / "r.db");
  // With no waiting time the attempt fails at once instead of pausing for a lock that this same
  // thread holds.
  ASSERT_TRUE(conn.set_busy_timeout(0));
  Connection writer = open_plain(dir / "r.db");
  // Takes the write lock right away, without writing anything.
  ASSERT_TRUE(writer.execute_batch("BEGIN IMMEDIATE"));
  const std::array<std::string_view, 1> steps = {"CREATE TABLE a (x);"};
  auto r = run_migrations(conn, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().db_error()->code, SQLITE_BUSY);
  EXPECT_FALSE(conn.in_transaction());
  ASSERT_TRUE(writer.execute_batch("ROLLBACK"));
  EXPECT_EQ(read_schema_version(conn), 0);
  // The same connection succeeds once the lock is gone, so the refusal left nothing behind that
  // would block a retry.
  EXPECT_TRUE(run_migrations(conn, steps));
  EXPECT_EQ(read_schema_version(conn), 1);
}

}  // namespace
}  // namespace zimbrel::core::store
