// The download's own files below the sync root: the previous attempt's partial file and the
// fresh temp file, neither ever reached through a link.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/downloads/download_temp.hpp"
#include "file_helpers.hpp"
#include "files/fresh_file.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::testing {
namespace {

namespace fs = std::filesystem;
using engine::partial_path;

// Each test keeps a root and a folder beside it in one temp directory. Links lead from the first
// to the second, so a call that followed one would show as a change to the bytes outside.
class DownloadFilesTest : public ::testing::Test {
 protected:
  // Only the root is made, not .zimbrel/tmp, so a test can put a link there or leave the folders
  // missing.
  void SetUp() override { fs::create_directories(root_); }

  fs::path abs(const fs::path& rel) const { return root_ / rel; }

  // Declared ahead of the paths built from it, since members are initialised in declaration order.
  zimbrel::testing::TempDir dir_;
  fs::path root_ = dir_ / "root";
  fs::path outside_ = dir_ / "outside";
  // Relative to the root, as the calls under test take it: .zimbrel/tmp/42 here, with 42.partial
  // beside it.
  fs::path temp_ = fs::path(".zimbrel") / "tmp" / engine::download_temp_name(42);
};

TEST_F(DownloadFilesTest, TempFilesAreNamedByTheItemId) {
  EXPECT_EQ(engine::download_temp_name(42), "42");
  EXPECT_EQ(engine::download_temp_name(-7), "-7");
  EXPECT_EQ(engine::download_temp_name(0), "0");
}

TEST_F(DownloadFilesTest, ThePreviousAttemptBecomesThePartialFileReplacingAStaleOne) {
  write_file(abs(temp_), "newer attempt");
  // Longer than the newer content, so a tail of old bytes would show if the file were overwritten
  // without being cut short.
  write_file(abs(".zimbrel/tmp/42.partial"), "stale attempt, longer than the newer one");
  auto partial = partial_path(root_, temp_);
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, fs::path(".zimbrel/tmp/42.partial"));
  EXPECT_EQ(read_file(abs(*partial)), "newer attempt");
  EXPECT_FALSE(entry_exists(abs(temp_)));

  // No earlier file: nothing to reuse, and a stale partial file is gone all the same.
  write_file(abs(".zimbrel/tmp/42.partial"), "stale");
  // The first call moved the temp file away, so this one starts with only the stale partial file.
  EXPECT_FALSE(partial_path(root_, temp_));
  EXPECT_FALSE(entry_exists(abs(".zimbrel/tmp/42.partial")));
}

TEST_F(DownloadFilesTest, APrivateFolderThatIsALinkIsNeverEntered) {
  // Lies exactly where .zimbrel/tmp/42 leads once the link is in place, so following it would find
  // a real file to rename, empty or delete.
  write_file(outside_ / "tmp" / "42", "someone else's file");
  fs::create_directory_symlink(outside_, root_ / ".zimbrel");

  EXPECT_FALSE(partial_path(root_, temp_));
  auto fresh = files::create_fresh_file_beneath(root_, temp_);
  ASSERT_FALSE(fresh);
  engine::remove_download_file(root_, temp_);
  EXPECT_EQ(read_file(outside_ / "tmp" / "42"), "someone else's file");
  EXPECT_FALSE(entry_exists(outside_ / "tmp" / "42.partial"));
}

TEST_F(DownloadFilesTest, AFreshFileReplacesALeftoverOrALinkWithoutWritingThroughIt) {
  struct Case {
    const char* what;
    bool link;  // a link to a file outside the root, else a plain leftover
  } cases[] = {{"leftover", false}, {"link", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first round leaves a regular file at the temp path, and create_symlink fails on a name
    // already taken.
    fs::remove_all(root_ / ".zimbrel");
    write_file(outside_ / "target", "precious");
    if (c.link) {
      fs::create_directories(abs(temp_).parent_path());
      fs::create_symlink(outside_ / "target", abs(temp_));
    } else {
      write_file(abs(temp_), "leftover of an earlier attempt");
    }
    auto fresh = files::create_fresh_file_beneath(root_, temp_);
    ASSERT_TRUE(fresh) << fresh.error().text();
    // symlink_status does not follow links, so a link left in place would not pass as a regular
    // file.
    EXPECT_EQ(fs::symlink_status(abs(temp_)).type(), fs::file_type::regular);
    EXPECT_EQ(fs::file_size(abs(temp_)), 0u);
    EXPECT_EQ(read_file(outside_ / "target"), "precious");
  }
}

TEST_F(DownloadFilesTest, AFreshFileMakesItsMissingFolders) {
  auto fresh = files::create_fresh_file_beneath(root_, temp_);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_TRUE(fs::is_regular_file(abs(temp_)));
}

TEST_F(DownloadFilesTest, RemovingADownloadFileRemovesALinkNotItsTarget) {
  write_file(outside_ / "target", "precious");
  fs::create_directories(abs(temp_).parent_path());
  fs::create_symlink(outside_ / "target", abs(temp_));
  engine::remove_download_file(root_, temp_);
  EXPECT_FALSE(entry_exists(abs(temp_)));
  EXPECT_EQ(read_file(outside_ / "target"), "precious");
}

}  // namespace
}  // namespace zimbrel::core::testing
