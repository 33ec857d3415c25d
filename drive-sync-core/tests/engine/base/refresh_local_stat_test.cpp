/*
 * Checks that refresh_local_stat copies the inode, size and modification time of an item's entry
 * on disk into its row. Entries that are missing, are links or lie behind links clear the three
 * columns, while a rejected path or an adapter without usable paths leaves them alone.
 */
#include "engine/base/refresh_local_stat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "local/plain_folder_adapter.hpp"
#include "not_on_paths_adapter.hpp"
#include "state_db_test.hpp"

namespace zimbrel::core::store::testing {
namespace {

// The tree has links to a real file and a real folder outside the sync root, so following either
// one would find something to record.
class RefreshLocalStatTest : public zimbrel::testing::CurrentDbTest {
 protected:
  void SetUp() override {
    CurrentDbTest::SetUp();
    shared_.sync_root = dir_ / "root";
    std::filesystem::create_directories(shared_.sync_root / "S" / "folder");
    std::ofstream(shared_.sync_root / "S" / "file.txt") << "12345";
    std::filesystem::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "outside" / "file.txt") << "outside";
    std::filesystem::create_symlink(dir_ / "outside" / "file.txt",
                                    shared_.sync_root / "S" / "link");
    std::filesystem::create_directory_symlink(dir_ / "outside", shared_.sync_root / "S" / "Docs");
    shared_.adapter = std::make_shared<local::PlainFolderAdapter>(shared_.sync_root, 022);
    // The seed values 1, 2 and 3 make an untouched row readable as "1 2 3", distinct from both
    // recorded and cleared columns.
    exec(
        "INSERT INTO items (id, space_id, name, kind, file_id, local_size, local_mtime) "
        "VALUES (5, zeroblob(16), 'x', 1, 1, 2, 3)");
  }

  // file_id, local_size and local_mtime of item 5, "NULL" for each absent value.
  std::string columns() {
    // Concatenating NULL in SQL makes the whole text NULL, so each column is replaced separately.
    return text_value(
        "SELECT coalesce(file_id, 'NULL') || ' ' || coalesce(local_size, 'NULL') || ' ' || "
        "coalesce(local_mtime, 'NULL') FROM items WHERE id = 5");
  }
  Result<void> refresh(const std::string& path) {
    return engine::refresh_local_stat(shared_, conn(), Item{.id = 5, .path = path});
  }

  engine::EngineShared shared_;
};

TEST_F(RefreshLocalStatTest, RecordsWhatTheEntryLooksLike) {
  struct stat file {};
  ASSERT_EQ(::lstat((shared_.sync_root / "S" / "file.txt").c_str(), &file), 0);
  struct stat folder {};
  ASSERT_EQ(::lstat((shared_.sync_root / "S" / "folder").c_str(), &folder), 0);
  // Nanoseconds are cut, not rounded, to microseconds: 1999 ns counts as 1.
  const auto micros = [](const struct stat& st) {
    return std::to_string(st.st_mtim.tv_sec * 1'000'000 + st.st_mtim.tv_nsec / 1000);
  };
  struct Case {
    const char* path;
    // A folder is recorded with size 0, whatever size lstat reports for it.
    std::string columns;
  } cases[] = {
      {"S/file.txt", std::to_string(file.st_ino) + " 5 " + micros(file)},
      {"S/folder", std::to_string(folder.st_ino) + " 0 " + micros(folder)},
      {"S/link", "NULL NULL NULL"},
      {"S/Docs/file.txt", "NULL NULL NULL"},  // behind a link
      {"S/missing", "NULL NULL NULL"},
  };
  // All cases write the same row, so the link case also shows that values recorded for the folder
  // are cleared. A missing entry is still a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(refresh(c.path));
    EXPECT_EQ(columns(), c.columns);
  }
}

TEST_F(RefreshLocalStatTest, ChangesNothingWithoutPathsOrWithAnUnsafePath) {
  // The path climbs out of the sync root, so the call fails before the row is changed.
  auto unsafe = refresh("../S/file.txt");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(columns(), "1 2 3");
  shared_.adapter = std::make_shared<zimbrel::testing::NotOnPathsAdapter>();
  ASSERT_TRUE(refresh("S/file.txt"));
  EXPECT_EQ(columns(), "1 2 3");
}

}  // namespace
}  // namespace zimbrel::core::store::testing
