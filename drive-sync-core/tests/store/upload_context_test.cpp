/*
 * Puts one item in each local state from 0 to 4, runs revert_uploading_state on it and reads the
 * column back: 3 becomes 2, the others stay as they were.
 */
#include "store/upload_context.hpp"

#include <gtest/gtest.h>

#include "state_db_test.hpp"

namespace zimbrel::core::store {
namespace {

using UploadContextTest = zimbrel::testing::CurrentDbTest;

TEST_F(UploadContextTest, RevertTurnsOnlyUploadingIntoDirty) {
  const struct {
    int before;
    int after;
  } cases[] = {{3, 2}, {0, 0}, {1, 1}, {2, 2}, {4, 4}};
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    ++id;  // ids are never handed out twice
    exec("INSERT INTO items (id, space_id, name, kind, local_state) VALUES (" + std::to_string(id) +
         ", zeroblob(16), 'f', 1, " + std::to_string(c.before) + ")");
    // The call takes the database itself, not the fixture's connection, so the fixture's lock is
    // released first.
    unlock();
    ASSERT_TRUE(revert_uploading_state(*db_, id));
    EXPECT_EQ(int_value("SELECT local_state FROM items WHERE id = " + std::to_string(id)), c.after);
  }
  unlock();
  EXPECT_TRUE(revert_uploading_state(*db_, 77)) << "a missing item is nothing to do";
}

}  // namespace
}  // namespace zimbrel::core::store
