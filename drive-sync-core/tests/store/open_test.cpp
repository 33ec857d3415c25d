/*
 * Exercises open_state_db from both of its callers' positions: the second argument is false for
 * the engine side, which creates state.db and brings it to schema 14, and true for the read side,
 * which takes schemas 3 to 14 as they are and neither creates nor migrates a file. SQL runs
 * through the Tx that lock() returns on an opened database. Failures come back as error values, so
 * the tests check kind, SQLite code and exact text. Each test has its own temporary folder, and
 * one of them also moves the process into it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "store/migrations.hpp"
#include "store/state_db.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

using testing::build_fixture;
using testing::int_of;
using testing::shell_user_version;
using testing::sqlite3_shell;
using testing::text_of;

TEST(OpenStateDb, EngineSideCreatesAWalDatabaseWithItsSettings) {
  zimbrel::testing::TempDir dir;
  const auto path = dir / "state.db";
  auto db = open_state_db(path, false);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(std::filesystem::exists(path));

  // Apart from user_version, these settings belong to a connection and are not stored in the file,
  // so they have to be read through the very connection open_state_db returned. A negative
  // cache_size counts KiB, so -2048 is 2 MiB whatever the page size; 4194304 bytes is 4 MiB.
  struct Case {
    const char* pragma;
    std::int64_t value;
  } cases[] = {
      {"PRAGMA busy_timeout", 5000},
      {"PRAGMA synchronous", 1},  // NORMAL
      {"PRAGMA cache_size", -2048},
      {"PRAGMA mmap_size", 0},
      {"PRAGMA temp_store", 1},  // FILE
      {"PRAGMA wal_autocheckpoint", 1000},
      {"PRAGMA foreign_keys", 0},
      {"PRAGMA journal_size_limit", 4194304},
      {"PRAGMA user_version", 14},
  };
  Tx tx = (*db)->lock();
  EXPECT_EQ(text_of(tx.connection(), "PRAGMA journal_mode"), "wal");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pragma);
    EXPECT_EQ(int_of(tx.connection(), c.pragma), c.value);
  }
  // The call gives 0 for a writable database, 1 for a read-only one and -1 for an unknown name, so
  // 0 also confirms that "main" was found.
  EXPECT_EQ(sqlite3_db_readonly(tx.connection().handle(), "main"), 0);
}

// Extended result codes are on, so callers can tell a trigger's abort from other constraints.
TEST(OpenStateDb, FailuresCarryExtendedResultCodes) {
  zimbrel::testing::TempDir dir;
  auto db = open_state_db(dir / "state.db", false);
  ASSERT_TRUE(db);
  // The row fills space_id, name and kind, the NOT NULL columns of items that have no default, so
  // a missing value cannot be the constraint that fails. Without extended codes the result would
  // be plain SQLITE_CONSTRAINT.
  auto r = (*db)->lock().execute_batch(
      "INSERT INTO items (id, space_id, name, kind) VALUES (0, x'01', 'n', 1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().db_error()->extended_code, SQLITE_CONSTRAINT_TRIGGER);
}

TEST(OpenStateDb, ReadSideAcceptsVersionsFromThreeOn) {
  struct Case {
    int version;
    const char* error;  // nullptr: opens
  } cases[] = {
      {1,
       "invalid input: database schema 1 does not match this build (14); start the engine "
       "process first"},
      {2,
       "invalid input: database schema 2 does not match this build (14); start the engine "
       "process first"},
      {3, nullptr},
      {4, nullptr},
      {5, nullptr},
      {6, nullptr},
      {7, nullptr},
      {8, nullptr},
      {9, nullptr},
      {10, nullptr},
      {11, nullptr},
      {12, nullptr},
      {13, nullptr},
      {14, nullptr},
  };
  zimbrel::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // One file per version, so no case opens what an earlier one left behind.
    const auto path = dir / ("v" + std::to_string(c.version) + ".db");
    build_fixture(path, c.version);
    auto db = open_state_db(path, true);
    if (c.error == nullptr) {
      ASSERT_TRUE(db) << db.error().text();
    } else {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().text(), c.error);
    }
    // Checked for refused and accepted versions alike: a version 3 file must still say 3 after a
    // successful open.
    EXPECT_EQ(shell_user_version(path), c.version);  // never migrated
  }
}

TEST(OpenStateDb, ReadSideRefusesEmptyNewerAndNegativeVersions) {
  zimbrel::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* setup;
    const char* error;
  } cases[] = {
      {"newer", "PRAGMA user_version=15;",
       "invalid input: database schema 15 does not match this build (14); start the engine "
       "process first"},
      {"negative", "PRAGMA user_version=-3;", "invalid input: negative schema version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".db");
    // The fixture has the full version 14 schema and only its number is changed, so the refusal
    // can come from nothing but user_version. A negative number gets its own message instead of
    // the mismatch one.
    build_fixture(path, 14, c.setup);
    auto db = open_state_db(path, true);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), c.error);
  }

  const auto empty = dir / "empty.db";
  // Leaves a zero-byte file, which SQLite accepts as a valid database with user_version 0. The
  // refusal therefore comes from the version check, not from SQLite.
  std::ofstream{empty};
  auto db = open_state_db(empty, true);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(),
            "invalid input: database schema 0 does not match this build (14); start the engine "
            "process first");
  // Still no tables: the refused open did not build a schema in the empty file.
  EXPECT_EQ(sqlite3_shell(empty, "SELECT count(*) FROM sqlite_schema;"), "0");
}

TEST(OpenStateDb, ReadSideNeverCreatesTheFile) {
  zimbrel::testing::TempDir dir;
  const auto path = dir / "state.db";
  auto db = open_state_db(path, true);
  ASSERT_FALSE(db);
  // A missing file fails before there is a version to compare, so the error is a Database one with
  // SQLite's code, unlike the "invalid input" of a wrong version.
  EXPECT_EQ(db.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(db.error().db_error()->code, SQLITE_CANTOPEN);
  EXPECT_EQ(db.error().text(), "database: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(OpenStateDb, ReadSideSeesTheEnginesCommittedWrites) {
  zimbrel::testing::TempDir dir;
  const auto path = dir / "state.db";
  auto engine = open_state_db(path, false);
  ASSERT_TRUE(engine);
  ASSERT_TRUE((*engine)->lock().execute_batch("INSERT INTO commands (kind, arg) VALUES (1, 'x')"));
  {
    Tx tx = (*engine)->lock();
    // The test issues BEGIN itself, which works because lock() does not start an SQL transaction.
    // IMMEDIATE takes the write lock at once, so the reader below opens and reads while a write is
    // pending, as WAL allows.
    ASSERT_TRUE(tx.execute_batch("BEGIN IMMEDIATE; INSERT INTO commands (kind) VALUES (2)"));

    auto reader = open_state_db(path, true);
    ASSERT_TRUE(reader) << reader.error().text();
    Tx rtx = (*reader)->lock();
    // Kind 2 is written but not committed, so the reader gets the last committed state.
    EXPECT_EQ(text_of(rtx.connection(), "SELECT group_concat(kind) FROM commands"), "1");
    ASSERT_TRUE(tx.execute_batch("COMMIT"));
    // The reader has no transaction open, so each SELECT takes a fresh snapshot and sees the
    // commit without reopening.
    EXPECT_EQ(text_of(rtx.connection(), "SELECT group_concat(kind) FROM commands"), "1,2");
  }
}

TEST(OpenStateDb, FilesThatCannotBeOpenedAreDatabaseErrors) {
  zimbrel::testing::TempDir dir;
  const auto garbage = dir / "garbage.db";
  // A full block without the SQLite header. SQLite reads the header only on first use of the file,
  // so open_state_db must touch the content to report this itself.
  std::ofstream(garbage) << std::string(4096, 'x');
  // The path is held as a filesystem path, and the nul case is built with an explicit length,
  // because a plain C string would end at the nul. Its code is 0 since no SQLite call failed: the
  // name itself is refused.
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool read_side;
    int code;
    const char* text;
  } cases[] = {
      {"missing folder", dir / "no-such-folder" / "state.db", false, SQLITE_CANTOPEN,
       "database: unable to open database file"},
      {"not a database", garbage, false, SQLITE_NOTADB, "database: file is not a database"},
      {"not a database, read side", garbage, true, SQLITE_NOTADB,
       "database: file is not a database"},
      {"nul byte", dir.path().native() + std::string("/state\0.db", 9), false, 0,
       "database: file name contains a nul byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_state_db(c.path, c.read_side);
    ASSERT_FALSE(db);
    // Has to stop the test on a mismatch, because db_error() is dereferenced next.
    ASSERT_EQ(db.error().kind(), CoreError::Kind::Database);
    EXPECT_EQ(db.error().db_error()->code, c.code);
    EXPECT_EQ(db.error().text(), c.text);
  }
  // A name cut at the nul byte would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir / "state"));
}

// SQLite may read any name starting with "file:" as a URI; state.db is always a plain file name,
// or "?mode=memory" in a relative name would keep the database off the disk.
TEST(OpenStateDb, ANameThatLooksLikeAUriIsAFileName) {
  zimbrel::testing::TempDir dir;
  // A relative name depends on the working directory, which the whole process shares. The old one
  // is saved before the constructor body changes it and restored even when an ASSERT returns
  // early. Being declared after dir, this object is destroyed first, so the process has left the
  // folder by then.
  struct InFolder {
    std::filesystem::path old = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& p) { std::filesystem::current_path(p); }
    ~InFolder() { std::filesystem::current_path(old); }
  } in_dir(dir.path());
  const std::string name = "file:state.db?mode=memory";
  {
    // The inner scope drops this database before the second open. A memory database would vanish
    // here, so "kept" can only be read back from disk.
    auto db = open_state_db(name, false);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->lock().execute_batch("INSERT INTO settings VALUES ('k', 'kept')"));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / name));
  auto reader = open_state_db(name, true);
  ASSERT_TRUE(reader) << reader.error().text();
  Tx tx = (*reader)->lock();
  EXPECT_EQ(text_of(tx.connection(), "SELECT value FROM settings WHERE key = 'k'"), "kept");
}

// Root reads files whatever their mode, so the unwritable case runs as nobody.
TEST(OpenStateDb, EngineSideInAFolderItCannotWriteFails) {
  zimbrel::testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  // Giving up root cannot be undone, so a child does it and the test process keeps its rights. A
  // gtest failure in the child would not reach the parent, hence the exit status: 0 as expected, 1
  // wrong result, 2 could not become nobody.
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. _exit skips
    // destructors and exit handlers, so the child does not clean up what it shares with the
    // parent.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto db = open_state_db(dir / "state.db", false);
    _exit(!db && db.error().db_error() != nullptr && db.error().db_error()->code == SQLITE_CANTOPEN
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zimbrel::core::store
