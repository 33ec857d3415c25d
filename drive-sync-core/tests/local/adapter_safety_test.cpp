// The folder adapter in read-only trees, for an ordinary user, and next to links that lead out
// of the sync root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "adapter_fixture.hpp"

namespace zimbrel::core::local::testing {
namespace {

using store::LocalState;

// One tree is made read-only and then writable again, and the same table holds the mode expected
// after each pass. The modes set up here differ from what a wrong chmod would leave, so a touched
// entry shows.
TEST_F(AdapterTest, SetReadOnlyItemWalksTheTreeChildrenFirst) {
  write_file(at("S/a.txt"), "a");
  write_file(at("S/sub/b.txt"), "b");
  write_file(at("S/sub/.zimbrel/own.txt"), "own");
  write_file(at("S/.zimbrel/x"), "own");
  // Four bytes at 0000 must stay locked in both passes, while the empty file at 0000 below takes
  // the ordinary 0444 and 0644. The two differ only in size.
  write_file(at("S/sub/placeholder"), std::string(4, '\0'));
  write_file(at("S/sub/empty-locked"), "");
  testing::set_mode(at("S/sub/placeholder"), 0000);
  testing::set_mode(at("S/sub/empty-locked"), 0000);
  // 0600 is neither 0444 nor 0644, so a walk that entered the .zimbrel folder would show in either
  // pass.
  testing::set_mode(at("S/sub/.zimbrel/own.txt"), 0600);
  write_file(outside() / "theirs", "t");
  // A chmod that followed S/sub/link would turn 0666 into 0444 or 0644.
  testing::set_mode(outside() / "theirs", 0666);
  std::filesystem::create_symlink(outside() / "theirs", at("S/sub/link"));

  ASSERT_TRUE(adapter_.set_read_only_item(folder("S"), true));
  struct Case {
    const char* path;
    int read_only;
    int writable;
  } cases[] = {
      {"S", 0555, 0755},
      {"S/a.txt", 0444, 0644},
      {"S/sub", 0555, 0755},
      {"S/sub/b.txt", 0444, 0644},
      {"S/sub/placeholder", 0000, 0000},
      {"S/sub/empty-locked", 0444, 0644},
      {"S/sub/.zimbrel", 0755, 0755},
      {"S/sub/.zimbrel/own.txt", 0600, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mode_of(at(c.path)), c.read_only);
  }
  EXPECT_EQ(mode_of(outside() / "theirs"), 0666);
  EXPECT_TRUE(std::filesystem::is_symlink(at("S/sub/link")));

  // As an ordinary user the walk can only pass 0555 folders when each is opened before it.
  if (testing::can_become_nobody()) {
    // Only the owner or root may chmod, so nobody must own the tree before it can undo the first
    // pass. The folders of S are still 0555 at this point.
    testing::give_to_nobody(root());
    // The call runs in a forked child: its disk changes stay, but its Result is lost, so success
    // is passed back as exit code 0.
    EXPECT_EQ(
        run_as_nobody([&] { return adapter_.set_read_only_item(folder("S"), false) ? 0 : 1; }), 0);
  } else {
    // Without nobody the second pass still has to run, because the writable column is checked
    // below in both branches.
    ASSERT_TRUE(adapter_.set_read_only_item(folder("S"), false));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mode_of(at(c.path)), c.writable);
  }
  EXPECT_EQ(mode_of(outside() / "theirs"), 0666);
  EXPECT_EQ(os_error_of(adapter_.set_read_only_item(folder("S/none"), true)), ENOENT);
}

// Each operation inside a read-only folder, as nobody: it works, and the folder is 0555 after.
TEST_F(AdapterTest, ReadOnlyFoldersStayReadOnlyAroundEveryStep) {
  std::filesystem::create_directories(at("RO/in"));
  write_file(at("RO/in/old.txt"), "old");
  write_file(at("RO/in/gone.txt"), "gone");
  write_file(at("RO/tmp-source"), "downloaded");
  std::filesystem::create_directories(at("RO/in/sub"));
  // Locked only once it is filled, since an ordinary user could not create entries in a 0555
  // folder.
  testing::set_mode(at("RO/in"), 0555);
  if (!testing::can_become_nobody()) GTEST_SKIP() << "needs root to become nobody";
  testing::give_to_nobody(root());
  using Step = std::function<Result<void>()>;
  // The steps share one tree and each works on names of its own, so none needs the result of an
  // earlier one.
  struct Case {
    const char* name;
    Step step;
  } cases[] = {
      {"materialize a file", [&] { return adapter_.materialize_item(file("RO/in/new", 4, true)); }},
      {"materialize a folder",
       [&] { return adapter_.materialize_item(folder("RO/in/newdir", true)); }},
      {"move",
       [&] { return adapter_.move_item(file("RO/in/moved.txt", 3, true), "RO/in/old.txt"); }},
      {"delete a file", [&] { return adapter_.delete_item(file("RO/in/gone.txt", 4, true)); }},
      {"delete a folder", [&] { return adapter_.delete_item(folder("RO/in/sub", true)); }},
      {"install",
       [&] {
         // The size 10 is the length of "downloaded", the content of the source file.
         return adapter_.install_file_item(file("RO/in/got.txt", 10, true, LocalState::Hydrated),
                                           at("RO/tmp-source"), std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An error Result becomes 1 and a child that died becomes -1, so only a step that succeeded
    // gives 0.
    EXPECT_EQ(run_as_nobody([&] {
                auto r = c.step();
                return r ? 0 : 1;
              }),
              0);
    // Checked after each step, not once at the end, so a folder left writable is blamed on the
    // step that did it.
    EXPECT_EQ(mode_of(at("RO/in")), 0555);
  }
  EXPECT_TRUE(exists_no_follow(at("RO/in/new")));
  // The new folder's item is read-only itself, so it gets 0555 as well, apart from its parent
  // keeping that mode.
  EXPECT_EQ(mode_of(at("RO/in/newdir")), 0555);
  EXPECT_EQ(read_file(at("RO/in/moved.txt")), "old");
  EXPECT_FALSE(exists_no_follow(at("RO/in/gone.txt")));
  EXPECT_FALSE(exists_no_follow(at("RO/in/sub")));
  EXPECT_EQ(read_file(at("RO/in/got.txt")), "downloaded");
}

// A space's root folder lies in a folder outside its space ("Team folders", or the sync root):
// a read-only space must not leave that folder at 0555, or every writable space beside it
// fails for an ordinary user.
TEST_F(AdapterTest, ASpaceRootLeavesItsParentAlone) {
  std::filesystem::create_directories(at("Team folders"));
  // The folder to delete is not empty: it holds the .DS_Store that the macOS Finder leaves behind,
  // and the delete below must still remove the folder.
  write_file(at("Team folders/Gone/.DS_Store"), "x");
  using Step = std::function<Result<void>()>;
  // The empty braces passed as the last argument of folder() give an item without a parent, which
  // marks a space's root. The order matters: "move" renames the folder A that "materialize" made.
  struct Case {
    const char* name;
    Step step;
  } cases[] = {
      {"materialize",
       [&] { return adapter_.materialize_item(folder("Team folders/A", true, {})); }},
      {"move",
       [&] { return adapter_.move_item(folder("Team folders/A2", true, {}), "Team folders/A"); }},
      {"delete", [&] { return adapter_.delete_item(folder("Team folders/Gone", true, {})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops at the first failure, because the move has no source when the materialize before it
    // failed.
    ASSERT_TRUE(c.step());
    EXPECT_EQ(mode_of(at("Team folders")), 0755);
  }
  EXPECT_EQ(mode_of(at("Team folders/A2")), 0555);
  EXPECT_FALSE(exists_no_follow(at("Team folders/Gone")));

  // Everything above holds for any user; only the last check needs permission checks that apply,
  // which root bypasses.
  if (!testing::can_become_nobody()) GTEST_SKIP() << "needs root to become nobody";
  testing::give_to_nobody(root());
  // Creating a folder takes write permission on "Team folders". Had a step above left it at 0555,
  // this would fail for nobody even though nobody owns it.
  EXPECT_EQ(run_as_nobody([&] {
              return adapter_.materialize_item(folder("Team folders/Writable", false, {})) ? 0 : 1;
            }),
            0);
  EXPECT_EQ(mode_of(at("Team folders/Writable")), 0755);
}

// Docs leads out of the sync root. No operation reaches through it, and a link at the item's
// own path is never followed.
TEST_F(AdapterTest, NoOperationFollowsALinkOutOfTheRoot) {
  write_file(outside() / "report.pdf", "theirs");
  // 0640 is none of the modes 0000, 0444 or 0644 seen in these tests, so a chmod that reached the
  // file would show.
  testing::set_mode(outside() / "report.pdf", 0640);
  write_file(outside() / "sub" / "keep.txt", "k");
  // Remembered instead of written as a number, because the fixture creates this folder with
  // whatever the process umask leaves.
  const int outside_mode = mode_of(outside());
  std::filesystem::create_directories(at("Drive"));
  std::filesystem::create_directory_symlink(outside(), at("Drive/Docs"));
  write_file(at("Drive/mine.txt"), "mine");
  write_file(at(".zimbrel/tmp/download"), "downloaded");
  using Step = std::function<Result<void>()>;
  // Each path that goes through Drive/Docs resolves to a real place outside the root. Following
  // the link would therefore let a step succeed and do damage there, not merely fail. A move is
  // tried with the link on the target side and on the source side.
  struct Case {
    const char* name;
    Step step;
  } cases[] = {
      {"materialize a file",
       [&] { return adapter_.materialize_item(file("Drive/Docs/report.pdf")); }},
      {"materialize a folder", [&] { return adapter_.materialize_item(folder("Drive/Docs/sub")); }},
      {"update a placeholder", [&] { return adapter_.update_item(file("Drive/Docs/report.pdf")); }},
      {"update a file's mode",
       [&] {
         return adapter_.update_item(file("Drive/Docs/report.pdf", 6, true, LocalState::Hydrated));
       }},
      {"move in", [&] { return adapter_.move_item(file("Drive/Docs/x.txt"), "Drive/mine.txt"); }},
      {"move out",
       [&] { return adapter_.move_item(file("Drive/taken.pdf"), "Drive/Docs/report.pdf"); }},
      {"delete a file", [&] { return adapter_.delete_item(file("Drive/Docs/report.pdf")); }},
      {"delete a folder", [&] { return adapter_.delete_item(folder("Drive/Docs/sub")); }},
      {"install",
       [&] {
         return adapter_.install_file_item(file("Drive/Docs/report.pdf"),
                                           at(".zimbrel/tmp/download"), std::nullopt);
       }},
      {"dehydrate", [&] { return adapter_.dehydrate_item(file("Drive/Docs/report.pdf")); }},
      {"read-only", [&] { return adapter_.set_read_only_item(folder("Drive/Docs/sub"), true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> r = c.step();
    // Must be an ASSERT: the next lines read r.error(), which exists only in a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
    // ELOOP tells a refusal at the link from other failures: a plain ENOENT, for example, would
    // pass the check for an Io error without showing that the link was noticed.
    EXPECT_EQ(os_error_of(r), ELOOP) << r.error().text();
  }
  EXPECT_EQ(read_file(outside() / "report.pdf"), "theirs");
  EXPECT_EQ(mode_of(outside() / "report.pdf"), 0640);
  // No state attribute either, so the placeholder and install steps did not mark the outside file
  // as theirs.
  EXPECT_FALSE(state_of(outside() / "report.pdf"));
  EXPECT_EQ(read_file(outside() / "sub" / "keep.txt"), "k");
  EXPECT_EQ(mode_of(outside() / "sub"), 0755);
  EXPECT_FALSE(exists_no_follow(outside() / "x.txt"));
  // Refused moves and installs must leave their source where it was, or the user's file or the
  // download would be lost.
  EXPECT_EQ(read_file(at("Drive/mine.txt")), "mine");
  EXPECT_EQ(read_file(at(".zimbrel/tmp/download")), "downloaded");

  // Links at the item's own path: a delete leaves them, a mode change refuses them.
  std::filesystem::create_symlink(outside() / "report.pdf", at("Drive/file-link"));
  std::filesystem::create_directory_symlink(outside(), at("Drive/folder-link"));
  // Both deletes report success although the link stays: something other than the item stands at
  // its path, and that is not an error.
  EXPECT_TRUE(adapter_.delete_item(file("Drive/file-link")));
  EXPECT_TRUE(adapter_.delete_item(folder("Drive/folder-link")));
  EXPECT_TRUE(std::filesystem::is_symlink(at("Drive/file-link")));
  EXPECT_TRUE(std::filesystem::is_symlink(at("Drive/folder-link")));
  EXPECT_EQ(
      os_error_of(adapter_.update_item(file("Drive/file-link", 6, true, LocalState::Hydrated))),
      ELOOP);
  // The link leads to a real folder, so a check that followed it would find the folder already
  // there and report success.
  EXPECT_EQ(os_error_of(adapter_.materialize_item(folder("Drive/folder-link"))), ELOOP);
  // Here the link is the downloaded source, not the destination: installing it would bring a link
  // out of the root into the tree.
  EXPECT_EQ(os_error_of(adapter_.install_file_item(file("Drive/new.txt"), at("Drive/file-link"),
                                                   std::nullopt)),
            ELOOP);
  EXPECT_EQ(read_file(outside() / "report.pdf"), "theirs");
  EXPECT_EQ(mode_of(outside() / "report.pdf"), 0640);
  EXPECT_EQ(mode_of(outside()), outside_mode);
}

}  // namespace
}  // namespace zimbrel::core::local::testing
