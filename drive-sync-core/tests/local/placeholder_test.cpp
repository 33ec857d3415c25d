/*
 * Checks the placeholder files that stand on disk for an item whose content is not there: a file
 * with the item's length and time but no data, mode 000 unless it is empty, and a state attribute
 * as its mark. create_placeholder_file builds the replacement under a temporary name and renames
 * it into place, so a failure leaves the old entry whole. Later tests change such files as a
 * program or user might, and check how has_placeholder_mark, marked_content and unmark_users_file
 * tell them from the user's own. Some cases switch to nobody, because root passes the permission
 * checks they are about.
 */
#include "local/placeholder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "disk_fixture.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::local {
namespace {

using store::Item;
using store::ItemKind;
using testing::exists_no_follow;
using testing::mode_of;
using testing::os_error_of;
using testing::read_file;
using testing::write_file;

// Times are microseconds since 1970. With parent_id set, create_placeholder_file also sees to the
// mode of the parent folder; tests that need that folder left writable reset the field.
Item file_item(std::uint64_t size, std::int64_t modified_at = 1'700'000'000'123'456,
               bool read_only = false) {
  return Item{.parent_id = 7,
              .kind = ItemKind::File,
              .size = size,
              .modified_at = modified_at,
              .read_only = read_only};
}

// The state attribute of `path` itself, or none.
std::optional<std::string> state_of(const std::filesystem::path& path) {
  // A value longer than 64 bytes makes the call fail, which reads as no attribute here, just like
  // a missing file.
  char buf[64];
  const ssize_t n = ::lgetxattr(path.c_str(), kStateAttribute, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a link itself, not its target. A failure is recorded without stopping the
  // test, and the caller then gets a struct of zeros.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Entries of `dir` whose name marks a temporary placeholder.
int temporaries_in(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Temporaries carry this prefix, so a count of 0 after a call means that no half-made file was
    // left behind.
    if (e.path().filename().native().starts_with(".~zd-")) ++n;
  }
  return n;
}

class PlaceholderTest : public testing::DiskTest {
 protected:
  std::filesystem::path at(const std::string& rel) const { return root() / rel; }
};

TEST_F(PlaceholderTest, HasTheLengthTimeAndMarkButNoData) {
  const std::filesystem::path p = at("Drive/big.iso");
  ASSERT_TRUE(create_placeholder_file(root(), p, file_item(5 * 1024 * 1024), 022));
  const struct stat st = stat_of(p);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5242880);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The bound leaves 64
  // KiB for bookkeeping, far below the 5 MiB that written data would take.
  EXPECT_LE(st.st_blocks * 512, 64 * 1024);  // the length was set, never written
  EXPECT_EQ(st.st_mode & 07777, 0u);
  // The 1'700'000'000'123'456 microseconds of the item split into whole seconds and 123'456
  // microseconds, which are 123'456'000 nanoseconds.
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'000);
  EXPECT_EQ(state_of(p), "placeholder");
}

// With content a placeholder is 000; an empty one is a new file under the umask given (not the
// process's own now), without write bits when read-only.
TEST_F(PlaceholderTest, ModeFollowsSizeReadOnlyAndTheUmask) {
  // With the process umask at 0, code that relied on it would create 0666 where 0644 is expected.
  // The mask given has to decide: 0666 without the bits of 077 is 0600, and read-only then takes
  // the write bits, leaving 0400.
  const mode_t old_mask = ::umask(0);
  struct Case {
    std::uint64_t size;
    bool read_only;
    mode_t umask;
    int mode;
  } cases[] = {{0, false, 022, 0644}, {0, true, 022, 0444},  {0, false, 077, 0600},
               {0, true, 077, 0400},  {1, false, 077, 0000}, {1, true, 022, 0000}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    Item item = file_item(c.size, 0, c.read_only);
    item.parent_id.reset();  // no parent dance, so the folder stays writable between cases
    const std::filesystem::path p = at("m/" + std::to_string(n++));
    ASSERT_TRUE(create_placeholder_file(root(), p, item, c.umask));
    EXPECT_EQ(mode_of(p), c.mode);
  }
  ::umask(old_mask);
}

// An empty placeholder in place of the user's file keeps the privacy the user gave that file.
TEST_F(PlaceholderTest, AnEmptyPlaceholderKeepsTheModeOfTheFileItReplaces) {
  // Read-only turns 0640 into 0440, and a writable item gives the owner's write bit back, so 0444
  // becomes 0644. A mode of 000 is not taken for the user's choice: the file gets the default
  // under the umask, 0666 without 022.
  struct Case {
    int before;
    bool read_only;
    int after;
  } cases[] = {{0600, false, 0600}, {0640, true, 0440}, {0444, false, 0644}, {0000, false, 0644}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::filesystem::path p = at("r/" + std::to_string(n++));
    write_file(p, "local bytes");
    testing::set_mode(p, c.before);
    Item item = file_item(0, 0, c.read_only);
    item.parent_id.reset();
    ASSERT_TRUE(create_placeholder_file(root(), p, item, 022));
    EXPECT_EQ(stat_of(p).st_size, 0);
    EXPECT_EQ(mode_of(p), c.after);
  }
}

TEST_F(PlaceholderTest, TimesBefore1970RoundTowardNegativeInfinity) {
  // The nanosecond part of a file time must lie between 0 and 999'999'999, so the seconds are
  // rounded down and the rest counts upward: -1'500'000 microseconds are -2 seconds plus
  // 500'000'000 nanoseconds. Division that truncates toward zero would give -1 second and a
  // negative rest.
  struct Case {
    std::int64_t micros;
    time_t sec;
    long nsec;
  } cases[] = {{-1, -1, 999'999'000}, {-1'500'000, -2, 500'000'000}, {-2'000'000, -2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.micros);
    const std::filesystem::path p = at("old/" + std::to_string(c.micros));
    ASSERT_TRUE(create_placeholder_file(root(), p, file_item(3, c.micros), 022));
    const struct stat st = stat_of(p);
    EXPECT_EQ(st.st_mtim.tv_sec, c.sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec);
  }
}

TEST_F(PlaceholderTest, ReplacesAnExistingFileThroughATemporary) {
  write_file(at("Drive/report.pdf"), "local bytes");
  // The old file still exists while its replacement is being made, so the two cannot share an
  // inode number; a file emptied and reused in place would keep it.
  const auto inode = stat_of(at("Drive/report.pdf")).st_ino;
  ASSERT_TRUE(create_placeholder_file(root(), at("Drive/report.pdf"), file_item(4), 022));
  const struct stat st = stat_of(at("Drive/report.pdf"));
  EXPECT_NE(st.st_ino, inode);  // a new file renamed into place
  EXPECT_EQ(read_file(at("Drive/report.pdf")), std::string(4, '\0'));
  EXPECT_EQ(state_of(at("Drive/report.pdf")), "placeholder");
  EXPECT_EQ(temporaries_in(at("Drive")), 0);
}

TEST_F(PlaceholderTest, AFailedReplacementLeavesTheEntryAndNoTemporary) {
  write_file(at("Drive/kept.txt"), "kept");
  write_file(at("Drive/folder/inside"), "x");
  // UINT64_MAX does not fit the signed length of a file, so the first case fails before the
  // rename. In the second the temporary is complete, but a file cannot be renamed over a folder.
  // Both have to clean up the temporary.
  struct Case {
    const char* name;
    std::filesystem::path path;
    Item item;
  } cases[] = {
      {"the fill fails", at("Drive/kept.txt"), file_item(UINT64_MAX)},
      {"the rename fails", at("Drive/folder"), file_item(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(create_placeholder_file(root(), c.path, c.item, 022));
    EXPECT_EQ(temporaries_in(at("Drive")), 0);
  }
  EXPECT_EQ(read_file(at("Drive/kept.txt")), "kept");
  EXPECT_EQ(read_file(at("Drive/folder/inside")), "x");
}

TEST_F(PlaceholderTest, CreatesAMissingParent) {
  ASSERT_TRUE(create_placeholder_file(root(), at("a/b/c/new.txt"), file_item(0), 022));
  EXPECT_EQ(mode_of(at("a/b/c/new.txt")), 0644);
}

// A read-only folder is opened for the step and closed again, also when the step fails.
TEST_F(PlaceholderTest, AReadOnlyParentReturnsTo0555) {
  std::filesystem::create_directories(at("RO/sub"));
  write_file(at("RO/sub/existing"), "x");
  testing::set_mode(at("RO/sub"), 0555);
  // The read-only item leaves its parent at 0555 again. The three calls cover a new entry, a
  // replacement and a failure while the folder is open.
  EXPECT_TRUE(create_placeholder_file(root(), at("RO/sub/new"), file_item(5, 0, true), 022));
  EXPECT_EQ(mode_of(at("RO/sub")), 0555);
  EXPECT_TRUE(create_placeholder_file(root(), at("RO/sub/existing"), file_item(5, 0, true), 022));
  EXPECT_EQ(mode_of(at("RO/sub")), 0555);
  EXPECT_FALSE(
      create_placeholder_file(root(), at("RO/sub/existing"), file_item(UINT64_MAX, 0, true), 022));
  EXPECT_EQ(mode_of(at("RO/sub")), 0555);
  EXPECT_EQ(temporaries_in(at("RO/sub")), 0);

  // Root may write into a 0555 folder anyway, so the calls above cannot show that it was really
  // opened. Nobody is stopped by the mode, and must own the folder to be allowed to change it.
  if (!testing::can_become_nobody()) GTEST_SKIP() << "needs root to become nobody";
  testing::give_to_nobody(root());
  const int rc = testing::run_as_nobody([&] {
    if (!create_placeholder_file(root(), at("RO/sub/by-nobody"), file_item(5, 0, true), 022))
      return 1;
    return create_placeholder_file(root(), at("RO/sub/existing"), file_item(6, 0, true), 022) ? 0
                                                                                              : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(mode_of(at("RO/sub")), 0555);
  // The replacement made by root had 5 bytes, so 6 proves that the one made by nobody took its
  // place.
  EXPECT_EQ(stat_of(at("RO/sub/existing")).st_size, 6);
}

// An engine that is not root may not read the attribute of its own mode-000 placeholder: one of
// its own that holds no data is still taken for marked; what holds data, what it does not own,
// and what carries no mark where the attribute can be read are not.
TEST_F(PlaceholderTest, AnEngineThatIsNotRootTellsItsOwnPlaceholderOfMode000) {
  if (!testing::can_become_nobody()) GTEST_SKIP() << "needs root to become nobody";
  std::filesystem::create_directories(at("Drive"));
  write_file(at("Drive/bare"), "");
  testing::set_mode(at("Drive/bare"), 0000);
  testing::give_to_nobody(at("Drive"));
  // Made after the folder was handed over, so this one and the file in it stay root's: empty and
  // mode 000 like Drive/bare, but with another owner.
  std::filesystem::create_directories(at("Drive/root's"));
  write_file(at("Drive/root's/empty"), "");
  testing::set_mode(at("Drive/root's/empty"), 0000);
  const int rc = testing::run_as_nobody([&] {
    if (!create_placeholder_file(root(), at("Drive/freed.bin"), file_item(5), 022)) return 1;
    if (!create_placeholder_file(root(), at("Drive/written.bin"), file_item(5), 022)) return 2;
    // The owner needs write permission for the 5 bytes, and 000 is put back afterwards. The file
    // then has the same length and mode as freed.bin and differs in holding data, so neither
    // length nor mode can decide.
    if (::chmod(at("Drive/written.bin").c_str(), 0600) != 0) return 3;
    write_file(at("Drive/written.bin"), "12345");
    if (::chmod(at("Drive/written.bin").c_str(), 0000) != 0) return 4;
    write_file(at("Drive/plain.txt"), "");
    struct Case {
      const char* rel;
      bool marked;
    };
    // Codes from 10 name the case that failed, since the child can only hand back a number: 12,
    // for example, is written.bin.
    int code = 10;
    for (const Case& c :
         {Case{"Drive/freed.bin", true}, Case{"Drive/bare", true}, Case{"Drive/written.bin", false},
          Case{"Drive/root's/empty", false}, Case{"Drive/plain.txt", false}}) {
      if (has_placeholder_mark(root(), at(c.rel)) != c.marked) return code;
      ++code;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0) << "1-4: setting up; 10 and on: the case that answered wrong";
}

// Nothing behind a link is opened, truncated, renamed over or chmod-ed.
TEST_F(PlaceholderTest, NeverFollowsALink) {
  write_file(outside() / "report.pdf", "theirs");
  testing::set_mode(outside() / "report.pdf", 0640);
  std::filesystem::create_directories(at("Drive"));
  // The link stands in the middle of the path, as a parent folder. Such a path is refused with
  // ELOOP whether or not the file exists behind the link.
  std::filesystem::create_directory_symlink(outside(), at("Drive/Docs"));
  EXPECT_EQ(
      os_error_of(create_placeholder_file(root(), at("Drive/Docs/report.pdf"), file_item(9), 022)),
      ELOOP);
  EXPECT_EQ(
      os_error_of(create_placeholder_file(root(), at("Drive/Docs/new.pdf"), file_item(9), 022)),
      ELOOP);
  EXPECT_FALSE(exists_no_follow(outside() / "new.pdf"));

  // A leftover temporary that is a link, and a link at the target itself: both are replaced as
  // entries, the file they point to stays.
  write_file(at("Drive/a.txt"), "a");
  // This is the very name the replacement of a.txt will use. Opening it without care would write
  // the placeholder into the file outside the root.
  std::filesystem::create_symlink(outside() / "report.pdf", at("Drive/.~zd-a.txt.tmp"));
  std::filesystem::create_symlink(outside() / "report.pdf", at("Drive/b.txt"));
  EXPECT_TRUE(create_placeholder_file(root(), at("Drive/a.txt"), file_item(9), 022));
  EXPECT_TRUE(create_placeholder_file(root(), at("Drive/b.txt"), file_item(9), 022));
  EXPECT_EQ(stat_of(at("Drive/a.txt")).st_size, 9);
  EXPECT_TRUE(S_ISREG(stat_of(at("Drive/b.txt")).st_mode));
  EXPECT_EQ(temporaries_in(at("Drive")), 0);
  EXPECT_EQ(read_file(outside() / "report.pdf"), "theirs");
  EXPECT_EQ(mode_of(outside() / "report.pdf"), 0640);
  EXPECT_FALSE(state_of(outside() / "report.pdf"));
}

TEST(TemporaryPlaceholderName, StaysWithinANameAndApart) {
  EXPECT_EQ(temporary_placeholder_name("report.pdf"), ".~zd-report.pdf.tmp");
  // The prefix takes 5 bytes and the suffix 4, so a name of 246 bytes just reaches the 255 that a
  // file name may have.
  EXPECT_EQ(temporary_placeholder_name(std::string(246, 'a')).size(), 255u);

  // 250 bytes of two-byte letters with a different last letter.
  std::string first;
  // 125 letters of 2 bytes make 250, and with the 9 added bytes 259, so the name must be
  // shortened. The cut may not split a letter, and since the two names differ only in their last
  // one, cutting alone would make them collide.
  for (int i = 0; i < 125; ++i) first += "é";
  std::string second = first.substr(0, 248) + "ü";
  const std::string a = temporary_placeholder_name(first);
  const std::string b = temporary_placeholder_name(second);
  for (const auto& t : {a, b}) {
    SCOPED_TRACE(t);
    EXPECT_LE(t.size(), 255u);
    EXPECT_TRUE(t.starts_with(".~zd-é"));
    EXPECT_TRUE(t.ends_with(".tmp"));
    EXPECT_TRUE(wire::is_valid_utf8(t));
  }
  EXPECT_NE(a, b);
  // The same name gives the same temporary each time, so a leftover of an earlier run is met again
  // and replaced.
  EXPECT_EQ(a, temporary_placeholder_name(first));
}

TEST_F(PlaceholderTest, ReplacesAFileWithALongName) {
  // With the 9 bytes added this name would be too long for the file system, so the replacement
  // works only through the shortened form.
  const std::string name = std::string(250, 'n');
  write_file(at("Drive") / name, "old");
  ASSERT_TRUE(create_placeholder_file(root(), at("Drive") / name, file_item(2), 022));
  EXPECT_EQ(read_file(at("Drive") / name), std::string(2, '\0'));
  EXPECT_EQ(temporaries_in(at("Drive")), 0);
}

TEST_F(PlaceholderTest, SetStateXattrWritesThePathItself) {
  write_file(at("f"), "x");
  ASSERT_TRUE(set_state_xattr(at("f"), "hydrated"));
  EXPECT_EQ(state_of(at("f")), "hydrated");
  ASSERT_TRUE(set_state_xattr(at("f"), "placeholder"));
  EXPECT_EQ(state_of(at("f")), "placeholder");
  // The string holds a zero byte, and passed on as a C string it would end after "f" and name
  // another file. It is refused before that can happen.
  EXPECT_EQ(os_error_of(set_state_xattr(std::string("f\0g", 3), "x")), EINVAL);
  std::filesystem::create_symlink(at("f"), at("link"));
  (void)set_state_xattr(at("link"), "hydrated");  // refused on a link; never reaches f
  EXPECT_EQ(state_of(at("f")), "placeholder");
}

// Writes `text` over the file as a program saving it in place does; as root, with no chmod, so
// that the mode stays 000.
void rewrite(const std::filesystem::path& p, std::string_view text) {
  // O_TRUNC drops the placeholder's length to 0 first, so nothing of its empty stretch remains
  // below the new text. Opening a mode-000 file for writing works here because root is not bound
  // by the mode.
  const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// What a program can do to a placeholder of 6 bytes, and what the judgement makes of it: only
// a file whose every byte up to the placeholder's length was written over is wholly the user's.
TEST_F(PlaceholderTest, AMarkedFileIsJudgedByWhatIsWrittenIntoIt) {
  using Change = void (*)(const std::filesystem::path&);
  // A placeholder reads as zeros, so a zero byte within its length counts as possibly unwritten.
  // Thus "abc" in place of 6 bytes is Overwritten, since all that is left was written, while
  // "ab\0def" is only WrittenInto. Emptied or cut to 2 bytes, the file holds nothing the user
  // wrote, yet it is no longer as made, so it is WrittenInto too.
  const struct {
    const char* name;
    std::int64_t item_size;
    Change change;
    std::optional<MarkedContent> verdict;
  } cases[] = {
      {"as made", 6, [](const std::filesystem::path&) {}, MarkedContent::Untouched},
      {"touched", 6,
       [](const std::filesystem::path& p) { ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); },
       MarkedContent::Untouched},
      {"made writable", 6, [](const std::filesystem::path& p) { ::chmod(p.c_str(), 0644); },
       MarkedContent::Untouched},
      {"appended to", 6,
       [](const std::filesystem::path& p) {
         ::chmod(p.c_str(), 0644);
         // Appending leaves the first 6 bytes zero and puts the text at bytes 6 to 9: the user's
         // data is there, but the item's content is still missing.
         std::ofstream(p, std::ios::binary | std::ios::app) << "more";
       },
       MarkedContent::WrittenInto},
      {"rewritten whole", 6, [](const std::filesystem::path& p) { rewrite(p, "new text"); },
       MarkedContent::Overwritten},
      {"rewritten shorter", 6, [](const std::filesystem::path& p) { rewrite(p, "abc"); },
       MarkedContent::Overwritten},
      {"rewritten with a zero byte", 6,
       [](const std::filesystem::path& p) { rewrite(p, std::string("ab\0def", 6)); },
       MarkedContent::WrittenInto},
      {"patched in its middle", 6,
       [](const std::filesystem::path& p) {
         ::chmod(p.c_str(), 0644);
         // Opening for both reading and writing does not truncate, so only bytes 2 and 3 change
         // and the zeros around them stay.
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(2);
         f << "xy";
       },
       MarkedContent::WrittenInto},
      {"emptied", 6,
       [](const std::filesystem::path& p) {
         ::chmod(p.c_str(), 0644);
         ::truncate(p.c_str(), 0);
       },
       MarkedContent::WrittenInto},
      {"cut short", 6,
       [](const std::filesystem::path& p) {
         ::chmod(p.c_str(), 0644);
         ::truncate(p.c_str(), 2);
       },
       MarkedContent::WrittenInto},
      {"an empty item's, written", 0,
       [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << "a\0b"; },
       MarkedContent::Overwritten},
      {"an empty item's, as made", 0, [](const std::filesystem::path&) {},
       MarkedContent::Untouched},
      {"unmarked", 6,
       [](const std::filesystem::path& p) { ::lremovexattr(p.c_str(), kStateAttribute); },
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path p = at("Drive") / ("f" + std::to_string(n++));
    ASSERT_TRUE(create_placeholder_file(root(), p,
                                        file_item(static_cast<std::uint64_t>(c.item_size)), 022));
    c.change(p);
    // The item's size is passed in because the file's own length may have changed since; it tells
    // how far the placeholder reached.
    EXPECT_EQ(marked_content(root(), p, c.item_size), c.verdict);
  }
  // A missing file gives the same answer as an unmarked one, so callers cannot tell the two apart
  // by it.
  EXPECT_EQ(marked_content(root(), at("Drive/none"), 6), std::nullopt);
}

// The user's file loses the mark and a mode of 000 it kept from the placeholder: its owner can
// read it again. A mode the user gave it stays; a link is never followed.
TEST_F(PlaceholderTest, AUsersFileLosesTheMarkAndThePlaceholdersMode) {
  // Three starting points: saved has new content but still mode 000, private has new content and a
  // mode set by the user, and target is an untouched placeholder reached only through a link.
  ASSERT_TRUE(create_placeholder_file(root(), at("Drive/saved"), file_item(6), 022));
  rewrite(at("Drive/saved"), "by root");
  ASSERT_TRUE(create_placeholder_file(root(), at("Drive/private"), file_item(6), 022));
  ASSERT_EQ(::chmod(at("Drive/private").c_str(), 0600), 0);
  rewrite(at("Drive/private"), "mine");
  ASSERT_TRUE(create_placeholder_file(root(), at("Drive/target"), file_item(6), 022));
  std::filesystem::create_symlink(at("Drive/target"), at("Drive/link"));
  // The list holds target instead of link, because a call that followed the link would show its
  // effect there: the mode would leave 000 or the mark would go.
  const struct {
    const char* rel;
    int mode;
    std::optional<std::string> state;
  } cases[] = {{"Drive/saved", 0644, std::nullopt},
               {"Drive/private", 0600, std::nullopt},
               {"Drive/target", 0000, "placeholder"}};
  // The last name does not exist; the call has to get through that without creating or disturbing
  // anything the checks below look at.
  for (const char* rel : {"Drive/saved", "Drive/private", "Drive/link", "Drive/none"}) {
    unmark_users_file(root(), at(rel));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(mode_of(at(c.rel)), c.mode);
    EXPECT_EQ(state_of(at(c.rel)), c.state);
  }
  EXPECT_EQ(read_file(at("Drive/saved")), "by root");
}

}  // namespace
}  // namespace zimbrel::core::local
