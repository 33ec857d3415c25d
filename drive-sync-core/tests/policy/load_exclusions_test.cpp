/*
 * Checks how exclusion rows and the size setting are read from the database into an uncompiled
 * set. Values are handed on as stored; splitting patterns and normalising folders is left to the
 * later compile step.
 */
#include "policy/load_exclusions.hpp"

#include <gtest/gtest.h>

#include "state_db_test.hpp"

namespace zimbrel::core::store::testing {
namespace {

using LoadExclusionsTest = zimbrel::testing::CurrentDbTest;

// The rows are inserted out of order to show the sorting by id. Kind 1 goes to the patterns; kinds
// 2 and 3 both end up as folders.
TEST_F(LoadExclusionsTest, SortsRowsByKindInIdOrder) {
  exec(
      "INSERT INTO exclusions (id, kind, value) VALUES (7, 2, 'Music'), (3, 1, '*.iso;*.img'), "
      "(5, 2, 'Docs'), (9, 1, '*.bak'), (11, 3, 'Other kind');"
      "INSERT INTO settings (key, value) VALUES ('exclusions.max_size', '+1000')");
  auto set = policy::load_exclusions(conn());
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->max_size, 1000u);
  EXPECT_EQ(set->patterns, (std::vector<std::string>{"*.iso;*.img", "*.bak"}));
  EXPECT_EQ(set->folders, (std::vector<std::string>{"Docs", "Music", "Other kind"}));
}

TEST_F(LoadExclusionsTest, ABadOrMissingSizeMeansNoLimit) {
  auto empty = policy::load_exclusions(conn());
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, policy::ExclusionSet{});
  // The trailing space makes the number unreadable, which means no limit and not a failed load.
  exec("INSERT INTO settings (key, value) VALUES ('exclusions.max_size', '1000 ')");
  auto bad = policy::load_exclusions(conn());
  ASSERT_TRUE(bad) << bad.error().text();
  EXPECT_FALSE(bad->max_size);
}

TEST_F(LoadExclusionsTest, ReturnsTheDatabaseError) {
  // Without its table the query fails, and the error must come back instead of an empty set.
  exec("DROP TABLE exclusions");
  auto set = policy::load_exclusions(conn());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), CoreError::Kind::Database);
}

}  // namespace
}  // namespace zimbrel::core::store::testing
