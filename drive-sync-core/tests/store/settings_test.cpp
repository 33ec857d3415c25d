/*
 * Reads single settings and increments a text counter against a real SQLite file in a temporary
 * directory. SetUp creates just the two key/value tables: the reads go to settings, the counter
 * lives in meta. Values are inserted as SQL literals, so the functions meet storage classes and
 * malformed texts as they might find them in a database.
 */
#include "store/settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

using testing::open_plain;
using testing::text_of;

constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = ?1";

class SettingsTest : public ::testing::Test {
 protected:
  // The value columns have no declared type, so SQLite keeps each literal's storage class. With a
  // TEXT column the integer 5 would turn into '5', and the tests for non-text values would lose
  // their meaning.
  void SetUp() override {
    ASSERT_TRUE(
        conn_.execute_batch("CREATE TABLE meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
                            "CREATE TABLE settings (key TEXT PRIMARY KEY, value) WITHOUT ROWID;"));
  }

  // Declared before conn_: members are destroyed in reverse order, so the connection closes before
  // its directory goes.
  zimbrel::testing::TempDir dir_;
  Connection conn_ = open_plain(dir_.path() / "state.db");
};

TEST_F(SettingsTest, ReadSettingGivesTextOrNothing) {
  ASSERT_TRUE(
      conn_.execute_batch("INSERT INTO settings VALUES ('mode','save_space'), ('empty','');"));
  auto mode = read_setting(conn_, kSelectSetting, "mode");
  ASSERT_TRUE(mode) << mode.error().text();
  EXPECT_EQ(*mode, "save_space");
  auto empty = read_setting(conn_, kSelectSetting, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // An absent key is a success without a value, which callers can tell from a stored empty string.
  auto missing = read_setting(conn_, kSelectSetting, "locale");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(SettingsTest, ReadSettingRefusesValuesThatAreNotText) {
  ASSERT_TRUE(conn_.execute_batch(
      "INSERT INTO settings VALUES ('n', 5), ('blob', x'00'), ('null', NULL);"));
  for (const char* key : {"n", "blob", "null"}) {
    SCOPED_TRACE(key);
    auto value = read_setting(conn_, kSelectSetting, key);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), CoreError::Kind::Database);
  }
}

TEST_F(SettingsTest, BumpMetaCounterCountsFromAnyStartingValue) {
  struct Case {
    const char* stored;  // SQL literal, or nullptr for no row
    std::int64_t expected;
  };
  // Text counts when it is one optional sign and decimal digits that fit in 64 bits; other text
  // and NULL count as 0, so the bump gives 1. The maximum stays where it is instead of wrapping,
  // while one above it no longer parses and restarts at 1.
  const Case cases[] = {
      {nullptr, 1},
      {"'41'", 42},
      {"41", 42},  // an integer row counts too
      {"'-3'", -2},
      {"'+5'", 6},
      {"'+0'", 1},
      {"'-0'", 1},
      {"'x'", 1},
      {"'junk'", 1},
      {"'+'", 1},
      {"'-'", 1},
      {"'++5'", 1},
      {"'+-5'", 1},
      {"'-+5'", 1},
      {"' 5'", 1},
      {"'0x10'", 1},
      {"'5.0'", 1},
      {"'7 '", 1},
      {"''", 1},
      {"NULL", 1},
      {"'9223372036854775807'", INT64_MAX},
      {"'+9223372036854775807'", INT64_MAX},
      {"'9223372036854775806'", INT64_MAX},
      {"'9223372036854775808'", 1},
      {"'-9223372036854775808'", INT64_MIN + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "no row");
    ASSERT_TRUE(conn_.execute_batch("DELETE FROM meta"));
    if (c.stored) {
      ASSERT_TRUE(conn_.execute_batch(std::string("INSERT INTO meta VALUES ('remote_gen', ") +
                                      c.stored + ")"));
    }
    auto bumped = bump_meta_counter(conn_, "remote_gen");
    ASSERT_TRUE(bumped) << bumped.error().text();
    EXPECT_EQ(*bumped, c.expected);
    EXPECT_EQ(text_of(conn_, "SELECT value FROM meta WHERE key = 'remote_gen'"),
              std::to_string(c.expected));
    // The result is written back as text even where the row held an integer: 41 becomes '42'.
    EXPECT_EQ(text_of(conn_, "SELECT typeof(value) FROM meta WHERE key = 'remote_gen'"), "text");
  }
}

}  // namespace
}  // namespace zimbrel::core::store
