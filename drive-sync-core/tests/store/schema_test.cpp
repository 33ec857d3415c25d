/*
 * Pins down the schema of a newly created state.db. Each test opens a fresh database on the engine
 * side, then compares SQLite's own catalogue with expectations written out here, or tries inserts
 * against the constraints. Tables and indexes are also counted, so adding one to the schema fails
 * these tests until it is listed here too. All SQL goes through a Tx held for the length of the
 * test.
 */
#include "store/schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "store/state_db.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

using testing::int_of;
using testing::text_of;

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here keeps gtest from running the test body, so the tests can use db_
    // without checking it.
    auto db = open_state_db(dir_ / "state.db", false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }

  // Declared before db_, so it is destroyed after it: the fixture lets go of the database before
  // its folder goes away.
  zimbrel::testing::TempDir dir_;
  std::shared_ptr<StateDb> db_;
};

// Columns as "name:declared type:not null:default:primary key position", in table order.
TEST_F(SchemaTest, TablesHaveTheirColumnsInOrder) {
  // For example, "value::0:-:0" is a column with no declared type that may be NULL, has no default
  // and is outside the primary key. In chunks_local, hash ends in 1 and item_id in 2, which makes
  // a two-column key in that order. Key columns of WITHOUT ROWID tables show not null 1, since
  // SQLite enforces it there; the TEXT key of transfer_activity, a rowid table, shows 0.
  struct Case {
    const char* table;
    bool without_rowid;
    const char* columns;
  } cases[] = {
      {"meta", true, "key:TEXT:1:-:1 value::0:-:0"},
      {"settings", true, "key:TEXT:1:-:1 value::0:-:0"},
      {"spaces", true,
       "id:BLOB:1:-:1 kind:INTEGER:1:-:0 name:TEXT:1:-:0 permission:INTEGER:1:-:0 "
       "root_node_id:BLOB:1:-:0 root_item_id:INTEGER:0:-:0 local_dir:TEXT:1:-:0 "
       "cursor:INTEGER:1:0:0 synced_once:INTEGER:1:0:0 snippet_cursor:INTEGER:1:0:0 "
       "quota_limit:INTEGER:0:-:0 quota_used:INTEGER:1:0:0 upload_block:INTEGER:1:0:0 "
       "removing:INTEGER:1:0:0"},
      {"items", false,
       "id:INTEGER:0:-:1 space_id:BLOB:1:-:0 node_id:BLOB:0:-:0 parent_id:INTEGER:0:-:0 "
       "name:TEXT:1:-:0 kind:INTEGER:1:-:0 size:INTEGER:1:0:0 mtime:INTEGER:1:0:0 "
       "content_hash:BLOB:0:-:0 version_id:BLOB:0:-:0 local_state:INTEGER:1:0:0 "
       "pin:INTEGER:1:0:0 file_id:INTEGER:0:-:0 local_size:INTEGER:0:-:0 "
       "local_mtime:INTEGER:0:-:0 last_used:INTEGER:1:0:0 scan_gen:INTEGER:1:0:0 "
       "remote_gen:INTEGER:1:0:0 local_generation:INTEGER:1:0:0"},
      {"pending_parents", true, "item_id:INTEGER:1:-:1 parent_node_id:BLOB:1:-:0"},
      {"chunks_local", true,
       "hash:BLOB:1:-:1 item_id:INTEGER:1:-:2 offset:INTEGER:1:-:0 len:INTEGER:1:-:0 "
       "last_used:INTEGER:1:-:0"},
      {"queue_upload", false,
       "id:INTEGER:0:-:1 item_id:INTEGER:1:-:0 op:INTEGER:1:-:0 space_id:BLOB:1:-:0 "
       "node_id:BLOB:0:-:0 idem_key:BLOB:1:-:0 attempts:INTEGER:1:0:0 not_before:INTEGER:1:0:0 "
       "last_error:TEXT:0:-:0 previous_path:TEXT:0:-:0 sent_commits:BLOB:0:-:0 "
       "base_version:BLOB:0:-:0 base_seq:INTEGER:0:-:0"},
      {"queue_download", false,
       "item_id:INTEGER:0:-:1 priority:INTEGER:1:-:0 attempts:INTEGER:1:0:0 "
       "not_before:INTEGER:1:0:0 last_error:TEXT:0:-:0 gen:INTEGER:1:0:0"},
      {"conflicts", false,
       "id:INTEGER:0:-:1 item_id:INTEGER:0:-:0 kind:INTEGER:1:-:0 original_path:TEXT:1:-:0 "
       "copy_path:TEXT:1:-:0 created_at:INTEGER:1:-:0 resolved:INTEGER:1:0:0"},
      {"exclusions", false, "id:INTEGER:0:-:1 kind:INTEGER:1:-:0 value:TEXT:1:-:0"},
      {"commands", false, "id:INTEGER:0:-:1 kind:INTEGER:1:-:0 arg:TEXT:0:-:0"},
      {"staged", false,
       "item_id:INTEGER:0:-:1 file:TEXT:1:-:0 size:INTEGER:1:-:0 mtime:INTEGER:1:-:0 "
       "base_version:BLOB:0:-:0 shell_has:INTEGER:1:1:0 content_hash:BLOB:0:-:0"},
      {"local_creates", true, "request_id:TEXT:1:-:1 fingerprint:BLOB:1:-:0 item_id:INTEGER:0:-:0"},
      {"transfer_activity", false,
       "id:TEXT:0:-:1 item_id:INTEGER:1:-:0 name:TEXT:1:-:0 path:TEXT:1:-:0 "
       "direction:INTEGER:1:-:0 done:INTEGER:1:0:0 total:INTEGER:1:-:0 "
       "started_at:INTEGER:1:-:0 completed_at:INTEGER:0:-:0 heartbeat_at:INTEGER:1:-:0 "
       "bytes_per_second:INTEGER:0:-:0 sampled_at:INTEGER:0:-:0 kind:INTEGER:1:0:0 "
       "previous_path:TEXT:0:-:0"},
      {"eviction_leases", false,
       "item_id:INTEGER:0:-:1 operation:TEXT:1:-:0 local_generation:INTEGER:1:-:0 "
       "selection_generation:INTEGER:0:-:0 last_used:INTEGER:1:-:0 started_at:INTEGER:1:-:0 "
       "item_snapshot:TEXT:1:-:0 unknown:INTEGER:1:0:0 committed:INTEGER:1:0:0"},
      {"queue_dehydrate", false,
       "item_id:INTEGER:0:-:1 generation:INTEGER:1:-:0 cancelled:INTEGER:1:0:0 "
       "not_before:INTEGER:1:0:0"},
      {"freed_modes", false, "item_id:INTEGER:0:-:1 mode:INTEGER:1:-:0"},
      {"folder_births", false, "item_id:INTEGER:0:-:1 file_id:INTEGER:1:-:0 birth:INTEGER:1:-:0"},
  };
  Tx tx = db_->lock();
  // SQLite's internal tables would be counted as well. An AUTOINCREMENT column would add
  // sqlite_sequence and break the match.
  EXPECT_EQ(int_of(tx.connection(), "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"),
            std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string table = c.table;
    // "notnull" is quoted because NOTNULL is an SQL keyword in SQLite. The ifnull keeps columns
    // without a default in the list, as one NULL would turn the column's whole entry into NULL and
    // group_concat skips those.
    EXPECT_EQ(text_of(tx.connection(),
                      "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
                      "ifnull(dflt_value, '-') || ':' || pk, ' ') FROM pragma_table_info('" +
                          table + "')"),
              c.columns);
    // Only a rowid table has a rowid to select.
    EXPECT_EQ(tx.prepare("SELECT rowid FROM " + table).has_value(), !c.without_rowid);
  }
}

TEST_F(SchemaTest, IndexesAreDefinedAsGiven) {
  // sqlite_schema keeps the text of the CREATE statement, and the lookup below compares it
  // exactly. Even a change of spacing in the schema has to be repeated here.
  const char* indexes[] = {
      "CREATE UNIQUE INDEX items_node ON items(node_id) WHERE node_id IS NOT NULL",
      "CREATE INDEX items_parent_name ON items(parent_id, name)",
      "CREATE INDEX items_file_id ON items(file_id) WHERE file_id IS NOT NULL",
      "CREATE INDEX chunks_local_item ON chunks_local(item_id)",
      "CREATE INDEX queue_download_order ON queue_download(priority, item_id)",
      "CREATE INDEX local_creates_item ON local_creates(item_id) WHERE item_id IS NOT NULL",
      "CREATE INDEX transfer_activity_recent ON transfer_activity(completed_at DESC)",
      "CREATE INDEX queue_dehydrate_due ON queue_dehydrate(not_before, item_id)",
  };
  Tx tx = db_->lock();
  // The indexes SQLite makes itself for PRIMARY KEY and UNIQUE have NULL in sql, so the condition
  // leaves just those created by a statement.
  EXPECT_EQ(int_of(tx.connection(),
                   "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL"),
            std::size(indexes));
  for (const char* sql : indexes) {
    SCOPED_TRACE(sql);
    auto st = tx.prepare("SELECT count(*) FROM sqlite_schema WHERE sql = ?1");
    ASSERT_TRUE(st);
    st->bind(1, sql);
    ASSERT_TRUE(st->step_row());
    EXPECT_EQ(st->get<std::int64_t>(0), 1);
  }
  // The inner ORDER BY fixes the order in which names are joined. Just the names of the triggers
  // are compared, not their bodies, so a changed trigger passes here.
  EXPECT_EQ(text_of(tx.connection(),
                    "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema "
                    "WHERE type = 'trigger' ORDER BY name)"),
            "folder_births_deleted freed_modes_deleted item_content_generation "
            "item_identity_counter_valid item_identity_high_water local_creates_deleted "
            "queue_dehydrate_deleted");
}

TEST_F(SchemaTest, ConstraintsRefuseWhatTheyShould) {
  // The cases share one database and run in order, so accepted rows stay. The second queue_upload
  // insert is refused because the first is in place: it repeats item_id, op and space_id, and a
  // new idem_key does not help. The request_id cases bracket a length of 1 to 256 bytes, where
  // printf('%.256c', 'x') repeats x 256 times. Hashes must be 32 bytes, with NULL also allowed in
  // staged. In the two-row inserts the rows clash with each other: the same kind and value, or the
  // same operation under different items.
  struct Case {
    const char* sql;
    bool ok;
  } cases[] = {
      {"INSERT INTO local_creates VALUES ('', zeroblob(32), NULL)", false},
      {"INSERT INTO local_creates VALUES ('r', zeroblob(32), NULL)", true},
      {"INSERT INTO local_creates VALUES (printf('%.256c', 'x'), zeroblob(32), NULL)", true},
      {"INSERT INTO local_creates VALUES (printf('%.257c', 'x'), zeroblob(32), NULL)", false},
      // 129 two-byte characters: 129 characters but 258 bytes.
      {"INSERT INTO local_creates VALUES (replace(printf('%.129c', 'x'), 'x', char(233)), "
       "zeroblob(32), NULL)",
       false},
      {"INSERT INTO local_creates VALUES ('f', zeroblob(31), NULL)", false},
      {"INSERT INTO staged (item_id, file, size, mtime, content_hash) VALUES (1, 'f', 0, 0, NULL)",
       true},
      {"INSERT INTO staged (item_id, file, size, mtime, content_hash) "
       "VALUES (2, 'f', 0, 0, zeroblob(32))",
       true},
      {"INSERT INTO staged (item_id, file, size, mtime, content_hash) "
       "VALUES (3, 'f', 0, 0, zeroblob(31))",
       false},
      {"INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES (1, 1, x'01', x'02')",
       true},
      {"INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES (1, 1, x'01', x'03')",
       false},
      {"INSERT INTO exclusions (kind, value) VALUES (1, 'a'), (1, 'a')", false},
      {"INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, started_at, "
       "item_snapshot) VALUES (1, 'op', 0, 0, 0, '{}'), (2, 'op', 0, 0, 0, '{}')",
       false},
  };
  Tx tx = db_->lock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // No transaction is open, so a refused statement is undone as a whole, including the first row
    // of a two-row insert, and leaves nothing for later cases to trip over.
    auto r = tx.execute_batch(c.sql);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // A misspelt column or table would fail too, but with another code, so this shows that a
      // constraint did the refusing. The primary code is enough, because the kinds of constraint
      // differ between cases.
      EXPECT_EQ(r.error().db_error()->code, SQLITE_CONSTRAINT);
    }
  }
}

}  // namespace
}  // namespace zimbrel::core::store
