/*
 * Checks that remove_staged_files() deletes only entries lying directly in .zimbrel/staged under
 * the given root. The tests lay out files in a temporary folder, pass a list of names and look at
 * what is left on disk. Names that are missing, contain a path or denote a folder must leave
 * everything else in place.
 */
#include "engine/staged/remove_staged.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace zimbrel::core::engine {
namespace {

namespace fs = std::filesystem;

class RemoveStagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(staged_);
    std::ofstream(dir_ / "outside.txt") << "not ours";
  }
  void make(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }

  // Declaration order matters: root_ is built from dir_, and staged_ from root_.
  zimbrel::testing::TempDir dir_;
  fs::path root_ = dir_ / "root";
  fs::path staged_ = root_ / ".zimbrel" / "staged";
};

TEST_F(RemoveStagedTest, RemovesEachNamedCopyAndPassesOverTheMissing) {
  make(staged_ / "a");
  make(staged_ / "b");
  make(staged_ / "keep");
  const std::vector<std::string> names = {"gone", "a", "b"};
  remove_staged_files(root_, names);
  EXPECT_FALSE(fs::exists(staged_ / "a"));
  EXPECT_FALSE(fs::exists(staged_ / "b"));
  EXPECT_TRUE(fs::exists(staged_ / "keep"));
  // An empty list removes nothing; it does not mean the whole folder.
  remove_staged_files(root_, {});
  EXPECT_TRUE(fs::exists(staged_ / "keep"));
}

TEST_F(RemoveStagedTest, TouchesOnlyPlainNamesInTheStagingFolder) {
  make(root_ / ".zimbrel" / "tmp" / "x");
  make(staged_ / "sub" / "x");
  make(root_ / "escape");
  fs::create_symlink(dir_ / "outside.txt", staged_ / "link");
  // The names with a path lead to files that exist, so a wrong removal would show: from staged,
  // "../../escape" resolves to root_/escape.
  const std::vector<std::string> names = {"../tmp/x", "sub/x", "../../escape", "..", "sub", "link"};
  remove_staged_files(root_, names);
  EXPECT_TRUE(fs::exists(root_ / ".zimbrel" / "tmp" / "x"));
  EXPECT_TRUE(fs::exists(staged_ / "sub" / "x"));
  EXPECT_TRUE(fs::exists(root_ / "escape"));
  EXPECT_FALSE(fs::is_symlink(staged_ / "link")) << "the link itself goes";
  EXPECT_TRUE(fs::exists(dir_ / "outside.txt")) << "not what it points to";
}

TEST_F(RemoveStagedTest, AStagingFolderReachedThroughALinkIsLeftAlone) {
  fs::remove_all(root_ / ".zimbrel");
  make(dir_ / "elsewhere" / "staged" / "a");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / ".zimbrel");
  const std::vector<std::string> names = {"a"};
  remove_staged_files(root_, names);
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "staged" / "a"));
}

}  // namespace
}  // namespace zimbrel::core::engine
