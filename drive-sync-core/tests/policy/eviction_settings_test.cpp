// The eviction policy as the engine reads it, the folder generations and the dehydrate queue's
// rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core_support/state_db_test.hpp"
#include "policy/eviction_settings_load.hpp"
#include "store/dehydrate_queue.hpp"

namespace zimbrel::core::store {
namespace {

class EvictionSettingsTest : public zimbrel::testing::CurrentDbTest {
 protected:
  // Both strings go into the SQL text as they are, so neither may contain a single quote.
  void set(std::string_view key, std::string_view value) {
    exec(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('{}', '{}')", key,
                     value));
  }
};

// Neither a missing row nor an unreadable value is an error: loading succeeds and the field takes
// its default, false for save_space and 30 for the days.
TEST_F(EvictionSettingsTest, ModeAndDaysParse) {
  struct Case {
    const char* mode;  // null: no row
    const char* days;  // null: no row
    bool save_space;
    std::uint32_t dehydrate_days;
  };
  // The mode must match exactly, so a capital letter or a trailing space leaves save_space false.
  // The days take digits with at most one plus: "07" gives 7, "0" stays 0, while "7 " and "++7"
  // give 30. The largest 32-bit value is accepted; one more gives 30 instead of wrapping to 0.
  const Case cases[] = {
      {nullptr, nullptr, false, 30},          {"save_space", "+7", true, 7},
      {"Save_Space", "0", false, 0},          {"save_space ", "07", false, 7},
      {"all_local", "7 ", false, 30},         {"save_space", "-1", true, 30},
      {"save_space", "", true, 30},           {"save_space", "4294967295", true, 4294967295u},
      {"save_space", "4294967296", true, 30}, {"save_space", "++7", true, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode ? c.mode : "-", c.days ? c.days : "-"));
    // A null in a case must mean that the row is absent, so rows of the case before may not
    // remain.
    exec("DELETE FROM settings");
    if (c.mode) set("mode", c.mode);
    if (c.days) set("dehydrate_days", c.days);
    auto settings = policy::load_eviction_settings(conn());
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->save_space, c.save_space);
    EXPECT_EQ(settings->dehydrate_days, c.dehydrate_days);
  }
}

// Both keys get the same text, so one table covers both readers. They differ only when there is no
// usable number: the current generation becomes 0, the applied one stays empty. Unlike the day
// count, a minus sign is accepted, down to INT64_MIN.
TEST_F(EvictionSettingsTest, GenerationsParse) {
  struct Case {
    const char* text;  // null: no row
    std::int64_t current;
    std::optional<std::int64_t> applied;
  };
  const Case cases[] = {
      {nullptr, 0, std::nullopt},
      {"5", 5, 5},
      {"-3", -3, -3},
      {"+4", 4, 4},
      {"x", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", 0, std::nullopt},
      {"1 ", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "-");
    exec("DELETE FROM settings");
    if (c.text) {
      set(kFolderGenerationKey, c.text);
      set(kFolderGenerationAppliedKey, c.text);
    }
    // No case expects -99, so a database error can't pass for a generation of 0.
    EXPECT_EQ(folder_generation(conn()).value_or(-99), c.current);
    auto applied = folder_generation_applied(conn());
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, c.applied);
  }
}

TEST_F(EvictionSettingsTest, QueueRowsKeepTheirGeneration) {
  ASSERT_TRUE(queue_dehydrate(conn(), 7, 3));
  EXPECT_EQ(*dehydrate_row_state(conn(), 7), (DehydrateRowState{3, false}));
  // The user asks for the content: cancelled under the same generation.
  ASSERT_TRUE(set_dehydrate_delay(conn(), 7, 500));
  // Cancelling keeps the row and its generation, sets the flag and clears the delay of 500, so the
  // row is due at once.
  ASSERT_TRUE(cancel_dehydrate(conn(), 7, 3));
  EXPECT_EQ(*dehydrate_row_state(conn(), 7), (DehydrateRowState{3, true}));
  EXPECT_EQ(int_value("SELECT not_before FROM queue_dehydrate WHERE item_id = 7"), 0);
  // The same generation never re-arms it; a newer one does.
  ASSERT_TRUE(queue_dehydrate(conn(), 7, 3));
  EXPECT_EQ(*dehydrate_row_state(conn(), 7), (DehydrateRowState{3, true}));
  // A delay is set again so that the zero read below can only come from queueing with generation
  // 4.
  ASSERT_TRUE(set_dehydrate_delay(conn(), 7, 500));
  ASSERT_TRUE(queue_dehydrate(conn(), 7, 4));
  EXPECT_EQ(*dehydrate_row_state(conn(), 7), (DehydrateRowState{4, false}));
  EXPECT_EQ(int_value("SELECT not_before FROM queue_dehydrate WHERE item_id = 7"), 0);
  ASSERT_TRUE(delete_dehydrate_row(conn(), 7));
  // The lookup itself succeeds; the empty inner optional says that the row is gone.
  EXPECT_FALSE(dehydrate_row_state(conn(), 7)->has_value());
}

TEST_F(EvictionSettingsTest, DueRowsComeInItemOrderAfterTheCursor) {
  exec(
      "INSERT INTO queue_dehydrate (item_id, generation, cancelled, not_before) VALUES "
      "(9, 1, 0, 0), (3, 1, 1, 10), (5, 2, 0, 11), (1, 1, 0, 0)");
  // The cursor is 1 and the time is 10. Item 1 is left out because the cursor is exclusive, item 5
  // because it waits until 11. Item 3 is due at exactly 10 and is returned although cancelled,
  // with its flag.
  auto rows = due_dehydrate_rows(conn(), 1, 10);
  ASSERT_TRUE(rows);
  const std::vector<DueDehydrateRow> expected{{3, 1, true}, {9, 1, false}};
  EXPECT_EQ(*rows, expected);
  EXPECT_TRUE(*dehydrate_due(conn(), 0));
  // What remains is due at 10 and 11, so nothing is due at 9.
  exec("DELETE FROM queue_dehydrate WHERE not_before = 0");
  EXPECT_FALSE(*dehydrate_due(conn(), 9));
}

}  // namespace
}  // namespace zimbrel::core::store
