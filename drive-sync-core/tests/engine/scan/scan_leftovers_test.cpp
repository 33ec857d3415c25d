// Placeholders a page left without rows (the process ended inside it): the local scan leaves them
// to the pull's retry instead of taking them for the user's new files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <functional>

#include "engine/scan/changed_paths.hpp"
#include "local/placeholder.hpp"
#include "scan_fixture.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine::testing {
namespace {

namespace fs = std::filesystem;

// A placeholder as a page makes it before its COMMIT: no row.
void placeholder(const fs::path& root, const fs::path& p, std::uint64_t size) {
  store::Item item{
      .parent_id = 1, .kind = store::ItemKind::File, .size = size, .modified_at = kFileTime};
  ASSERT_TRUE(local::create_placeholder_file(root, p, item));
}
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
void set_state(const fs::path& p, std::string_view value) {
  ASSERT_EQ(::lsetxattr(p.c_str(), local::kStateAttribute, value.data(), value.size(), 0), 0);
}

class ScanLeftovers : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    add_spaces();
  }
  std::int64_t rows_named(const std::string& name) {
    return int_value(fmt::format("SELECT count(*) FROM items WHERE name = '{}'", name));
  }
  std::int64_t uploads_of(const std::string& name) {
    return int_value(
        fmt::format("SELECT count(*) FROM queue_upload WHERE item_id IN (SELECT id "
                    "FROM items WHERE name = '{}')",
                    name));
  }
};

struct Case {
  const char* what;
  std::function<void(const fs::path& root, const fs::path& p)> make;
  bool left_alone;  // else a new item with its upload queued
  // Left alone and removed: it holds no data and no row owns it, so it stands for nothing.
  bool removed = false;
};

// Only an entry that still holds nothing the user wrote, by our own attribute, is left alone.
const Case kCases[] = {
    {"a leftover placeholder", [](const fs::path& r, const fs::path& p) { placeholder(r, p, 5); },
     true, true},
    // As root writes, whatever the mode: what was written stays where it is.
    {"a leftover placeholder written into at mode 000",
     [](const fs::path& r, const fs::path& p) {
       placeholder(r, p, 5);
       ::chmod(p.c_str(), 0600);
       std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << "mine!";
       ::chmod(p.c_str(), 0);
     },
     true},
    {"an empty leftover placeholder (made writable)",
     [](const fs::path& r, const fs::path& p) { placeholder(r, p, 0); }, true},
    {"the user's file at mode 000 without the attribute",
     [](const fs::path&, const fs::path& p) {
       write_text(p, "12345");
       ::chmod(p.c_str(), 0);
     },
     false},
    {"the user's file with another state value",
     [](const fs::path&, const fs::path& p) {
       write_text(p, "12345");
       set_state(p, local::kHydratedState);
       ::chmod(p.c_str(), 0);
     },
     false},
    {"a placeholder the user wrote content into",
     [](const fs::path& r, const fs::path& p) {
       placeholder(r, p, 5);
       ::chmod(p.c_str(), 0644);
       write_text(p, "mine!");
     },
     false},
    {"an empty placeholder the user wrote content into",
     [](const fs::path& r, const fs::path& p) {
       placeholder(r, p, 0);
       write_text(p, "mine");
     },
     false},
};

TEST_F(ScanLeftovers, TheFullScanLeavesOnlyTheEnginesOwnPlaceholdersAlone) {
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("f{}.bin", ++n);
    const fs::path p = root() / "Mine" / name;
    c.make(root(), p);
    struct stat before {};
    ASSERT_EQ(::lstat(p.c_str(), &before), 0);
    const ScanCounts counts = full_scan();
    EXPECT_EQ(counts.created, c.left_alone ? 0 : 1);
    EXPECT_EQ(rows_named(name), c.left_alone ? 0 : 1);
    EXPECT_EQ(uploads_of(name), c.left_alone ? 0 : 1);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
      continue;
    }
    // Else never moved, renamed or rewritten by the scan.
    struct stat after {};
    ASSERT_EQ(::lstat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

TEST_F(ScanLeftovers, AFolderAPageMadeIsLeftAloneButNotTheUsersNewFolders) {
  struct FolderCase {
    const char* what;
    std::function<void(const fs::path& d)> make;
    const char* created;  // rows the scan makes below "Mine", by name
  } cases[] = {
      {"placeholders in nested folders",
       [&](const fs::path& d) {
         fs::create_directories(d / "G");
         placeholder(root(), d / "a", 3);
         placeholder(root(), d / "G" / "b", 0);
       },
       ""},
      {"empty folders only", [](const fs::path& d) { fs::create_directories(d / "G" / "H"); },
       "D G H"},
      {"a placeholder beside the user's file",
       [&](const fs::path& d) {
         placeholder(root(), d / "a", 3);
         write_text(d / "mine.txt", "mine");
       },
       "D mine.txt"},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path d = root() / "Mine" / "D";
    fs::create_directory(d);
    c.make(d);
    full_scan();
    EXPECT_EQ(text_value("SELECT coalesce(group_concat(name, ' '), '') FROM (SELECT name FROM "
                         "items WHERE parent_id IS NOT NULL ORDER BY id)"),
              c.created);
    EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"),
              int_value("SELECT count(*) FROM items WHERE parent_id IS NOT NULL"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(d)));
    fs::remove_all(d);
    exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
  }
}

TEST_F(ScanLeftovers, TheScanOfChangedPathsLeavesThemAloneToo) {
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("w{}.bin", ++n);
    const fs::path p = root() / "Mine" / name;
    c.make(root(), p);
    auto done = scan_changed_paths(engine(), {{local::BatchKind::Path, p}});
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(rows_named(name), c.left_alone ? 0 : 1);
    EXPECT_EQ(uploads_of(name), c.left_alone ? 0 : 1);
  }
}

TEST_F(ScanLeftovers, AReadOnlySpaceKeepsNoConflictCopyOfALeftover) {
  const fs::path design = root() / "Team folders" / "Design";
  placeholder(root(), design / "plan.pdf", 7);
  write_text(design / "notes.txt", "mine");
  EXPECT_EQ(full_scan(), (ScanCounts{.reverted = 1}));
  EXPECT_TRUE(fs::exists(fs::symlink_status(design / "plan.pdf")));
  EXPECT_FALSE(fs::exists(design / "notes.txt"));
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 1);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'plan.pdf'"), 0);
}

TEST_F(ScanLeftovers, AKnownPlaceholderTheUserRenamedIsStillAMove) {
  const fs::path p = root() / "Mine" / "a.bin";
  placeholder(root(), p, 4);
  exec(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, local_state, "
      "file_id, local_size, local_mtime) VALUES (10, {0}, x'{4:032x}', {1}, 'a.bin', 1, 4, {2}, 0, "
      "{3}, "
      "4, {2})",
      kMineBlob, kMineRoot, kFileTime, store::stored_file_id(inode_of(p)), 10));
  fs::rename(p, root() / "Mine" / "b.bin");
  EXPECT_EQ(full_scan(), (ScanCounts{.moved = 1}));
  EXPECT_EQ(item(10).name, "b.bin");
  EXPECT_EQ(uploads(), "10:3");
}

// A freed file the user moves into another space: its content is only on the server, which a
// move between spaces cannot carry. The old place vanished and the new entry is taken for a
// leftover placeholder, so the server's only copy is deleted and nothing is made in its place.
// Disabled until the scan keeps such a file (the found fault is reported, not mended here).
TEST_F(ScanLeftovers, DISABLED_AFreedFileMovedToAnotherSpaceKeepsItsContent) {
  exec("UPDATE spaces SET permission = 1");  // both spaces writable
  const fs::path p = root() / "Mine" / "a.bin";
  placeholder(root(), p, 4);
  exec(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, local_state, "
      "file_id, local_size, local_mtime) VALUES (10, {0}, x'{4:032x}', {1}, 'a.bin', 1, 4, {2}, 0, "
      "{3}, 4, {2})",
      kMineBlob, kMineRoot, kFileTime, store::stored_file_id(inode_of(p)), 10));
  fs::rename(p, root() / "Team folders" / "Design" / "a.bin");

  full_scan();

  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload WHERE op = 4"), 0)
      << "the server's only copy is deleted: " << uploads();
}

// A freed file the user moves while the engine sees the move in two halves (a scan that walks
// the old folder before the new name shows up, or the two names in separate batches): the old
// place is handled as vanished, which deletes the node, and the new entry is then taken for a
// leftover placeholder. The server's only copy is deleted and nothing takes its place.
// Disabled until such a move keeps the node (the found fault is reported, not mended here).
TEST_F(ScanLeftovers, DISABLED_AFreedFileMovedWhileItsOldPlaceIsScannedKeepsItsNode) {
  fs::create_directories(root() / "Mine" / "docs");
  const fs::path p = root() / "Mine" / "docs" / "a.bin";
  placeholder(root(), p, 4);
  exec(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, local_state, "
      "file_id, local_size, local_mtime) VALUES (9, {0}, x'{3:032x}', {1}, 'docs', 0, 0, {2}, 1, "
      "NULL, NULL, NULL)",
      kMineBlob, kMineRoot, kFileTime, 9));
  exec(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, local_state, "
      "file_id, local_size, local_mtime) VALUES (10, {0}, x'{3:032x}', 9, 'a.bin', 1, 4, {1}, 0, "
      "{2}, 4, {1})",
      kMineBlob, kFileTime, store::stored_file_id(inode_of(p)), 10));
  const fs::path moved = root() / "Mine" / "b.bin";
  fs::rename(p, moved);

  ASSERT_TRUE(scan_changed_paths(engine(), {{local::BatchKind::Path, p}}));
  ASSERT_TRUE(scan_changed_paths(engine(), {{local::BatchKind::Path, moved}}));

  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload WHERE op = 4"), 0)
      << "the server's only copy is deleted: " << uploads();
  EXPECT_EQ(rows_named("b.bin"), 1);
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
