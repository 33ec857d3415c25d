/*
 * Tests the triggers on the items table by running plain SQL on a freshly opened state database.
 * One guards new ids with a high-water mark kept in meta, one counts content updates in
 * local_generation, and one tidies dependent rows when an item is deleted. run() and value() each
 * take the database lock for their own duration, so a test can alternate between them freely.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "store/state_db.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

using testing::int_of;

// Compared in full with the database's error message, so the wording here and in the trigger must
// change together.
constexpr std::string_view kTriggerIdGuard = "item identity counter invalid, exhausted or reused";

class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_state_db(dir_ / "state.db", false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }

  // The lock is a temporary that lasts until the batch has run, so it is released before the next
  // call takes it.
  Result<void> run(const std::string& sql) { return db_->lock().execute_batch(sql); }

  std::optional<std::int64_t> value(const std::string& sql) {
    // Held in a variable because int_of works on a reference to its connection; the lock ends with
    // the function.
    Tx tx = db_->lock();
    return int_of(tx.connection(), sql);
  }

  static std::string insert_item(std::int64_t id) {
    return "INSERT INTO items (id, space_id, name, kind) VALUES (" + std::to_string(id) +
           ", x'01', 'i" + std::to_string(id) + "', 1)";
  }

  zimbrel::testing::TempDir dir_;
  // Declared after dir_, so it is destroyed first and this reference to the database is gone
  // before the directory object.
  std::shared_ptr<StateDb> db_;
};

TEST_F(TriggerTest, TheIdGuardRefusesAnyIdNotAboveAValidMark) {
  struct Case {
    const char* name;
    const char* mark_sql;  // sets up the meta row
    const char* insert;    // nullptr: insert_item(id)
    std::int64_t id;
    bool ok;
  } cases[] = {
      {"above the mark", "UPDATE meta SET value = 5", nullptr, 6, true},
      {"equal to the mark", "UPDATE meta SET value = 5", nullptr, 5, false},
      {"below the mark", "UPDATE meta SET value = 5", nullptr, 4, false},
      {"no id given", "UPDATE meta SET value = 5",
       "INSERT INTO items (space_id, name, kind) VALUES (x'01', 'n', 1)", 0, false},
      {"mark missing", "DELETE FROM meta WHERE key = 'item_id_high_water'", nullptr, 6, false},
      {"mark as text", "UPDATE meta SET value = '5'", nullptr, 6, false},
      {"mark as real", "UPDATE meta SET value = 5.0", nullptr, 6, false},
      {"negative mark", "UPDATE meta SET value = -1", nullptr, 6, false},
      {"exhausted mark", "UPDATE meta SET value = 9223372036854775807", nullptr, 1, false},
      {"last id", "UPDATE meta SET value = 9223372036854775806", nullptr, 9223372036854775807,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves meta with this single row, which is why the cases can update it without a WHERE
    // clause. Resetting the mark also lets several cases use id 6 again.
    ASSERT_TRUE(
        run("DELETE FROM items; DELETE FROM meta;"
            "INSERT INTO meta VALUES ('item_id_high_water', 0);"));
    ASSERT_TRUE(run(c.mark_sql));
    auto r = run(c.insert != nullptr ? std::string(c.insert) : insert_item(c.id));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // The refusal comes from the trigger itself: the extended code tells it apart from other
      // constraint failures, such as a duplicate primary key.
      const DbError* db = r.error().db_error();
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(db->message, kTriggerIdGuard);
      EXPECT_EQ(db->code, SQLITE_CONSTRAINT);
      EXPECT_EQ(db->extended_code, SQLITE_CONSTRAINT_TRIGGER);
      EXPECT_EQ(value("SELECT count(*) FROM items"), 0);
    } else {
      // An accepted insert raises the mark to the new id.
      EXPECT_EQ(value("SELECT value FROM meta WHERE key = 'item_id_high_water'"), c.id);
    }
  }
}

TEST_F(TriggerTest, ADeletedItemsIdIsNeverHandedOutAgain) {
  ASSERT_TRUE(run(insert_item(10)));
  ASSERT_TRUE(run(insert_item(20)));
  ASSERT_TRUE(run("DELETE FROM items"));
  // Deleting items doesn't lower the mark. It stays at 20, so 20 and the never used 15 are both
  // refused, and 21 is the next id accepted.
  EXPECT_EQ(value("SELECT value FROM meta WHERE key = 'item_id_high_water'"), 20);
  EXPECT_FALSE(run(insert_item(20)));
  EXPECT_FALSE(run(insert_item(15)));
  EXPECT_TRUE(run(insert_item(21)));
}

// The generation counts every update that names a content column, even one that writes the same
// value; updates of other columns leave it.
TEST_F(TriggerTest, ContentUpdatesBumpTheLocalGeneration) {
  struct Case {
    const char* update;
    // How much local_generation must grow: one per statement and row, even when three content
    // columns are set at once, and nothing when no row matches.
    std::int64_t bump;
  } cases[] = {
      {"UPDATE items SET local_state = local_state", 1},
      {"UPDATE items SET local_state = 2", 1},
      {"UPDATE items SET local_size = 5", 1},
      {"UPDATE items SET local_mtime = 6", 1},
      {"UPDATE items SET content_hash = zeroblob(32)", 1},
      {"UPDATE items SET version_id = x'07'", 1},
      {"UPDATE items SET local_state = 1, local_size = 9, version_id = NULL", 1},
      {"UPDATE items SET pin = 2", 0},
      {"UPDATE items SET name = 'renamed'", 0},
      {"UPDATE items SET size = 3, mtime = 4, last_used = 5", 0},
      {"UPDATE items SET local_state = 1 WHERE id = 999", 0},
  };
  ASSERT_TRUE(run(insert_item(1)));
  ASSERT_TRUE(run(insert_item(2)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // Read afresh for each case, since the generation keeps growing. Both items go through the
    // same updates, so item 1's value serves as the starting point for item 2 as well.
    auto before = value("SELECT local_generation FROM items WHERE id = 1");
    ASSERT_TRUE(run(c.update));
    EXPECT_EQ(value("SELECT local_generation FROM items WHERE id = 1"), *before + c.bump);
    // Both rows are changed by the unfiltered updates: each is counted once.
    EXPECT_EQ(value("SELECT local_generation FROM items WHERE id = 2"), *before + c.bump);
  }
}

TEST_F(TriggerTest, DeletingAnItemClearsOnlyItsOwnDehydrateAndCreateRows) {
  ASSERT_TRUE(run(insert_item(1)));
  ASSERT_TRUE(run(insert_item(2)));
  ASSERT_TRUE(run(
      "INSERT INTO queue_dehydrate (item_id, generation) VALUES (1, 1), (2, 1);"
      "INSERT INTO local_creates VALUES ('a', zeroblob(32), 1), ('b', zeroblob(32), 1),"
      " ('c', zeroblob(32), 2);"
      "INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES (1, 1, x'01', x'02');"
      "INSERT INTO staged (item_id, file, size, mtime) VALUES (1, 'f', 0, 0);"
      "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, started_at,"
      " item_snapshot) VALUES (1, 'op', 0, 0, 0, '{}');"));
  // Only the item row is deleted here; any change in the other tables comes from the trigger.
  ASSERT_TRUE(run("DELETE FROM items WHERE id = 1"));

  EXPECT_EQ(value("SELECT count(*) FROM queue_dehydrate WHERE item_id = 1"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM queue_dehydrate WHERE item_id = 2"), 1);
  // Create rows a and b are kept with their item id cleared, not deleted, while c still points at
  // item 2.
  EXPECT_EQ(value("SELECT count(*) FROM local_creates WHERE item_id IS NULL"), 2);
  EXPECT_EQ(value("SELECT item_id FROM local_creates WHERE request_id = 'c'"), 2);
  // Uploads, staged files and eviction leases are left alone by the trigger, so whoever deletes an
  // item must deal with them separately.
  EXPECT_EQ(value("SELECT count(*) FROM queue_upload WHERE item_id = 1"), 1);
  EXPECT_EQ(value("SELECT count(*) FROM staged WHERE item_id = 1"), 1);
  EXPECT_EQ(value("SELECT count(*) FROM eviction_leases WHERE item_id = 1"), 1);
}

}  // namespace
}  // namespace zimbrel::core::store
