// A folder's birth time: given only with the inode it was read with, the latest wins, gone with
// its item.
#include "store/folder_births.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/state_db.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

TEST(FolderBirths, ABirthHoldsForItsInodeTheLatestWinsAndItGoesWithItsItem) {
  zimbrel::testing::TempDir dir;
  auto db = open_state_db(dir / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  Tx tx = (*db)->lock();
  Connection& conn = tx.connection();
  ASSERT_TRUE(
      conn.execute_batch("INSERT INTO items (id, space_id, name, kind) VALUES (1, x'01', 'a', 0), "
                         "(2, x'01', 'b', 0)"));

  // The birth given, "none", or a failure's text.
  auto birth = [&](std::int64_t id, std::int64_t inode) -> std::string {
    auto got = folder_birth(conn, id, inode);
    if (!got) return got.error().text();
    return *got ? std::to_string(**got) : "none";
  };
  EXPECT_EQ(birth(1, 7), "none");
  ASSERT_TRUE(record_folder_birth(conn, 1, 7, 100));
  ASSERT_TRUE(record_folder_birth(conn, 2, 8, 300));
  EXPECT_EQ(birth(1, 7), "100");
  EXPECT_EQ(birth(1, 9), "none");  // another entry on the item's name since
  ASSERT_TRUE(record_folder_birth(conn, 1, 9, 200));
  EXPECT_EQ(birth(1, 9), "200");
  EXPECT_EQ(birth(1, 7), "none");

  ASSERT_TRUE(conn.execute_batch("DELETE FROM items WHERE id = 2"));
  EXPECT_EQ(zimbrel::testing::int_of(conn, "SELECT count(*) FROM folder_births"), 1);
}

}  // namespace
}  // namespace zimbrel::core::store
