/*
 * Checks that lifting the delay of a waiting dehydrate row sets not_before to 0 and wakes the run
 * loop, while a cancelled row, an absent row or a failing statement wakes nobody.
 */
#include "engine/eviction/dehydrate_release.hpp"

#include <gtest/gtest.h>

#include "engine_context_test.hpp"

namespace zimbrel::core::store {
namespace {

using DehydrateReleaseTest = zimbrel::testing::EngineContextTest;

TEST_F(DehydrateReleaseTest, AWaitingRowBecomesDueAndTheRunLoopIsTold) {
  exec(
      "INSERT INTO queue_dehydrate (item_id, generation, cancelled, not_before) VALUES "
      "(1, 0, 0, 9000), (2, 0, 1, 9000)");
  unlock();
  // These go before item 1, so a wake-up seen here cannot come from the one row that may be
  // released.
  for (std::int64_t item : {2, 3}) {
    SCOPED_TRACE(item);  // cancelled, and no row at all
    engine::clear_dehydrate_delay(context_, item);
    EXPECT_FALSE(wake().dehydrate_requested);
  }
  EXPECT_EQ(int_value("SELECT not_before FROM queue_dehydrate WHERE item_id = 2"), 9000);
  unlock();
  engine::clear_dehydrate_delay(context_, 1);
  EXPECT_TRUE(wake().dehydrate_requested);
  EXPECT_EQ(int_value("SELECT not_before FROM queue_dehydrate WHERE item_id = 1"), 0);
}

TEST_F(DehydrateReleaseTest, AStatementErrorIsDropped) {
  exec("DROP TABLE queue_dehydrate");
  unlock();
  engine::clear_dehydrate_delay(context_, 1);
  EXPECT_FALSE(wake().dehydrate_requested);
}

}  // namespace
}  // namespace zimbrel::core::store
