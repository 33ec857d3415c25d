/*
 * Checks the file operations that are confined to a root folder: opening, describing, creating,
 * renaming, changing modes and listing. The fixture puts real files inside the root, others
 * outside it, and links that lead from one to the other. Tests then try to get out through those
 * links or through odd paths, and compare both the error and the state of the disk afterwards. The
 * rename and folder reader tests work on descriptors that such a confined open returned, so the
 * confinement of the path is settled before they start.
 */
#include "files/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "disk_fixture.hpp"
#include "files/list_dir.hpp"
#include "files/no_replace.hpp"

namespace zimbrel::core::files {
namespace {

using testing::DiskTest;
using testing::exists_no_follow;
using testing::mode_of;
using testing::os_error_of;
using testing::read_file;
using testing::write_file;

class BeneathTest : public DiskTest {
 protected:
  // Two kinds of link are needed: "Docs" is a folder link that stands in the middle of a path, and
  // "a/link.pdf" is a link as the last part of one. The operations treat the two differently,
  // since a final link may be described but a link on the way may not be passed.
  BeneathTest() {
    write_file(outside() / "report.pdf", "theirs");
    write_file(root() / "a" / "b" / "file.txt", "ours");
    std::filesystem::create_directory_symlink(outside(), root() / "Docs");
    std::filesystem::create_symlink(outside() / "report.pdf", root() / "a" / "link.pdf");
  }
};

// Every way in refuses a folder link on the way with ELOOP and touches nothing behind it.
TEST_F(BeneathTest, ALinkOnTheWayFailsEveryOperation) {
  const std::filesystem::path through = root() / "Docs" / "report.pdf";
  struct Case {
    const char* name;
    int os_error;
  } cases[] = {
      {"open_dir", os_error_of(open_dir_beneath(root(), root() / "Docs" / "sub"))},
      {"open_file", os_error_of(open_file_beneath(root(), through))},
      {"lstat", os_error_of(lstat_beneath(root(), through))},
      {"open_parent", os_error_of(open_parent_beneath(root(), through))},
      {"make_dirs", os_error_of(make_dirs_beneath(root(), "Docs/new/deeper"))},
      {"rename from", os_error_of(rename_noreplace_beneath(root(), through, "a/moved.pdf"))},
      {"rename to", os_error_of(rename_noreplace_beneath(root(), "a/b/file.txt", through))},
  };
  // All the operations have already run, in order, while the array was filled. The loop only
  // compares their errors, and the checks after it see the combined effect of all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.os_error, ELOOP);
  }
  EXPECT_EQ(read_file(outside() / "report.pdf"), "theirs");
  EXPECT_FALSE(exists_no_follow(outside() / "new"));
  EXPECT_FALSE(exists_no_follow(root() / "a" / "moved.pdf"));
  EXPECT_EQ(read_file(root() / "a" / "b" / "file.txt"), "ours");
  EXPECT_FALSE(stat_local_beneath(root(), through));
}

TEST_F(BeneathTest, AFinalLinkIsDescribedButNeverOpened) {
  EXPECT_EQ(os_error_of(open_file_beneath(root(), "a/link.pdf")), ELOOP);
  EXPECT_EQ(os_error_of(open_dir_beneath(root(), "Docs")), ELOOP);
  auto st = lstat_beneath(root(), "a/link.pdf");
  ASSERT_TRUE(st) << st.error().text();
  // The link type proves that the entry itself was described; following it would have given a
  // regular file.
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_FALSE(stat_local_beneath(root(), "a/link.pdf"));
  // chmod of the link's name leaves the file behind it alone.
  const int before = mode_of(outside() / "report.pdf");
  auto dir = open_dir_beneath(root(), "a");
  ASSERT_TRUE(dir) << dir.error().text();
  // Mode 0000 would be plain to see on the target if the call followed the link.
  EXPECT_EQ(os_error_of(chmod_at(dir->get(), "link.pdf", 0000)), ELOOP);
  EXPECT_EQ(mode_of(outside() / "report.pdf"), before);
}

TEST_F(BeneathTest, TakesPathsRelativeOrUnderTheRootOnly) {
  // The ".." row leads to a file that exists inside the root and is still refused, so such paths
  // are judged by their form. The last row is 14 bytes long: the 12 of "a/b/file.txt", a NUL and
  // an "x". Passed on as a C string it would end at the NUL and open the real file, so it has to
  // be refused before that.
  struct Case {
    std::filesystem::path path;
    bool opens;
  } cases[] = {
      {"a/b/file.txt", true},
      {"./a//b/./file.txt", true},
      {root() / "a" / "b" / "file.txt", true},
      {root().native() + "//a/b/file.txt", true},
      {"a/../a/b/file.txt", false},
      {dir_ / "outside" / "report.pdf", false},
      {dir_ / "rootx" / "file.txt", false},
      {std::string("a/b/file.txt\0x", 14), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto fd = open_file_beneath(root(), c.path);
    EXPECT_EQ(static_cast<bool>(fd), c.opens) << (fd ? "" : fd.error().text());
    // The error is read only when there is one; a path that opens against expectation is already
    // reported by the line above.
    if (!c.opens && !fd) {
      EXPECT_EQ(fd.error().kind(), CoreError::Kind::InvalidInput);
    }
  }
  // The root counts as beneath itself for opening, but its parent lies outside, so asking for that
  // is invalid input.
  auto whole = open_dir_beneath(root(), root());
  ASSERT_TRUE(whole);
  EXPECT_EQ(open_parent_beneath(root(), root()).error().kind(), CoreError::Kind::InvalidInput);
}

TEST_F(BeneathTest, OpensOnlyRegularFilesForReading) {
  // Nobody writes to this pipe, and a plain blocking open for reading would wait for a writer
  // without end.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(os_error_of(open_file_beneath(root(), "pipe")), EINVAL);  // and does not block
  EXPECT_EQ(os_error_of(open_file_beneath(root(), "a")), EISDIR);
  EXPECT_EQ(os_error_of(open_file_beneath(root(), "a/none")), ENOENT);
  auto fd = open_file_beneath(root(), "a/b/file.txt");
  ASSERT_TRUE(fd) << fd.error().text();
  char buf[8] = {};
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ours");
}

TEST_F(BeneathTest, MakeDirsCreatesWhatIsMissing) {
  auto made = make_dirs_beneath(root(), "a/new/deeper");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(root() / "a" / "new" / "deeper"));
  EXPECT_TRUE(make_dirs_beneath(root(), "a/new/deeper"));  // existing is fine
  // A regular file in the middle of the path cannot become a folder, and it is reported instead of
  // being replaced.
  EXPECT_EQ(os_error_of(make_dirs_beneath(root(), "a/b/file.txt/x")), ENOTDIR);
  // The folder comes back open for reading, so it can be fchmod-ed.
  EXPECT_EQ(::fchmod(made->get(), 0700), 0);
  EXPECT_EQ(mode_of(root() / "a" / "new" / "deeper"), 0700);
}

TEST_F(BeneathTest, ChmodReachesAFileItsOwnModeLocks) {
  write_file(root() / "locked", "x");
  testing::set_mode(root() / "locked", 0000);
  // Root gets past file modes, so as root the case would prove nothing. An ordinary owner cannot
  // open a file at 0000 for reading or writing, which means chmod_at has to manage without such an
  // open.
  if (!testing::can_become_nobody()) GTEST_SKIP() << "needs root to become nobody";
  // Changing a mode takes ownership or root, so the tree must belong to nobody first.
  testing::give_to_nobody(root());
  const int rc = testing::run_as_nobody([&] {
    auto dir = open_dir_beneath(root(), "");
    if (!dir) return 1;
    return chmod_at(dir->get(), "locked", 0644) ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(mode_of(root() / "locked"), 0644);
}

// The plain rename behind the fallback answers like renameat2 with RENAME_NOREPLACE.
TEST_F(BeneathTest, RenameNeverReplaces) {
  using Rename = Result<void> (*)(int, const std::string&, int, const std::string&);
  // The same checks run on both functions, which keeps them interchangeable for callers.
  struct Variant {
    const char* name;
    Rename rename;
  } variants[] = {{"renameat2", &rename_noreplace}, {"checked plain", &rename_checked_plain}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    // The previous variant left its moved files here, and "free" has to be free again.
    std::filesystem::remove_all(root() / "r");
    write_file(root() / "r" / "from", "moving");
    write_file(root() / "r" / "taken", "kept");
    auto dir = open_dir_beneath(root(), "r");
    ASSERT_TRUE(dir);
    const int fd = dir->get();

    EXPECT_EQ(os_error_of(v.rename(fd, "from", fd, "taken")), EEXIST);
    EXPECT_EQ(read_file(root() / "r" / "taken"), "kept");
    EXPECT_EQ(read_file(root() / "r" / "from"), "moving");
    // A missing source is reported as such, also towards an occupied name.
    EXPECT_EQ(os_error_of(v.rename(fd, "gone", fd, "taken")), ENOENT);
    EXPECT_EQ(os_error_of(v.rename(fd, "gone", fd, "free")), ENOENT);

    ASSERT_TRUE(v.rename(fd, "from", fd, "free"));
    EXPECT_EQ(read_file(root() / "r" / "free"), "moving");
    EXPECT_FALSE(exists_no_follow(root() / "r" / "from"));
    // A link is moved as the entry it is, never followed.
    std::filesystem::create_symlink(outside() / "report.pdf", root() / "r" / "ln");
    // The link points at an existing file outside, so a rename that followed it would show up
    // there or leave no link behind.
    ASSERT_TRUE(v.rename(fd, "ln", fd, "ln2"));
    EXPECT_TRUE(std::filesystem::is_symlink(root() / "r" / "ln2"));
    // A link occupies its name like any other entry, whatever it points at.
    EXPECT_EQ(os_error_of(v.rename(fd, "free", fd, "ln2")), EEXIST);
    EXPECT_EQ(read_file(outside() / "report.pdf"), "theirs");
  }
}

TEST_F(BeneathTest, TheReaderGivesEveryEntryOnceAndLeavesTheCallersFolderOpen) {
  for (int i = 0; i < 300; ++i) write_file(root() / "many" / ("f" + std::to_string(i)), "");
  std::filesystem::create_directory(root() / "many" / "sub");
  auto dir = open_dir_beneath(root(), "many");
  ASSERT_TRUE(dir) << dir.error().text();
  std::set<std::string> seen;
  {
    // The inner scope ends the reader before the caller's descriptor is used again, so the listing
    // below also proves that closing the reader leaves that descriptor open.
    auto reader = DirReader::open(dir->get());
    ASSERT_TRUE(reader) << reader.error().text();
    for (;;) {
      auto entry = reader->next();
      ASSERT_TRUE(entry) << entry.error().text();
      if (!*entry) break;
      // The insertion reports false for a name already seen, which catches an entry given twice.
      EXPECT_TRUE(seen.insert((*entry)->name).second) << (*entry)->name;
      // Some file systems do not report entry types while listing and answer DT_UNKNOWN, so the
      // type is checked only when there is one.
      if ((*entry)->name == "sub" && (*entry)->type != DT_UNKNOWN) {
        EXPECT_EQ((*entry)->type, DT_DIR);
      }
    }
    // Asking again after the end is allowed and gives an empty entry, not an error.
    auto after_end = reader->next();
    ASSERT_TRUE(after_end);
    EXPECT_FALSE(*after_end);
  }
  EXPECT_EQ(seen.size(), 301u);
  EXPECT_FALSE(seen.contains(".") || seen.contains(".."));
  // The caller's descriptor still lists the same folder.
  auto listed = list_dir(dir->get());
  ASSERT_TRUE(listed) << listed.error().text();
  // 300 files and "sub", complete again although the reader has already gone through the whole
  // folder.
  EXPECT_EQ(listed->size(), 301u);
}

}  // namespace
}  // namespace zimbrel::core::files
