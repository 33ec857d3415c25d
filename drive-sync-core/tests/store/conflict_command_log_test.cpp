/*
 * Exercises two tables that keep a bounded number of rows, conflicts and commands, and checks with
 * SQL what their writers leave behind. Inserting past the limit pushes out the row with the lowest
 * id. Commands are posted, then taken oldest first in batches, and taking them deletes them. The
 * last test covers the data version, by which a connection can notice that another one has posted.
 */
#include <gtest/gtest.h>

#include "state_db_test.hpp"
#include "store/command_log.hpp"
#include "store/conflict_log.hpp"
#include "store_fixtures.hpp"

namespace zimbrel::core::store {
namespace {

using ConflictLogTest = zimbrel::testing::CurrentDbTest;
using CommandLogTest = zimbrel::testing::CurrentDbTest;

// Ids run from 1 to 1001, so one row is over the limit: id 1 goes and 2 to 1001 remain.
TEST_F(ConflictLogTest, KeepsTheNewestThousandRows) {
  std::int64_t last = 0;
  for (int i = 1; i <= 1001; ++i) {
    auto id =
        log_conflict(conn(), i, ConflictKind::EditEdit, "a/x.txt", "a/x (conflict).txt", 1000 * i);
    ASSERT_TRUE(id) << id.error().text();
    last = *id;
  }
  EXPECT_EQ(last, 1001);
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 1000);
  EXPECT_EQ(int_value("SELECT min(id) FROM conflicts"), 2);
  EXPECT_EQ(int_value("SELECT max(id) FROM conflicts"), 1001);
}

TEST_F(ConflictLogTest, StoresNullItemKindAndPathsAsText) {
  // A name byte that is not UTF-8 is kept readable as U+FFFD.
  auto id = log_conflict(conn(), std::nullopt, ConflictKind::DeleteEdit, "dir/bad\xFFname",
                         "dir/copy", 77);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(int_value("SELECT item_id IS NULL FROM conflicts"), 1);
  EXPECT_EQ(int_value("SELECT kind FROM conflicts"), 2);
  // A hex escape in a C++ literal runs on while hex digits follow. It ends before the n of name; a
  // letter from a to f there would become part of it.
  EXPECT_EQ(text_value("SELECT original_path FROM conflicts"), "dir/bad\xEF\xBF\xBDname");
  // Both types are joined without a separator, so two text columns read as texttext.
  EXPECT_EQ(text_value("SELECT typeof(original_path) || typeof(copy_path) FROM conflicts"),
            "texttext");
  EXPECT_EQ(int_value("SELECT created_at FROM conflicts"), 77);
  EXPECT_EQ(int_value("SELECT resolved FROM conflicts"), 0);
}

// The 1025th post removes id 1, which leaves 2 to 1025.
TEST_F(CommandLogTest, KeepsTheNewest1024Rows) {
  for (int i = 1; i <= 1025; ++i) {
    ASSERT_TRUE(post_command(conn(), CommandKind::SyncNow, std::nullopt));
  }
  EXPECT_EQ(int_value("SELECT count(*) FROM commands"), 1024);
  EXPECT_EQ(int_value("SELECT min(id) FROM commands"), 2);
  EXPECT_EQ(int_value("SELECT max(id) FROM commands"), 1025);
}

// Trimming must go by the rows present: the new row has id 1 again and must not count as old. Ids
// are therefore no lasting marks, since the same number can name a later command.
TEST_F(CommandLogTest, AfterEveryRowWasConsumedIdsStartAgainAndTheRowStays) {
  ASSERT_TRUE(post_command(conn(), CommandKind::Reload, std::nullopt));
  ASSERT_TRUE(post_command(conn(), CommandKind::Reload, std::nullopt));
  exec("DELETE FROM commands");
  ASSERT_TRUE(post_command(conn(), CommandKind::SyncNow, std::nullopt));
  EXPECT_EQ(int_value("SELECT count(*) FROM commands"), 1);
  EXPECT_EQ(int_value("SELECT id FROM commands"), 1);
}

TEST_F(CommandLogTest, StoresKindAndArgument) {
  ASSERT_TRUE(post_command(conn(), CommandKind::SyncNow, std::nullopt));
  ASSERT_TRUE(post_command(conn(), CommandKind::Hydrate, "42"));
  // Joining anything to NULL gives NULL in SQL, so a row without an argument falls through to the
  // word null.
  EXPECT_EQ(text_value("SELECT group_concat(kind || ':' || coalesce(typeof(arg) || '=' || arg, "
                       "'null'), ' ') FROM (SELECT * FROM commands ORDER BY id)"),
            "1:null 3:text=42");
}

// The limit counts rows and not ids. Row 3 shows how odd values are read: a kind that is text
// becomes 0, and the integer argument 7 becomes the string 7.
TEST_F(CommandLogTest, TakesTheOldestRowsAndDeletesThem) {
  exec(
      "INSERT INTO commands (id, kind, arg) VALUES (1, 1, NULL), (2, 4, '/a'), (3, 'x', 7), "
      "(5, 3, '12')");
  auto first = take_commands(conn(), 3);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first,
            (std::vector<CommandRow>{
                {1, 1, std::nullopt}, {2, 4, std::string("/a")}, {3, 0, std::string("7")}}));
  EXPECT_EQ(text_value("SELECT group_concat(id) FROM commands"), "5");
  auto rest = take_commands(conn(), 3);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (std::vector<CommandRow>{{5, 3, std::string("12")}}));
  auto none = take_commands(conn(), 3);
  ASSERT_TRUE(none);
  // An empty table is a success with no rows, not an error.
  EXPECT_TRUE(none->empty());
}

TEST_F(CommandLogTest, TheDataVersionMovesOnlyForOtherConnections) {
  auto before = data_version(conn());
  ASSERT_TRUE(before) << before.error().text();
  exec("INSERT INTO commands (kind) VALUES (1)");
  EXPECT_EQ(data_version(conn()).value_or(-1), *before) << "its own commit";
  Connection other = testing::open_plain(dir_ / "state.db");
  ASSERT_TRUE(other.execute_batch("INSERT INTO commands (kind) VALUES (2)"));
  auto after = data_version(conn());
  ASSERT_TRUE(after);
  // Just the difference counts: SQLite gives the size or direction of the step no meaning.
  EXPECT_NE(*after, *before);
}

}  // namespace
}  // namespace zimbrel::core::store
