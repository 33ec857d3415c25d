/*
 * Stores an account in the meta and settings tables and loads it back as one connection record.
 * store_account_rows writes its rows as a unit, so a failure leaves none of them.
 * load_connection_record reads them in a fixed order and returns the first fault it meets. Between
 * the two calls the tests change rows with plain SQL, which shows what the loader rejects, what it
 * replaces with a default and what it takes as it is.
 */
#include "store/connection_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/settings.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

using testing::int_of;
using testing::text_of;

// Microseconds, stored as decimal text. The last digits are not zero, so rounding to milliseconds
// or seconds would show up in the stored value.
constexpr Micros kNow = 1'706'691'900'000'250;
// Lower case with hyphens is the form to_string() gives, so the tests can compare loaded ids with
// this text directly.
constexpr std::string_view kDeviceId = "0190c3a2-7b1e-7c00-8000-00000000abcd";

// The quotes in the name have to survive JSON escaping, and the file size of 2 to the power 40
// does not fit in 32 bits.
wire::ServerInfo sample_server_info() {
  wire::ServerInfo s;
  s.server_name = "drive \"one\"";
  s.server_version = "4.2";
  s.protocol_version = 1;
  s.capabilities = {"search"};
  s.max_file_size = 1ull << 40;
  s.chunk_min = 262144;
  s.chunk_avg = 1048576;
  s.chunk_max = 4194304;
  s.registration_open = true;
  return s;
}

// Holds no sync mode: AccountRows is stored without one, and the mode row comes from
// store_account_rows itself.
AccountRows sample_rows() {
  AccountRows rows;
  rows.server_url = "https://drive.example.org";
  rows.email = "ann@example.org";
  rows.display_name = "Ann";
  rows.device_id = *Uuid::parse(kDeviceId);
  rows.device_name = "laptop";
  rows.server_info = sample_server_info();
  rows.sync_root = "/home/ann/zimbrel Drive - Ann";
  rows.locale = "nl-NL";
  return rows;
}

// Opens a new database in its own temporary directory for each test. The helpers take the database
// lock for one statement or query at a time, so a test that holds a Tx works on that connection
// instead.
class ConnectionRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_state_db(dir_ / "state.db", false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  void run(const std::string& sql) { zimbrel::testing::exec(*db_, sql); }

  // Removes the connection's rows, not the counters the schema keeps in meta.
  void reset() {
    // The revoked key is listed although storing an account writes no such row: some cases insert
    // it, and it would otherwise carry over into the next case.
    run("DELETE FROM meta WHERE key IN ('server_url','email','display_name','device_id',"
        "'device_name','server_info','server_info_at','sync_root','revoked');"
        "DELETE FROM settings");
  }

  void store_sample() {
    auto stored = store_account_rows(*db_, sample_rows(), kNow);
    ASSERT_TRUE(stored) << stored.error().text();
  }

  // The lock ends with the return, after the value has been read from the row.
  std::optional<std::string> text(std::string_view sql) {
    Tx tx = db_->lock();
    return text_of(tx.connection(), sql);
  }

  std::int64_t count(std::string_view sql) { return zimbrel::testing::int_value(*db_, sql); }

  zimbrel::testing::TempDir dir_;
  std::shared_ptr<StateDb> db_;
};

TEST_F(ConnectionRecordTest, StoredRowsLoadBack) {
  store_sample();
  // The raw rows are checked before the loader runs, so a mistake made alike in writing and in
  // reading cannot cancel itself out.
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'device_id'"), kDeviceId);
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'server_info_at'"), "1706691900000250");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'server_info'"),
            wire::write_server_info(sample_server_info()));
  // The sample rows name no mode; all_local is what storing fills in when the table has no mode
  // row.
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'mode'"), "all_local");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'locale'"), "nl-NL");
  // A count of eight proves that each of these keys has a row and that its value is text, the
  // timestamp included. The loader returns an error for values of another type, as the damage
  // cases below show.
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key IN ('server_url','email','display_name',"
                  "'device_id','device_name','server_info','server_info_at','sync_root') "
                  "AND typeof(value) = 'text'"),
            8);
  // Storing writes no revoked row at all, since even a row with the value 0 would load as revoked.
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'revoked'"), 0);

  auto record = load_connection_record(*db_);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->server_url, "https://drive.example.org");
  EXPECT_EQ(record->email, "ann@example.org");
  EXPECT_EQ(record->display_name, "Ann");
  EXPECT_EQ(record->device_name, "laptop");
  EXPECT_EQ(record->sync_root, std::filesystem::path("/home/ann/zimbrel Drive - Ann"));
  EXPECT_EQ(record->device_id.to_string(), kDeviceId);
  EXPECT_EQ(record->server_info, sample_server_info());
  EXPECT_EQ(record->mode, SyncMode::AllLocal);
  EXPECT_EQ(record->locale, "nl-NL");
  EXPECT_FALSE(record->revoked);
}

// A mode that is already there wins over the default, so storing the account again does not undo
// the user's setting. A locale that is not set leaves no row and loads as nullopt.
TEST_F(ConnectionRecordTest, StoreKeepsAModeRowAndWritesNoLocaleItDoesNotHave) {
  run("INSERT INTO settings VALUES ('mode', 'save_space')");
  AccountRows rows = sample_rows();
  rows.locale.reset();
  ASSERT_TRUE(store_account_rows(*db_, rows, kNow));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'mode'"), "save_space");
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'locale'"), 0);
  auto record = load_connection_record(*db_);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->mode, SyncMode::SaveSpace);
  EXPECT_FALSE(record->locale.has_value());

  // An empty locale is a value of its own: it gets a row and loads as an empty string, not as
  // nullopt.
  rows.locale = "";
  ASSERT_TRUE(store_account_rows(*db_, rows, kNow));
  record = load_connection_record(*db_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->locale, "");
}

TEST_F(ConnectionRecordTest, AFailedStoreLeavesNoRow) {
  // One trigger refuses a meta row and the other a settings row, so the rollback has to cover
  // writes to both tables.
  struct Case {
    const char* trigger;  // makes one of the writes fail
  } cases[] = {
      {"CREATE TRIGGER t BEFORE INSERT ON meta WHEN NEW.key = 'sync_root' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"CREATE TRIGGER t BEFORE INSERT ON settings WHEN NEW.key = 'mode' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    run(c.trigger);
    auto stored = store_account_rows(*db_, sample_rows(), kNow);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), CoreError::Kind::Database);
    // Both counts start from an empty record and no store succeeds in this test, so a row found
    // here was left by the failed call.
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key IN ('server_url','server_info')"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM settings"), 0);
    Tx tx = db_->lock();
    // A transaction left open would swallow the statements that follow, and the next store would
    // start inside it.
    EXPECT_FALSE(tx.in_transaction());
    // Both cases name their trigger t, so the second could not be created while the first exists.
    ASSERT_TRUE(tx.execute_batch("DROP TRIGGER t"));
  }
}

TEST_F(ConnectionRecordTest, SyncRootBytesThatAreNotUtf8AreStoredAsReplacements) {
  AccountRows rows = sample_rows();
  // The lone byte E9 is followed by a space and is no UTF-8 sequence, so it is replaced; the pair
  // C3 A9 is valid and stays. The stored text therefore names another path than the one given, and
  // such a root does not load back unchanged.
  rows.sync_root = std::filesystem::path(std::string("/home/ann/caf\xE9 \xC3\xA9"));
  ASSERT_TRUE(store_account_rows(*db_, rows, kNow));
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'sync_root'"),
            "/home/ann/caf\xEF\xBF\xBD \xC3\xA9");
}

// Each case breaks the stored record in some ways; the loader reports the first fault in its
// order of reading.
TEST_F(ConnectionRecordTest, LoadReportsTheFirstFaultInItsOrder) {
  // Damaging two rows at once pins the order. A bad server_info is reported before a missing
  // device_id, device_id before server_url and email, and both server_url and sync_root before
  // device_name. Moving a read in the loader changes which message comes out.
  struct Case {
    std::string damage;
    CoreError::Kind kind;
    std::string text;
  } cases[] = {
      {"DELETE FROM meta WHERE key = 'email'", CoreError::Kind::InvalidInput,
       "connection database lacks email"},
      {"DELETE FROM meta WHERE key IN ('email', 'server_info')", CoreError::Kind::InvalidInput,
       "connection database lacks server_info"},
      {"DELETE FROM meta WHERE key IN ('server_url', 'device_id')", CoreError::Kind::InvalidInput,
       "connection database lacks device_id"},
      {"DELETE FROM meta WHERE key IN ('device_name', 'sync_root')", CoreError::Kind::InvalidInput,
       "connection database lacks sync_root"},
      {"DELETE FROM meta WHERE key IN ('device_name', 'display_name', 'server_url')",
       CoreError::Kind::InvalidInput, "connection database lacks server_url"},
      {"DELETE FROM meta WHERE key = 'device_name'", CoreError::Kind::InvalidInput,
       "connection database lacks device_name"},
      {"UPDATE meta SET value = 'nope' WHERE key = 'device_id';"
       "DELETE FROM meta WHERE key = 'email'",
       CoreError::Kind::InvalidInput, "connection database has a malformed device id"},
      {"UPDATE meta SET value = json_remove(value, '$.chunk_avg') WHERE key = 'server_info';"
       "DELETE FROM meta WHERE key = 'device_id'",
       CoreError::Kind::Protocol, "missing field `chunk_avg` at line 1 column "},
      {"UPDATE meta SET value = value || ' x' WHERE key = 'server_info'", CoreError::Kind::Protocol,
       "syntax error"},
      // A mode that is not text is read before the required keys.
      {"UPDATE settings SET value = 1 WHERE key = 'mode';"
       "DELETE FROM meta WHERE key = 'server_url'",
       CoreError::Kind::Database, ""},
      {"UPDATE meta SET value = x'00' WHERE key = 'device_id'", CoreError::Kind::Database, ""},
      {"UPDATE settings SET value = NULL WHERE key = 'locale'", CoreError::Kind::Database, ""},
      {"UPDATE meta SET value = 7 WHERE key = 'email'", CoreError::Kind::Database, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    // Storing again is not enough to repair the damage: it keeps an existing mode row, so the
    // integer mode of one case would make the later ones fail as well.
    reset();
    store_sample();
    run(c.damage);
    auto record = load_connection_record(*db_);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), c.kind) << record.error().text();
    // Compares the start of the detail, which lacks the prefix for the error kind that text()
    // adds. This leaves the column number of the JSON error open, and an empty expected text
    // matches anything, so those cases check the kind alone.
    EXPECT_TRUE(record.error().detail().starts_with(c.text)) << record.error().text();
  }
}

// Four spellings of one id load: upper case, without hyphens, in braces and as a URN. One digit
// too few, a leading space and an empty value are refused, and the empty one counts as malformed,
// not as missing.
TEST_F(ConnectionRecordTest, DeviceIdForms) {
  struct Case {
    std::string stored;
    bool loads;
  } cases[] = {
      {"0190C3A2-7B1E-7C00-8000-00000000ABCD", true},
      {"0190c3a27b1e7c00800000000000abcd", true},
      {"{0190c3a2-7b1e-7c00-8000-00000000abcd}", true},
      {"urn:uuid:0190c3a2-7b1e-7c00-8000-00000000abcd", true},
      {"0190c3a2-7b1e-7c00-8000-00000000abc", false},
      {" 0190c3a2-7b1e-7c00-8000-00000000abcd", false},
      {"", false},
  };
  store_sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    {
      // The inner block gives the lock back before the loader is called. set_meta replaces the
      // row, so one stored sample serves all the cases.
      Tx tx = db_->lock();
      ASSERT_TRUE(set_meta(tx.connection(), "device_id", c.stored));
    }
    auto record = load_connection_record(*db_);
    if (c.loads) {
      ASSERT_TRUE(record) << record.error().text();
      // Whatever spelling was stored, the id comes out in the same lower-case form.
      EXPECT_EQ(record->device_id.to_string(), kDeviceId);
    } else {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().text(),
                "invalid input: connection database has a malformed device id");
    }
  }
}

// Text that is not an exact mode name falls back to AllLocal without an error, unlike a mode that
// is not text. Revoked goes by the presence of the row: 1, 0 and an empty value all count, so
// clearing it takes a delete.
TEST_F(ConnectionRecordTest, ModeRevokedAndLocaleRows) {
  struct Case {
    const char* rows;  // run after the sample is stored
    SyncMode mode;
    bool revoked;
    std::optional<std::string> locale;
  } cases[] = {
      {"", SyncMode::AllLocal, false, "nl-NL"},
      {"UPDATE settings SET value = 'save_space' WHERE key = 'mode'", SyncMode::SaveSpace, false,
       "nl-NL"},
      {"UPDATE settings SET value = 'SAVE_SPACE' WHERE key = 'mode'", SyncMode::AllLocal, false,
       "nl-NL"},
      {"UPDATE settings SET value = 'save-space' WHERE key = 'mode'", SyncMode::AllLocal, false,
       "nl-NL"},
      {"UPDATE settings SET value = '' WHERE key = 'mode'", SyncMode::AllLocal, false, "nl-NL"},
      {"DELETE FROM settings WHERE key = 'mode'", SyncMode::AllLocal, false, "nl-NL"},
      {"INSERT INTO meta VALUES ('revoked', '1')", SyncMode::AllLocal, true, "nl-NL"},
      {"INSERT INTO meta VALUES ('revoked', '0')", SyncMode::AllLocal, true, "nl-NL"},
      {"INSERT INTO meta VALUES ('revoked', '')", SyncMode::AllLocal, true, "nl-NL"},
      {"DELETE FROM settings WHERE key = 'locale'", SyncMode::AllLocal, false, std::nullopt},
      {"UPDATE settings SET value = '' WHERE key = 'locale'", SyncMode::AllLocal, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    reset();
    store_sample();
    // The first case has an empty string and runs nothing, which checks the sample as stored.
    if (*c.rows) run(c.rows);
    auto record = load_connection_record(*db_);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->mode, c.mode);
    EXPECT_EQ(record->revoked, c.revoked);
    EXPECT_EQ(record->locale, c.locale);
  }
}

TEST_F(ConnectionRecordTest, WritersReplaceAndKeepOneRowPerKey) {
  // The lock is held to the end of the test, so the queries go through this connection and not
  // through the fixture's text() and count(), which lock for themselves.
  Tx tx = db_->lock();
  Connection& conn = tx.connection();
  ASSERT_TRUE(set_meta(conn, "email", "a@example.org"));
  ASSERT_TRUE(set_meta(conn, "email", "b@example.org"));
  ASSERT_TRUE(set_setting(conn, "paused", "1"));
  ASSERT_TRUE(set_setting(conn, "paused", "0"));
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM meta WHERE key = 'email'"), 1);
  EXPECT_EQ(text_of(conn, "SELECT value FROM meta WHERE key = 'email'"), "b@example.org");
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM settings WHERE key = 'paused'"), 1);
  EXPECT_EQ(text_of(conn, "SELECT value FROM settings WHERE key = 'paused'"), "0");

  // A required key without a row is an error that names the key, not an empty value.
  auto missing = read_required_meta(conn, "server_url");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "invalid input: connection database lacks server_url");
  auto present = read_required_meta(conn, "email");
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, "b@example.org");
}

// Matching is exact: another case, a hyphen or a trailing space gives nullopt. The default is left
// to the caller, as the loader's fallback to AllLocal shows.
TEST(SyncModeText, ParseAndWrite) {
  EXPECT_EQ(parse_mode("all_local"), SyncMode::AllLocal);
  EXPECT_EQ(parse_mode("save_space"), SyncMode::SaveSpace);
  for (const char* other : {"", "Save_space", "save-space", "save_space ", "all-local"}) {
    EXPECT_EQ(parse_mode(other), std::nullopt) << other;
  }
  // Writes the same names that parse_mode accepts, so a stored mode reads back as itself.
  EXPECT_EQ(mode_text(SyncMode::AllLocal), "all_local");
  EXPECT_EQ(mode_text(SyncMode::SaveSpace), "save_space");
}

}  // namespace
}  // namespace zimbrel::core::store
