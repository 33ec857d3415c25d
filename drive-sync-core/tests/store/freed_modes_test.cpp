// The mode a freed file had: kept until its content comes back, taken once, gone with its item.
#include "store/freed_modes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "state_db_test.hpp"

namespace zimbrel::core::store {
namespace {

class FreedModes : public zimbrel::testing::CurrentDbTest {};

TEST_F(FreedModes, AModeIsTakenOnceTheLatestWinsAndItGoesWithItsItem) {
  Connection& db = conn();
  exec(
      "INSERT INTO items (id, space_id, name, kind) VALUES (1, x'01', 'a', 1), "
      "(2, x'01', 'b', 1)");

  // The mode taken, 0 for none, or a failure's text.
  auto take = [&](std::int64_t id) -> std::string {
    auto mode = take_freed_mode(db, id);
    if (!mode) return mode.error().text();
    return std::to_string(mode->value_or(0));
  };
  EXPECT_EQ(take(1), "0");
  ASSERT_TRUE(record_freed_mode(db, 1, 0100640));
  ASSERT_TRUE(record_freed_mode(db, 1, 0100600));
  ASSERT_TRUE(record_freed_mode(db, 2, 0755));
  EXPECT_EQ(take(1), std::to_string(0600));
  EXPECT_EQ(take(1), "0");

  exec("DELETE FROM items WHERE id = 2");
  EXPECT_EQ(int_value("SELECT count(*) FROM freed_modes"), 0);
}

}  // namespace
}  // namespace zimbrel::core::store
