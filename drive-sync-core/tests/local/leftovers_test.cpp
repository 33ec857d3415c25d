/*
 * Checks how the engine tells placeholders it made itself from anything a user may have put or
 * changed in their place, and that taking them back removes nothing else. Each table case builds
 * one state on an emptied root, asks the function under test, and compares its answer or what is
 * left on disk. Most refusals start from a real placeholder and change one thing about it.
 */
#include "local/leftovers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "disk_fixture.hpp"
#include "local/placeholder.hpp"

namespace zimbrel::core::local {
namespace {

using std::filesystem::path;
using testing::set_mode;
using testing::write_file;

// Has a part below the second, 123456 microseconds, so times have to be kept and compared finer
// than whole seconds.
constexpr Micros kTime = 1'700'000'000'123'456;

// Writes `content` at the start of the file as a program that runs as root does, with no chmod
// (the mode stays 000), then puts its time back to kTime: only the data tells.
void write_in_place(const path& p, std::string_view content) {
  // Opened without O_TRUNC, so content no longer than the file leaves its size as it was.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(fd);
  // The access time is left alone. The modification time becomes 1700000000 s and 123456000 ns,
  // since the rest of 123456 microseconds is multiplied by 1000.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = kTime / 1'000'000, .tv_nsec = (kTime % 1'000'000) * 1000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class Leftovers : public testing::DiskTest {
 protected:
  // A placeholder as the adapter makes it, at `rel` below the root.
  void placeholder(const std::string& rel, std::uint64_t size = 5) {
    // Every placeholder carries kTime, so a case that asks with kTime and the same size differs
    // only in what it did afterwards.
    store::Item item{
        .parent_id = 1, .kind = store::ItemKind::File, .size = size, .modified_at = kTime};
    ASSERT_TRUE(create_placeholder_file(root(), root() / rel, item, 022));
  }
};

// The size and mtime columns are what the function is asked about, not what is on disk: "another
// size" makes 5 bytes and asks for 6, "another time" asks for one microsecond more.
TEST_F(Leftovers, OnlyAnUnwrittenPlaceholderOfTheEngineWithTheNodesSizeAndTime) {
  struct Case {
    const char* what;
    std::function<void(const path&)> make;
    std::uint64_t size;
    Micros mtime;
    bool leftover;
  } cases[] = {
      {"the engine's placeholder", [&](const path&) { placeholder("f"); }, 5, kTime, true},
      {"another size", [&](const path&) { placeholder("f"); }, 6, kTime, false},
      {"another time", [&](const path&) { placeholder("f"); }, 5, kTime + 1, false},
      {"written to since (mode changed)",
       [&](const path& p) {
         placeholder("f");
         // chmod leaves size, modification time and content as they were, so the mode alone must
         // give the answer false.
         set_mode(p, 0644);
       },
       5, kTime, false},
      {"the user's file at 000 without the attribute",
       [&](const path& p) {
         write_file(p, "12345");
         set_mode(p, 0);
       },
       5, kTime, false},
      {"written into at 000 by a program that runs as root",
       [&](const path& p) {
         placeholder("f");
         write_in_place(p, "12345");
       },
       5, kTime, false},
      {"a link to a placeholder",
       [&](const path& p) {
         // The target would count as a leftover by itself, so the answer is false only if the link
         // is judged and not what it points to.
         placeholder("real");
         std::filesystem::create_symlink(root() / "real", p);
       },
       5, kTime, false},
      {"a folder", [&](const path& p) { std::filesystem::create_directory(p); }, 0, kTime, false},
      {"nothing", [&](const path&) {}, 5, kTime, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases use the name "f", so whatever the last one left must go first.
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    const path p = root() / "f";
    c.make(p);
    EXPECT_EQ(is_leftover_placeholder(root(), "f", c.size, c.mtime), c.leftover);
  }
}

// Both folder checks run on every case. They differ only for trees of empty folders, which the
// first accepts and the second does not.
TEST_F(Leftovers, AFolderOfLeftoversHoldsOnlyPlaceholdersAndSuchFolders) {
  struct Case {
    const char* what;
    std::function<void()> make;
    bool leftover;
  } cases[] = {
      {"empty", [] {}, true},
      {"empty folders only", [&] { std::filesystem::create_directories(root() / "d/e/f"); }, true},
      {"placeholders and an empty folder",
       [&] {
         // The folder checks are given no size to compare, so placeholders of different sizes
         // count alike, also one of size 0.
         placeholder("d/a", 3);
         placeholder("d/b", 9);
         placeholder("d/c", 0);
         std::filesystem::create_directories(root() / "d/e");
       },
       true},
      {"a nested folder of placeholders",
       [&] {
         std::filesystem::create_directories(root() / "d/e");
         placeholder("d/e/a", 3);
       },
       true},
      {"a file of the user's", [&] { write_file(root() / "d/e/mine.txt", "mine"); }, false},
      {"a placeholder the user wrote into",
       [&] {
         placeholder("d/a", 3);
         set_mode(root() / "d/a", 0644);
       },
       false},
      {"a link", [&] { std::filesystem::create_symlink("/", root() / "d/l"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root() / "d");
    c.make();
    EXPECT_EQ(is_leftover_folder(root(), "d"), c.leftover);
    // Empty folders alone may be the user's new ones.
    const bool any_placeholder = c.leftover && std::string_view(c.what).find("empty") != 0;
    // The expected value is read from the case name: one that begins with "empty" has no
    // placeholder in it. "placeholders and an empty folder" has the word at position 20, not 0, so
    // it still expects true. A new case has to be named with this in mind.
    EXPECT_EQ(is_leftover_folder_of_placeholders(root(), "d"), any_placeholder);
  }
  // A link standing where the folder is looked for is not followed.
  std::filesystem::remove_all(root());
  std::filesystem::create_directories(root());
  std::filesystem::create_directories(outside());
  // The target is an empty folder, which would pass as a leftover if the link were followed.
  std::filesystem::create_directory_symlink(outside(), root() / "d");
  EXPECT_FALSE(is_leftover_folder(root(), "d"));
  EXPECT_FALSE(is_leftover_folder_of_placeholders(root(), "d"));
}

// The removing functions are judged by the disk alone: whether something still stands at the path
// afterwards.
TEST_F(Leftovers, TakingBackRemovesOnlyWhatIsStillAsMade) {
  struct Case {
    const char* what;
    std::function<void(const path&)> make;
    std::uint64_t size;  // as made
    bool folder;
    bool removed;
  } cases[] = {
      {"the placeholder as made", [&](const path&) { placeholder("f"); }, 5, false, true},
      {"an empty placeholder (writable)", [&](const path&) { placeholder("f", 0); }, 0, false,
       true},
      {"a placeholder of another size", [&](const path&) { placeholder("f", 6); }, 5, false, false},
      {"written to since (mode changed)",
       [&](const path& p) {
         placeholder("f");
         set_mode(p, 0644);
       },
       5, false, false},
      {"written into at 000 by a program that runs as root",
       [&](const path& p) {
         placeholder("f");
         // Five bytes over a placeholder of size 5, with the time put back: size, time and mode
         // all still match, and only the data keeps the file from being removed.
         write_in_place(p, "12345");
       },
       5, false, false},
      {"the user's empty file", [&](const path& p) { write_file(p, ""); }, 0, false, false},
      {"a link to a placeholder",
       [&](const path& p) {
         placeholder("real");
         std::filesystem::create_symlink(root() / "real", p);
       },
       5, false, false},
      {"an empty folder", [&](const path& p) { std::filesystem::create_directory(p); }, 0, true,
       true},
      {"a folder holding the user's file",
       [&](const path& p) { write_file(p / "mine.txt", "mine"); }, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    const path p = root() / "f";
    c.make(p);
    // A folder is taken back without a size or time, so the size column means nothing for those
    // cases.
    if (c.folder) {
      remove_made_folder(root(), p);
    } else {
      remove_made_placeholder(root(), p, c.size, kTime);
    }
    struct stat st {};
    // lstat sees the entry itself, so a link counts as kept even if its target were gone.
    EXPECT_EQ(::lstat(p.c_str(), &st) != 0, c.removed);
  }
}

}  // namespace
}  // namespace zimbrel::core::local
