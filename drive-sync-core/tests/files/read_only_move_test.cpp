/*
 * Checks moving a file, folder or link out of a folder whose mode forbids changes. Each test opens
 * the source and target folders through one helper, moves by name, and then looks at three things:
 * where the entry ended up, whether it became writable, and whether the source folder is back at
 * 0555. Modes hardly bind root, so the last test repeats a move as the user nobody.
 */
#include "files/read_only_move.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "disk_fixture.hpp"
#include "files/beneath.hpp"

namespace zimbrel::core::files {
namespace {

using testing::DiskTest;
using testing::exists_no_follow;
using testing::mode_of;
using testing::os_error_of;
using testing::read_file;
using testing::set_mode;
using testing::write_file;

// A read-only space's folder "ro" holding a file and a folder, and a writable "kept" folder.
class ReadOnlyMoveTest : public DiskTest {
 protected:
  // Everything is created before the modes are set, because an ordinary user cannot add entries to
  // a folder at 0555.
  ReadOnlyMoveTest() {
    write_file(root() / "ro" / "notes.txt", "edit");
    write_file(root() / "ro" / "dir" / "inner.txt", "inner");
    std::filesystem::create_directories(root() / "kept");
    set_mode(root() / "ro" / "notes.txt", 0444);
    set_mode(root() / "ro" / "dir" / "inner.txt", 0444);
    set_mode(root() / "ro" / "dir", 0555);
    set_mode(root() / "ro", 0555);
  }

  // Runs the move with descriptors opened here.
  Result<void> move(const char* name, bool is_folder, const char* to_name) {
    auto parent = open_dir_beneath(root(), "ro");
    if (!parent) return std::unexpected(parent.error());
    auto to = open_dir_beneath(root(), "kept");
    if (!to) return std::unexpected(to.error());
    // Both descriptors stay open until the move has returned and are opened anew for the next
    // call, so a test may change modes or entries between moves.
    return move_out_of_read_only(parent->get(), name, is_folder, to->get(), to_name);
  }
};

TEST_F(ReadOnlyMoveTest, MovesAWritableEntryAndLeavesTheFolderReadOnly) {
  // The check path of the second row lies inside the moved folder: its files are made writable
  // too, not just the folder. 0444 becomes 0644, and 0555 becomes 0755.
  struct Case {
    const char* name;
    bool is_folder;
    const char* to;
    std::filesystem::path check;
  } cases[] = {
      {"notes.txt", false, "notes copy.txt", "kept/notes copy.txt"},
      {"dir", true, "dir", "kept/dir/inner.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(move(c.name, c.is_folder, c.to));
    EXPECT_FALSE(exists_no_follow(root() / "ro" / c.name));
    EXPECT_EQ(mode_of(root() / c.check), 0644);
    EXPECT_EQ(mode_of(root() / "ro"), 0555);
  }
  EXPECT_EQ(mode_of(root() / "kept" / "dir"), 0755);
  EXPECT_EQ(read_file(root() / "kept" / "dir" / "inner.txt"), "inner");
}

TEST_F(ReadOnlyMoveTest, AnOccupiedNameFailsAndReplacesNothing) {
  write_file(root() / "kept" / "notes.txt", "theirs");
  auto moved = move("notes.txt", false, "notes.txt");
  EXPECT_EQ(os_error_of(moved), EEXIST);
  EXPECT_EQ(read_file(root() / "kept" / "notes.txt"), "theirs");
  EXPECT_EQ(read_file(root() / "ro" / "notes.txt"), "edit");
  // The source folder is locked again on the failing path as well, not only after a successful
  // move.
  EXPECT_EQ(mode_of(root() / "ro"), 0555);
}

TEST_F(ReadOnlyMoveTest, ALinkIsMovedAsItselfAndItsTargetKeepsItsMode) {
  write_file(outside() / "target.txt", "theirs");
  // Without the owner's write bit, so a change that followed the link to make its target writable
  // would show.
  set_mode(outside() / "target.txt", 0400);
  set_mode(outside(), 0700);
  // Opened for a moment to add the links, then locked again so that the moves start from a
  // read-only folder.
  set_mode(root() / "ro", 0755);
  std::filesystem::create_symlink(outside() / "target.txt", root() / "ro" / "link");
  std::filesystem::create_directory_symlink(outside(), root() / "ro" / "folder-link");
  set_mode(root() / "ro", 0555);
  ASSERT_TRUE(move("link", false, "link"));
  // The caller says folder here, yet the entry is a link; the flag must not lead the mode change
  // through to the folder behind it.
  ASSERT_TRUE(move("folder-link", true, "folder-link"));
  EXPECT_TRUE(std::filesystem::is_symlink(root() / "kept" / "link"));
  EXPECT_EQ(mode_of(outside() / "target.txt"), 0400);
  EXPECT_EQ(mode_of(outside()), 0700);
  EXPECT_EQ(read_file(outside() / "target.txt"), "theirs");
}

// As a user whom the modes bind: without the mode changes the move would be refused.
TEST_F(ReadOnlyMoveTest, TheModeDanceLetsAnOrdinaryUserMoveOutOfAReadOnlyFolder) {
  if (!testing::can_become_nobody()) GTEST_SKIP() << "needs root and the user nobody";
  // Only an owner or root may change modes, and the move depends on changing them.
  testing::give_to_nobody(root());
  // The answer tells the failures apart: 1 means the move failed, 2 that "ro" was not put back to
  // 0555.
  const int answer = testing::run_as_nobody([&] {
    auto moved = move("dir", true, "dir");
    if (!moved) return 1;
    return mode_of(root() / "ro") == 0555 ? 0 : 2;
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(read_file(root() / "kept" / "dir" / "inner.txt"), "inner");
  EXPECT_FALSE(exists_no_follow(root() / "ro" / "dir"));
}

}  // namespace
}  // namespace zimbrel::core::files
