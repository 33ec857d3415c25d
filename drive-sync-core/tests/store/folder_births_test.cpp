// A folder's birth time: given only with the inode it was read with, the latest wins, gone with
// its item.
#include "store/folder_births.hpp"

#include <gtest/gtest.h>

#include <string>

#include "state_db_test.hpp"

namespace zimbrel::core::store {
namespace {

class FolderBirths : public zimbrel::testing::CurrentDbTest {};

TEST_F(FolderBirths, ABirthHoldsForItsInodeTheLatestWinsAndItGoesWithItsItem) {
  Connection& db = conn();
  exec(
      "INSERT INTO items (id, space_id, name, kind) VALUES (1, x'01', 'a', 0), "
      "(2, x'01', 'b', 0)");

  // The birth given, "none", or a failure's text.
  auto birth = [&](std::int64_t id, std::int64_t inode) -> std::string {
    auto got = folder_birth(db, id, inode);
    if (!got) return got.error().text();
    return *got ? std::to_string(**got) : "none";
  };
  EXPECT_EQ(birth(1, 7), "none");
  ASSERT_TRUE(record_folder_birth(db, 1, 7, 100));
  ASSERT_TRUE(record_folder_birth(db, 2, 8, 300));
  EXPECT_EQ(birth(1, 7), "100");
  EXPECT_EQ(birth(1, 9), "none");  // another entry on the item's name since
  ASSERT_TRUE(record_folder_birth(db, 1, 9, 200));
  EXPECT_EQ(birth(1, 9), "200");
  EXPECT_EQ(birth(1, 7), "none");

  exec("DELETE FROM items WHERE id = 2");
  EXPECT_EQ(int_value("SELECT count(*) FROM folder_births"), 1);
}

}  // namespace
}  // namespace zimbrel::core::store
