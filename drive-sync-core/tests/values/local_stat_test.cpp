/*
 * Compares stat_local with the system's own stat on real entries in a temporary folder: files and
 * folders give values, other kinds and missing paths give nothing.
 */
#include "values/local_stat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

namespace fs = std::filesystem;

TEST(StatLocal, ReportsFilesAndFolders) {
  zimbrel::testing::TempDir dir;
  const fs::path file = dir / "f.txt";
  std::ofstream(file) << "hello";
  // The first entry is the access time, the second the modification time; its odd 250001 us shows
  // that no precision is lost.
  const timeval times[2] = {{1, 0}, {1700000000, 250001}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);

  auto f = stat_local(file);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->file_id, st.st_ino);
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(f->mtime, 1700000000250001);
  // st_blocks counts units of 512 bytes, whatever block size the file system uses.
  EXPECT_EQ(f->allocated, static_cast<std::uint64_t>(st.st_blocks) * 512);
  EXPECT_FALSE(f->is_dir);

  fs::create_directory(dir / "d");
  auto d = stat_local(dir / "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 0u);
  EXPECT_TRUE(d->is_dir);
}

// Both link targets exist, so following a link would give a value and fail here.
TEST(StatLocal, AnythingElseIsNothing) {
  zimbrel::testing::TempDir dir;
  std::ofstream(dir / "target") << "x";
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "target", dir / "link-to-file");
  fs::create_symlink(dir / "folder", dir / "link-to-folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* name : {"link-to-file", "link-to-folder", "pipe", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(stat_local(dir / name));
  }
}

}  // namespace
}  // namespace zimbrel::core::store
