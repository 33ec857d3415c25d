/*
 * Checks the operations that work on whole folder trees: making them writable, copying them,
 * removing them, and syncing the folders above a path. A shared fixture builds a read-only tree
 * with several modes and with links that lead out of the root, and each test compares modes,
 * content and the outside files afterwards. Two rules run through the tests: links are handled as
 * entries and not followed, and existing targets are not replaced. Depth is bounded as well, and
 * the tests build chains of 513 folders to see both sides of that limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "disk_fixture.hpp"
#include "files/beneath.hpp"
#include "files/durable.hpp"
#include "files/tree_copy.hpp"
#include "files/tree_modes.hpp"
#include "files/tree_remove.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::files {
namespace {

using testing::DiskTest;
using testing::exists_no_follow;
using testing::mode_of;
using testing::os_error_of;
using testing::read_file;
using testing::set_mode;
using testing::write_file;

// A read-only folder "top" with a nested folder, files of several modes, links to a folder and
// a file outside the root, and a pipe.
class TreeOpsTest : public DiskTest {
 protected:
  // Content and links come first and modes last, since an ordinary user could not add entries to
  // the folders once they are at 0555. The modes differ on purpose: 0444 and 0 need a change to
  // become writable, 0640 does not, and 0500 shows whether access for others is widened.
  TreeOpsTest() {
    write_file(outside() / "secret.txt", "theirs");
    write_file(top() / "a.txt", "alpha");
    write_file(top() / "sub" / "b.txt", "beta");
    write_file(top() / "sub" / "deeper" / "c.txt", "gamma");
    std::filesystem::create_directory_symlink(outside(), top() / "to-folder");
    std::filesystem::create_symlink(outside() / "secret.txt", top() / "sub" / "to-file");
    set_mode(outside() / "secret.txt", 0400);
    set_mode(top() / "a.txt", 0444);
    set_mode(top() / "sub" / "b.txt", 0);
    set_mode(top() / "sub" / "deeper" / "c.txt", 0640);
    set_mode(top() / "sub" / "deeper", 0500);
    set_mode(top() / "sub", 0555);
    set_mode(top(), 0555);
  }

  std::filesystem::path top() const { return root() / "top"; }

  // A failed assertion in here leaves only this helper; the calling test goes on.
  void add_pipe(const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << at; }

  // A chain of `levels` folders below `base`, each named "d", all 0555; the deepest path.
  static std::filesystem::path chain(const std::filesystem::path& base, int levels) {
    std::filesystem::path p = base;
    for (int i = 0; i < levels; ++i) p /= "d";
    std::filesystem::create_directories(p);
    // Walks from the deepest folder up and stops before `base`, whose own mode is left alone. With
    // two levels, base/d/d is set first and base/d second.
    for (std::filesystem::path q = p; q != base; q = q.parent_path()) set_mode(q, 0555);
    return p;
  }
};

TEST_F(TreeOpsTest, MakeTreeWritableSetsFoldersAndFilesAndLeavesTheRestAlone) {
  add_pipe(top() / "sub" / "pipe");
  // mkfifo applies the umask to the mode it is given, so the mode is set outright to have a known
  // value to compare.
  set_mode(top() / "sub" / "pipe", 0600);
  make_tree_writable(root(), "top");

  // Writable means adding the owner's write bit to what is there: 0555 becomes 0755, 0444 becomes
  // 0644, 0500 becomes 0700, and 0640 already has it. The file at 0 is the exception and gets the
  // mode of a new file.
  struct Case {
    std::filesystem::path path;
    int mode;
  } cases[] = {
      {top(), 0755},
      {top() / "a.txt", 0644},
      {top() / "sub", 0755},
      {top() / "sub" / "b.txt", 0644},
      // Made writable for their user, open to nobody else who could not read them before.
      {top() / "sub" / "deeper", 0700},
      {top() / "sub" / "deeper" / "c.txt", 0640},
      {top() / "sub" / "pipe", 0600},
      {outside(), mode_of(outside())},
      {outside() / "secret.txt", 0400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(mode_of(c.path), c.mode);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(top() / "to-folder"));
}

// A file at 000 made writable gets what a new file would get under the process's umask.
TEST_F(TreeOpsTest, AFileAtNoModeMadeWritableFollowsTheUmask) {
  for (const mode_t umask : {mode_t{022}, mode_t{077}, mode_t{027}}) {
    SCOPED_TRACE(umask);
    // The round before made the file writable, so it has to go back to 0 for the umask to matter
    // again.
    set_mode(top() / "sub" / "b.txt", 0);
    // The umask belongs to the whole process, so the former one is put back right after the call.
    const mode_t before = ::umask(umask);
    make_tree_writable(root(), "top");
    ::umask(before);
    // Worked out: 0666 gives 0644 under 022, 0600 under 077 and 0640 under 027.
    EXPECT_EQ(mode_of(top() / "sub" / "b.txt"), static_cast<int>(0666 & ~umask));
  }
}

TEST_F(TreeOpsTest, MakeTreeWritableStopsFiveHundredTwelveLevelsBelowTheTop) {
  // One level more than is handled, so a single tree shows the last folder that is changed and the
  // first that is not.
  const std::filesystem::path deepest = chain(root() / "deep", 513);
  make_tree_writable(root(), "deep");
  EXPECT_EQ(mode_of(root() / "deep"), 0755);
  EXPECT_EQ(mode_of(deepest.parent_path()), 0755);  // 512 levels below the top
  EXPECT_EQ(mode_of(deepest), 0555);                // 513
}

TEST_F(TreeOpsTest, CopyFolderTreeCopiesContentModesAndLinksAsLinks) {
  // The fixture makes no "kept" folder: the copy creates the missing parents of its target.
  ASSERT_TRUE(copy_folder_tree(root(), "top", root(), "kept/copy"));
  const std::filesystem::path copy = root() / "kept" / "copy";
  EXPECT_EQ(read_file(copy / "a.txt"), "alpha");
  EXPECT_EQ(mode_of(copy / "a.txt"), 0444);
  // Files keep their mode exactly, even 0, while copied folders gain the owner's write bit.
  EXPECT_EQ(mode_of(copy / "sub" / "b.txt"), 0);
  EXPECT_EQ(read_file(copy / "sub" / "deeper" / "c.txt"), "gamma");
  EXPECT_EQ(mode_of(copy / "sub" / "deeper" / "c.txt"), 0640);
  // Links stay links to the same place; nothing behind them is read or copied.
  ASSERT_TRUE(std::filesystem::is_symlink(copy / "to-folder"));
  EXPECT_EQ(std::filesystem::read_symlink(copy / "to-folder"), outside());
  ASSERT_TRUE(std::filesystem::is_symlink(copy / "sub" / "to-file"));
  EXPECT_EQ(std::filesystem::read_symlink(copy / "sub" / "to-file"), outside() / "secret.txt");
  EXPECT_EQ(mode_of(outside() / "secret.txt"), 0400);
  // The source is untouched.
  EXPECT_EQ(read_file(top() / "a.txt"), "alpha");
  EXPECT_EQ(mode_of(top()), 0555);
}

// A copied folder keeps its source's mode, writable for its owner as a copy must be: a private
// folder stays private whatever the umask.
TEST_F(TreeOpsTest, CopiedFoldersKeepTheirSourcesModeWithTheOwnersWriteBit) {
  // The modes 0711, 0750 and 0700 differ from the 0755 that a new folder gets under the common
  // umask 022, so a copy that left the modes to the umask would fail here.
  std::filesystem::create_directories(root() / "mine" / "group" / "private");
  set_mode(root() / "mine" / "group" / "private", 0700);
  set_mode(root() / "mine" / "group", 0750);
  set_mode(root() / "mine", 0711);
  ASSERT_TRUE(copy_folder_tree(root(), "top", root(), "kept/copy"));
  ASSERT_TRUE(copy_folder_tree(root(), "mine", root(), "kept/mine"));
  const std::filesystem::path kept = root() / "kept";
  const struct {
    std::filesystem::path path;
    int mode;
  } cases[] = {
      {kept / "copy", 0755},
      {kept / "copy" / "sub", 0755},
      {kept / "copy" / "sub" / "deeper", 0700},
      {kept / "mine", 0711},
      {kept / "mine" / "group", 0750},
      {kept / "mine" / "group" / "private", 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(mode_of(c.path), c.mode);
  }
}

TEST_F(TreeOpsTest, CopyFolderTreeRefusesWhatItCannotCopyOrWouldReplace) {
  std::filesystem::create_directories(root() / "taken");
  write_file(root() / "taken" / "mine.txt", "mine");
  // An existing folder is refused as a whole: the copy does not merge into it, as the absence of
  // a.txt shows.
  auto over = copy_folder_tree(root(), "top", root(), "taken");
  EXPECT_EQ(os_error_of(over), EEXIST);
  EXPECT_EQ(read_file(root() / "taken" / "mine.txt"), "mine");
  EXPECT_FALSE(exists_no_follow(root() / "taken" / "a.txt"));

  // A pipe is refused by its type before it is opened, which would block.
  set_mode(top(), 0755);
  // The folder was opened up just above because this adds an entry to it.
  add_pipe(top() / "pipe");
  auto piped = copy_folder_tree(root(), "top", root(), "piped");
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().kind(), CoreError::Kind::Io);
  EXPECT_NE(piped.error().text().find("pipe"), std::string::npos) << piped.error().text();
}

TEST_F(TreeOpsTest, CopyFolderTreeRefusesMoreThanFiveHundredTwelveLevels) {
  const std::filesystem::path deepest = chain(root() / "deep", 513);
  // Gives the place of the deepest folder within a copy: root, the copy's name, then the same
  // chain of "d" folders.
  const auto in_copy = [&](const std::filesystem::path& copy) {
    return root() / copy / std::filesystem::relative(deepest, root() / "deep");
  };
  auto refused = copy_folder_tree(root(), "deep", root(), "refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid input: folder nesting too deep");
  // The refusal comes on reaching level 513 and nothing is rolled back: the 512 levels above it
  // remain on disk, so a caller has to reckon with a partial copy.
  EXPECT_TRUE(exists_no_follow(in_copy("refused").parent_path()));
  EXPECT_FALSE(exists_no_follow(in_copy("refused")));

  // Without the deepest level the whole tree is copied.
  ASSERT_EQ(::rmdir(deepest.c_str()), 0);
  // The tree now has exactly 512 levels, the most that is copied. The file at the bottom shows
  // that the last allowed folder is copied with its content and that a file in it does not count
  // as a further level.
  write_file(deepest.parent_path() / "f.txt", "bottom");
  ASSERT_TRUE(copy_folder_tree(root(), "deep", root(), "copied"));
  EXPECT_EQ(read_file(in_copy("copied").parent_path() / "f.txt"), "bottom");
}

TEST_F(TreeOpsTest, CopyFolderTreeCrossesFileSystems) {
  struct statfs here {};
  struct statfs shm {};
  // Compares file system types, a cautious test: two separate file systems of one type are skipped
  // too, as is a machine where either call fails.
  if (::statfs(root().c_str(), &here) != 0 || ::statfs("/dev/shm", &shm) != 0 ||
      here.f_type == shm.f_type) {
    GTEST_SKIP() << "needs /dev/shm on another file system";
  }
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char shm_dir[] = "/dev/shm/tree-copy-XXXXXX";
  ASSERT_NE(::mkdtemp(shm_dir), nullptr);
  const std::filesystem::path other = shm_dir;
  ASSERT_TRUE(copy_folder_tree(root(), "top", other, "copy"));
  EXPECT_EQ(read_file(other / "copy" / "sub" / "deeper" / "c.txt"), "gamma");
  EXPECT_TRUE(std::filesystem::is_symlink(other / "copy" / "to-folder"));
  // This folder lies outside the fixture's root, so the test removes it itself.
  std::filesystem::remove_all(other);
}

TEST_F(TreeOpsTest, CopyFileExclusiveNeverReplacesAndRefusesNonFiles) {
  write_file(root() / "dest.txt", "mine");
  auto root_dir = open_dir_beneath(root(), "");
  ASSERT_TRUE(root_dir);
  auto top_dir = open_dir_beneath(root(), "top");
  ASSERT_TRUE(top_dir);
  add_pipe(root() / "pipe");
  struct Case {
    const char* name;
    const char* to;
    int os_error;  // -1: refused by type, not by the system
  } cases[] = {
      {"a.txt", "dest.txt", EEXIST},
      {"to-folder", "fresh-1", -1},
      {"sub", "fresh-2", -1},
      {"missing", "fresh-3", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ends are a folder descriptor and a plain name. The "to-folder" row is a link, and it is
    // refused by its own type without a look at what it points to.
    auto copied = copy_file_exclusive(top_dir->get(), c.name, root_dir->get(), c.to);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(os_error_of(copied), c.os_error);
  }
  EXPECT_FALSE(copy_file_exclusive(root_dir->get(), "pipe", root_dir->get(), "fresh-4"));
  EXPECT_EQ(read_file(root() / "dest.txt"), "mine");
  // Each refusal must come before the target is created, or be cleaned up after: no empty file may
  // stay behind under the new name.
  for (const char* fresh : {"fresh-1", "fresh-2", "fresh-3", "fresh-4"}) {
    EXPECT_FALSE(exists_no_follow(root() / fresh)) << fresh;
  }
  // The control case: with the same descriptors, a regular file and a free name do succeed.
  ASSERT_TRUE(copy_file_exclusive(top_dir->get(), "a.txt", root_dir->get(), "fresh-5"));
  EXPECT_EQ(read_file(root() / "fresh-5"), "alpha");
}

TEST_F(TreeOpsTest, RemoveTreeRemovesLinksNotWhatTheyPointAt) {
  // Needed first for an ordinary user, who cannot delete entries from folders at 0555.
  make_tree_writable(root(), "top");
  auto root_dir = open_dir_beneath(root(), "");
  ASSERT_TRUE(root_dir);
  ASSERT_TRUE(remove_tree_at(root_dir->get(), "top"));
  EXPECT_FALSE(exists_no_follow(top()));
  EXPECT_EQ(read_file(outside() / "secret.txt"), "theirs");
  EXPECT_TRUE(std::filesystem::is_directory(outside()));
}

TEST_F(TreeOpsTest, SyncParentsWalksUpToTheRootAndNoFurther) {
  std::filesystem::create_directory_symlink(outside(), root() / "link");
  // Relative paths, paths under the root and a trailing slash are all taken. A folder link on the
  // way, "..", a path outside the root and an empty path are errors.
  struct Case {
    std::filesystem::path path;
    bool ok;
  } cases[] = {
      {"top/sub/deeper", true}, {root() / "top/sub/", true}, {"top", true},
      {"link/inside", false},  // a link on the way is never followed
      {"../outside/x", false},  {outside() / "x", false},    {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Only success or failure is compared; which folders were synced cannot be seen from here.
    EXPECT_EQ(sync_parents_beneath(root(), c.path).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace zimbrel::core::files
