// Placeholders a page left without rows (the process ended inside it): the local scan leaves them
// to the pull's retry instead of taking them for the user's new files.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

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
  ASSERT_TRUE(local::create_placeholder_file(root, p, item, 022));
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
  // The mode it has after the scan, when not its own: the user's file loses the placeholder's 000.
  std::optional<mode_t> mode_after = std::nullopt;
};

// Only an entry that still holds nothing the user wrote, by our own attribute, is left alone.
const Case kCases[] = {
    {"a leftover placeholder", [](const fs::path& r, const fs::path& p) { placeholder(r, p, 5); },
     true, true},
    // As root writes, whatever the mode: what was written is the user's new file, never taken
    // back by the page's retry.
    {"a leftover placeholder written into at mode 000",
     [](const fs::path& r, const fs::path& p) {
       placeholder(r, p, 5);
       ::chmod(p.c_str(), 0600);
       std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << "mine!";
       ::chmod(p.c_str(), 0);
     },
     false, false, S_IFREG | 0644},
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
    // A file taken as the user's goes up as it is: no mark is left for its upload to refuse.
    if (!c.left_alone) {
      EXPECT_FALSE(local::has_placeholder_mark(root(), p));
    }
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
      continue;
    }
    // Else never moved, renamed or rewritten by the scan.
    struct stat after {};
    ASSERT_EQ(::lstat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, c.mode_after.value_or(before.st_mode));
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
    if (!c.left_alone) {
      EXPECT_FALSE(local::has_placeholder_mark(root(), p));
    }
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

// New folders the user made hold only a known placeholder, moved in: not a page's leftover.
TEST_F(ScanLeftovers, AKnownPlaceholderMovedIntoNewFoldersIsStillAMove) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "full scan" : "changed paths");
    const std::int64_t id = whole ? 10 : 20;  // ids are never reused
    const fs::path p = root() / "Mine" / "a.bin";
    placeholder(root(), p, 4);
    exec(fmt::format(
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, "
        "local_state, file_id, local_size, local_mtime) VALUES ({5}, {0}, x'{4:032x}', {1}, "
        "'a.bin', 1, 4, {2}, 0, {3}, 4, {2})",
        kMineBlob, kMineRoot, kFileTime, store::stored_file_id(inode_of(p)), id, id));
    fs::create_directories(root() / "Mine" / "N" / "M");
    fs::rename(p, root() / "Mine" / "N" / "M" / "a.bin");
    if (whole) {
      full_scan();
    } else {
      auto done = scan_changed_paths(
          engine(), {{local::BatchKind::Path, p}, {local::BatchKind::Path, root() / "Mine" / "N"}});
      ASSERT_TRUE(done) << done.error().text();
    }
    EXPECT_EQ(rows_named("N"), 1);
    EXPECT_EQ(item(id).parent_id.value_or(-1), int_value("SELECT id FROM items WHERE name = 'M'"));
    EXPECT_EQ(int_value(fmt::format(
                  "SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 3", id)),
              1);
    fs::remove_all(root() / "Mine" / "N");
    exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
  }
}

// How the engine may come to see a move: the whole tree at once (the old space is walked
// first), or the two names in separate batches in either order, or in one batch.
enum class Seen { FullScan, OldThenNew, NewThenOld, OneBatch };
struct Order {
  const char* what;
  Seen seen;
};
const Order kOrders[] = {{"a full scan", Seen::FullScan},
                         {"the old name first", Seen::OldThenNew},
                         {"the new name first", Seen::NewThenOld},
                         {"both in one batch", Seen::OneBatch}};

// Freed files: placeholders whose content only the server holds.
class FreedMoves : public ScanLeftovers {
 protected:
  void SetUp() override {
    ScanLeftovers::SetUp();
    exec("UPDATE spaces SET permission = 1");  // both spaces writable
  }
  // A freed file at `p` below the folder item `parent`, with its new row; its id. An empty one
  // is Hydrated, as the pull leaves it, yet a placeholder on disk.
  std::int64_t freed(std::int64_t parent, const fs::path& p, std::uint64_t size = 4) {
    placeholder(root(), p, size);
    return row(parent, p.filename().string(), 1, inode_of(p), size);
  }
  // A synced folder at `p` below `parent`, with its new row; its id.
  std::int64_t folder(std::int64_t parent, const fs::path& p) {
    fs::create_directories(p);
    return row(parent, p.filename().string(), 0, inode_of(p), 0);
  }
  std::int64_t deletes() { return int_value("SELECT count(*) FROM queue_upload WHERE op = 4"); }
  bool told(std::string_view text) {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // see(), then the full scans that what it left asks for, at most three.
  void see_settled(Seen seen, const fs::path& from, const fs::path& to) {
    see(seen, from, to);
    for (int i = 0; i < 3 && engine().rescan_requested.exchange(false); ++i) full_scan();
  }

  void see(Seen seen, const fs::path& from, const fs::path& to) {
    const auto batch = [&](std::vector<fs::path> paths) {
      std::vector<local::BatchEntry> entries;
      for (fs::path& p : paths) entries.push_back({local::BatchKind::Path, std::move(p)});
      auto done = scan_changed_paths(engine(), std::move(entries));
      ASSERT_TRUE(done) << done.error().text();
    };
    switch (seen) {
      case Seen::FullScan:
        full_scan();
        return;
      case Seen::OldThenNew:
        batch({from});
        batch({to});
        return;
      case Seen::NewThenOld:
        batch({to});
        batch({from});
        return;
      case Seen::OneBatch:
        batch({from, to});
        return;
    }
  }

 private:
  // Ids are never reused: each row takes the next.
  std::int64_t row(std::int64_t parent, const std::string& name, int kind, std::uint64_t inode,
                   std::uint64_t size) {
    const std::int64_t id =
        int_value("SELECT value + 1 FROM meta WHERE key = 'item_id_high_water'");
    const bool file = kind == 1;
    exec(fmt::format(
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, "
        "local_state, file_id, local_size, local_mtime) SELECT {0}, space_id, x'{0:032x}', {1}, "
        "'{2}', {3}, {4}, {5}, {6}, {7}, {8}, {9} FROM items WHERE id = {1}",
        id, parent, name, kind, size, kFileTime, file && size > 0 ? 0 : 1,
        store::stored_file_id(inode), file ? std::to_string(size) : "NULL",
        file ? std::to_string(kFileTime) : "NULL"));
    return id;
  }
};

// No move crosses spaces on the server, and the new space could only get the placeholder's
// zeros: the file goes back where its content is, and the node stays.
TEST_F(FreedMoves, AFreedFileMovedToAnotherSpaceKeepsItsContent) {
  for (const Order& o : kOrders) {
    SCOPED_TRACE(o.what);
    const fs::path p = root() / "Mine" / "a.bin";
    const fs::path moved = root() / "Team folders" / "Design" / "a.bin";
    const std::int64_t id = freed(kMineRoot, p);
    const std::uint64_t inode = inode_of(p);
    fs::rename(p, moved);

    see(o.seen, p, moved);

    EXPECT_EQ(deletes(), 0) << "the server's only copy is deleted: " << uploads();
    EXPECT_EQ(uploads(), "");
    EXPECT_TRUE(fs::exists(fs::symlink_status(p)) && inode_of(p) == inode);
    EXPECT_FALSE(fs::exists(fs::symlink_status(moved)));
    EXPECT_EQ(item(id).name, "a.bin");
    EXPECT_EQ(item(id).parent_id, kMineRoot);
    EXPECT_EQ(rows_named("a.bin"), 1);
    EXPECT_TRUE(told("cannot move to another space; it was put back"));
    fs::remove(p);
    fs::remove(moved);
    exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
  }
}

// The move back leaves both folders as it found them: a writable one made read-only would
// refuse every later download into it.
TEST_F(FreedMoves, AFreedFileMovedBackLeavesTheFoldersModesAsTheyWere) {
  const mode_t modes[] = {0755, 0700, 0555};
  const fs::path mine = root() / "Mine";
  const fs::path design = root() / "Team folders" / "Design";
  for (const mode_t mode : modes) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    const fs::path p = mine / "a.bin";
    const fs::path moved = design / "a.bin";
    freed(kMineRoot, p);
    fs::rename(p, moved);
    ASSERT_EQ(::chmod(mine.c_str(), mode), 0);
    ASSERT_EQ(::chmod(design.c_str(), mode), 0);

    see(Seen::FullScan, p, moved);

    EXPECT_TRUE(fs::exists(fs::symlink_status(p)));
    struct stat st {};
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << "the old place's folder";
    ASSERT_EQ(::stat(design.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << "the new place's folder";
    ASSERT_EQ(::chmod(mine.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(design.c_str(), 0755), 0);
    fs::remove(p);
    fs::remove(moved);
    exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
  }
}

TEST_F(FreedMoves, AFolderHoldingAFreedFileMovedToAnotherSpaceGoesBackWhole) {
  for (const Order& o : kOrders) {
    SCOPED_TRACE(o.what);
    const fs::path d = root() / "Mine" / "docs";
    const fs::path moved = root() / "Team folders" / "Design" / "docs";
    const std::int64_t docs = folder(kMineRoot, d);
    const std::int64_t id = freed(docs, d / "a.bin");
    write_text(d / "new.txt", "mine");
    fs::rename(d, moved);

    see(o.seen, d, moved);

    EXPECT_EQ(deletes(), 0) << uploads();
    EXPECT_TRUE(fs::exists(fs::symlink_status(d / "a.bin")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(moved)));
    EXPECT_EQ(item(id).parent_id, docs);
    EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE space_id = " + std::string(kDesignBlob) +
                        " AND parent_id IS NOT NULL"),
              0);
    // What the user wrote there went back with it, for the scan of its own space.
    std::ifstream in(d / "new.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
    fs::remove_all(d);
    fs::remove_all(moved);
    exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
  }
}

// The folder above the moved one was renamed just before, and the new space is scanned before
// the old one has seen that rename, so the move back finds no old place. Once the rename is
// seen the folder goes back whole; when a pull placed another device's new file at the old
// place meanwhile (making the folder there again), the freed file goes back beside it and the
// emptied folder goes, whether the old space meets the folder made again first or the freed
// file's old path alone (its folder's row still holds the moved folder's inode).
TEST_F(FreedMoves, AFolderMovedOutOfAJustRenamedFolderGoesBackOnceTheRenameIsSeen) {
  struct Step {
    const char* what;
    bool pulled;
    bool file_alone;
  } steps[] = {{"nothing in between", false, false},
               {"a new file pulled in between", true, false},
               {"a new file pulled in between, the freed file's path seen alone", true, true}};
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const bool pulled = s.pulled;
    const std::string suffix = std::to_string(n++);
    const fs::path before = root() / "Team folders" / "Design" / ("d.e" + suffix);
    const fs::path renamed = root() / "Team folders" / "Design" / ("docs" + suffix);
    const fs::path moved = root() / "Mine" / "sub dir";
    const std::int64_t upper = folder(kDesignRoot, before);
    const std::int64_t inner = folder(upper, before / "A");
    const std::int64_t id = freed(inner, before / "A" / "a.bin");
    fs::rename(before, renamed);
    fs::rename(renamed / "A", moved);

    const auto batch = [&](std::vector<fs::path> paths) {
      std::vector<local::BatchEntry> entries;
      for (fs::path& p : paths) entries.push_back({local::BatchKind::Path, std::move(p)});
      auto done = scan_changed_paths(engine(), std::move(entries));
      ASSERT_TRUE(done) << done.error().text();
    };
    batch({moved});
    // The pull places it where the rows say the folder is.
    if (pulled) freed(inner, before / "A" / "new.txt");
    if (s.file_alone) {
      batch({before / "A" / "a.bin"});
    } else {
      batch({before, renamed, renamed / "A"});
    }
    // The scans asked for again after the failed move back.
    full_scan();
    full_scan();

    // Nothing is deleted, the freed file stands where its row says, the new one too, and
    // nothing is left in the other space.
    EXPECT_EQ(deletes(), 0) << uploads();
    EXPECT_EQ(item(id).file_id, store::stored_file_id(inode_of(path_of(id))));
    if (pulled) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(path_of(
          int_value("SELECT id FROM items WHERE name = 'new.txt' AND parent_id IS NOT NULL")))));
    } else {
      EXPECT_EQ(item(upper).name, "docs" + suffix);
      EXPECT_EQ(item(id).parent_id, inner);
      EXPECT_EQ(path_of(id), renamed / "A" / "a.bin");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(moved)));
    EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE space_id = " + std::string(kMineBlob) +
                        " AND parent_id IS NOT NULL"),
              0);
    fs::remove_all(before);
    fs::remove_all(renamed);
    fs::remove_all(moved);
    exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
  }
}

// A folder the user made in the other space and moved a freed entry into is theirs, though no
// row knows it yet: the entry goes back, and the folder stays to sync there as a new one,
// whichever space is scanned first.
TEST_F(FreedMoves, AFreedEntryMovedIntoANewFolderElsewhereGoesBackAndTheFolderStays) {
  struct Shape {
    const char* what;
    bool in_folder;
  } shapes[] = {{"a freed file", false}, {"a folder holding a freed file", true}};
  const fs::path made = root() / "Team folders" / "Design" / "New";
  for (const Shape& s : shapes) {
    for (const Order& o : kOrders) {
      SCOPED_TRACE(fmt::format("{}, {}", s.what, o.what));
      const fs::path from = root() / "Mine" / (s.in_folder ? "docs" : "a.bin");
      const std::int64_t parent = s.in_folder ? folder(kMineRoot, from) : kMineRoot;
      const fs::path file = s.in_folder ? from / "a.bin" : from;
      const std::int64_t id = freed(parent, file);
      const std::uint64_t inode = inode_of(file);
      fs::create_directory(made);
      const fs::path to = made / from.filename();
      fs::rename(from, to);

      see(o.seen, from, to);
      // The scans the engine asked for, as the sync loop runs them.
      for (int i = 0; i < 2 && engine().rescan_requested.exchange(false); ++i) full_scan();

      EXPECT_EQ(deletes(), 0) << uploads();
      EXPECT_TRUE(fs::exists(fs::symlink_status(file)) && inode_of(file) == inode);
      EXPECT_EQ(path_of(id), file);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(made)) && fs::is_empty(made))
          << "the user's folder is gone";
      EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE op = 2 AND "
                                      "item_id IN (SELECT id FROM items WHERE name = 'New' AND "
                                      "parent_id = {})",
                                      kDesignRoot)),
                1)
          << uploads();
      fs::remove_all(from);
      fs::remove_all(made);
      exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
      engine().rescan_requested.store(false);
    }
  }
}

// The scan meets the two halves of a move within a space apart: the old place must not delete
// the node while the entry stands elsewhere, and the new name is then the same item, moved.
TEST_F(FreedMoves, AFreedFileMovedWhileItsOldPlaceIsScannedKeepsItsNode) {
  // An empty server file is Hydrated, yet a placeholder on disk all the same. A time set on it
  // before the move, and not yet seen, changes none of its content.
  for (const bool touched : {false, true}) {
    for (const std::uint64_t size : {4, 0}) {
      for (const Order& o : kOrders) {
        SCOPED_TRACE(fmt::format("{}, {} bytes{}", o.what, size, touched ? ", touched" : ""));
        const fs::path d = root() / "Mine" / "docs";
        const std::int64_t id = freed(folder(kMineRoot, d), d / "a.bin", size);
        if (touched) {
          const timespec times[2] = {{.tv_sec = 1'800'000'000, .tv_nsec = 0},
                                     {.tv_sec = 1'800'000'000, .tv_nsec = 0}};
          ASSERT_EQ(::utimensat(AT_FDCWD, (d / "a.bin").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        const fs::path moved = root() / "Mine" / "b.bin";
        fs::rename(d / "a.bin", moved);

        see(o.seen, d / "a.bin", moved);

        EXPECT_EQ(deletes(), 0) << "the server's only copy is deleted: " << uploads();
        EXPECT_EQ(rows_named("b.bin"), 1);
        EXPECT_EQ(item(id).name, "b.bin");
        EXPECT_EQ(item(id).parent_id, kMineRoot);
        EXPECT_EQ(uploads(), fmt::format("{}:3", id));
        EXPECT_TRUE(fs::exists(fs::symlink_status(moved)));
        fs::remove(moved);
        fs::remove_all(d);
        exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
      }
    }
  }
}

// Another space's row may still hold the inode of a file the user deleted there, not yet
// scanned, which the file system then gave to a placeholder: a move of that placeholder within
// its own space is still a move, not a file another space took.
TEST_F(FreedMoves, AFreedFileMovedInItsSpaceKeepsItsNodeBesideAStaleRowOfItsInodeElsewhere) {
  for (const Order& o : kOrders) {
    SCOPED_TRACE(o.what);
    const fs::path d = root() / "Mine" / "docs";
    const std::int64_t id = freed(folder(kMineRoot, d), d / "a.bin");
    const fs::path gone = root() / "Team folders" / "Design" / "old.bin";
    const std::int64_t stale = freed(kDesignRoot, gone);
    fs::remove(gone);
    exec(fmt::format("UPDATE items SET file_id = {} WHERE id = {}",
                     store::stored_file_id(inode_of(d / "a.bin")), stale));
    const fs::path moved = root() / "Mine" / "b.bin";
    fs::rename(d / "a.bin", moved);

    see(o.seen, d / "a.bin", moved);

    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE op = 4 AND "
                                    "item_id = {}",
                                    id)),
              0)
        << "the server's only copy is deleted: " << uploads();
    EXPECT_EQ(item(id).name, "b.bin");
    EXPECT_EQ(item(id).parent_id, kMineRoot);
    EXPECT_TRUE(fs::exists(fs::symlink_status(moved)));
    fs::remove(moved);
    fs::remove_all(d);
    exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
  }
}

// What is really gone is still deleted: nothing else under the root is that file.
TEST_F(FreedMoves, AFreedFileThatIsGoneIsStillDeleted) {
  struct GoneCase {
    const char* what;
    std::function<void(const fs::path& p)> make;
  } cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      // Its inode number now names another file (reused), of other size and time.
      {"deleted, its inode now another file's",
       [this](const fs::path& p) {
         write_text(root() / "Mine" / "other.txt", "other content");
         exec(fmt::format("UPDATE items SET file_id = {} WHERE name = 'a.bin'",
                          store::stored_file_id(inode_of(root() / "Mine" / "other.txt"))));
         fs::remove(p);
       }},
  };
  for (const GoneCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = root() / "Mine" / "a.bin";
    freed(kMineRoot, p);
    c.make(p);
    auto done = scan_changed_paths(engine(), {{local::BatchKind::Path, p}});
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(deletes(), 1) << uploads();
    EXPECT_EQ(rows_named("a.bin"), 0);
    fs::remove(root() / "Mine" / "other.txt");
    exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
  }
}

// A folder holding a freed file, deleted: the inode it had soon names a folder the user makes
// next, here or in another space, which holds none of its files. That folder is no move of it,
// and nothing is put back (scenario seed 82107: a deleted folder came back in place of a folder
// just made in a team space, carrying it off).
TEST_F(FreedMoves, AFolderHoldingAFreedFileThatIsGoneIsStillDeleted) {
  for (const Order& o : kOrders) {
    for (const char* made : {"Team folders/Design/2024", "Mine/2024"}) {
      SCOPED_TRACE(fmt::format("{}, {}", o.what, made));
      const fs::path d = root() / "Mine" / "docs";
      const std::int64_t docs = folder(kMineRoot, d);
      freed(docs, d / "a.bin");
      fs::remove_all(d);
      fs::create_directories(root() / made / "sub");
      exec(fmt::format("UPDATE items SET file_id = {} WHERE id = {}",
                       store::stored_file_id(inode_of(root() / made)), docs));

      see(o.seen, d, root() / made);
      EXPECT_EQ(deletes(), 1) << uploads();
      EXPECT_FALSE(fs::exists(fs::symlink_status(d)));
      EXPECT_TRUE(fs::exists(root() / made / "sub"));
      EXPECT_FALSE(told("put back"));
      fs::remove_all(root() / made);
      exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
    }
  }
}

// A freed file renamed, and a new file made at its old name before the scan saw either: the
// new file is a new item, and the freed file's row follows it to its new name. Taken for a new
// version of the freed file, the new bytes replaced the server's content and the placeholder,
// left without a row, went as a leftover (scenario seed 88056).
TEST_F(FreedMoves, ANewFileAtAFreedFilesOldNameIsNewAndTheFreedFileMoves) {
  for (const Order& o : kOrders) {
    SCOPED_TRACE(o.what);
    const fs::path old_name = root() / "Mine" / "résumé.txt";
    const fs::path new_name = root() / "Mine" / "x.y.z";
    const std::int64_t id = freed(kMineRoot, old_name, 4);
    fs::rename(old_name, new_name);
    std::ofstream(old_name, std::ios::binary) << "new bytes";

    see(o.seen, old_name, new_name);
    if (o.seen != Seen::FullScan) full_scan();  // what a batch left is met by the next scan
    EXPECT_EQ(item(id).name, "x.y.z") << uploads();
    EXPECT_TRUE(local::has_placeholder_mark(root(), new_name));
    EXPECT_EQ(int_value(fmt::format(
                  "SELECT count(*) FROM items WHERE name = 'résumé.txt' AND node_id IS NULL")),
              1)
        << uploads();
    EXPECT_EQ(int_value(fmt::format(
                  "SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 1", id)),
              0)
        << uploads();
    fs::remove(old_name);
    fs::remove(new_name);
    exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
  }
}

// The user deletes a synced file (or moves it to the freed file's name) and renames a freed file
// onto its name, all before a scan. The freed file holds none of the synced file's content: its
// row moves to the name, and what stands at its old name goes up. Taken as the synced file's
// placeholder, two rows held one inode, the freed file's node was left behind and a new file at
// its old name was held back at every scan (scenario seed 94268).
TEST_F(FreedMoves, AFreedFileRenamedOntoASyncedFilesNameIsItsMoveNeverThatFilesPlaceholder) {
  const fs::path dotfile = root() / "Mine" / ".dotfile";
  const fs::path notes = root() / "Mine" / "notes.md";
  const struct {
    const char* what;
    std::function<void()> act;
    bool synced_deleted;  // else the synced file is what stands at the freed file's old name
  } cases[] = {
      {"the synced file deleted, a new file at the freed one's name",
       [&] {
         fs::remove(notes);
         fs::rename(dotfile, notes);
         write_text(dotfile, "new bytes");
       },
       true},
      {"the two swapped",
       [&] {
         fs::rename(notes, root() / "Mine" / "swap");
         fs::rename(dotfile, notes);
         fs::rename(root() / "Mine" / "swap", dotfile);
       },
       false},
  };
  for (const auto& c : cases) {
    for (const Order& o : kOrders) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, o.what));
      const std::int64_t freed_id = freed(kMineRoot, dotfile, 4);
      const std::int64_t synced_id = synced_file(kMineRoot, "notes.md", "notes");
      c.act();

      // What a batch left is met by the next scan, and no scan asks for itself for ever.
      see_settled(o.seen, dotfile, notes);
      EXPECT_FALSE(engine().rescan_requested.load()) << "a scan asks for itself again";

      EXPECT_EQ(item(freed_id).name, "notes.md") << uploads();
      EXPECT_EQ(item(freed_id).local_state, store::LocalState::Placeholder);
      EXPECT_EQ(int_value(fmt::format(
                    "SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 3", freed_id)),
                1)
          << uploads();
      EXPECT_EQ(int_value("SELECT count(*) FROM (SELECT file_id FROM items WHERE file_id IS NOT "
                          "NULL GROUP BY file_id HAVING count(*) > 1)"),
                0)
          << "two rows hold one file";
      EXPECT_EQ(int_value(fmt::format(
                    "SELECT count(*) FROM items i JOIN queue_upload q ON q.item_id = i.id WHERE "
                    "i.name = '.dotfile' AND i.file_id = {} AND q.op IN (1, 3)",
                    store::stored_file_id(inode_of(dotfile)))),
                1)
          << "what stands at the freed file's old name is held back: " << uploads();
      if (c.synced_deleted) {
        EXPECT_EQ(
            int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 4",
                                  synced_id)),
            1)
            << uploads();
      }
      fs::remove(dotfile);
      fs::remove(notes);
      exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
    }
  }
}

// The same rename onto a row's name, where that row's own file is not gone: a freed file the user
// moved to another space or to a name the scan passes over, or a file whose download has not
// made it yet. Its node is never deleted for the rename.
TEST_F(FreedMoves, AFreedFileRenamedOntoANameWhoseFileStandsElsewhereDeletesNothing) {
  const fs::path dotfile = root() / "Mine" / ".dotfile";
  const fs::path notes = root() / "Mine" / "notes.md";
  const struct {
    const char* what;
    fs::path away;  // where the row's own file goes first; empty: it was never made
  } cases[] = {
      {"moved to another space", root() / "Team folders" / "Design" / "notes.md"},
      {"renamed to a name the scan passes over", root() / "Mine" / "notes.tmp"},
      {"never made, its download queued", {}},
  };
  for (const auto& c : cases) {
    for (const Order& o : kOrders) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, o.what));
      const std::int64_t freed_id = freed(kMineRoot, dotfile, 4);
      const std::int64_t other_id = freed(kMineRoot, notes, 7);
      if (c.away.empty()) {
        fs::remove(notes);
        exec(fmt::format(
            "UPDATE items SET file_id = NULL, local_size = NULL, local_mtime = NULL "
            "WHERE id = {0}; INSERT INTO queue_download (item_id, priority) VALUES ({0}, 0)",
            other_id));
      } else {
        fs::rename(notes, c.away);
      }
      fs::rename(dotfile, notes);

      see_settled(o.seen, dotfile, notes);

      EXPECT_EQ(int_value(fmt::format(
                    "SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 4", other_id)),
                0)
          << "a file the user never deleted is deleted: " << uploads();
      EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", other_id)), 1);
      EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", freed_id)), 1);
      if (!c.away.empty()) fs::remove(c.away);
      fs::remove(dotfile);
      fs::remove(notes);
      exec(
          "DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload; "
          "DELETE FROM queue_download");
    }
  }
}

// Renamed to a name the scan passes over, a freed file is never met where it went: the new file
// at its old name is scanned as the walk finds it, and no scan asks for another.
TEST_F(FreedMoves, AFreedFileRenamedToAnIgnoredNameAsksForNoEndlessScans) {
  const fs::path old_name = root() / "Mine" / "report.txt";
  freed(kMineRoot, old_name, 4);
  fs::rename(old_name, root() / "Mine" / "report.tmp");
  std::ofstream(old_name, std::ios::binary) << "new bytes";
  full_scan();
  for (int i = 0; i < 2 && engine().rescan_requested.exchange(false); ++i) full_scan();
  EXPECT_FALSE(engine().rescan_requested.load()) << "a scan asks for itself again";
}

// The inode of a deleted folder that held no freed file soon names the next folder the user
// makes; its birth time, which the scan keeps, tells the two apart. The deleted folder's node is
// deleted where it stood, not carried to the new folder, while a folder truly moved still moves
// (scenario seed 82139: a file another device had just written into the deleted folder went into
// the new one).
TEST_F(FreedMoves, AFolderMadeOnADeletedFoldersInodeIsNoMoveOfIt) {
  const struct {
    const char* what;
    bool made_anew;
  } shapes[] = {{"a folder made on its inode", true}, {"the folder moved", false}};
  for (const auto& shape : shapes) {
    for (const Order& o : kOrders) {
      // Its old name seen first, a folder that holds no freed file is deleted and made again.
      if (!shape.made_anew && o.seen == Seen::OldThenNew) continue;
      SCOPED_TRACE(fmt::format("{}, {}", shape.what, o.what));
      const fs::path d = root() / "Mine" / "docs";
      const fs::path made = root() / "Mine" / "2024";
      const std::int64_t docs = folder(kMineRoot, d);
      full_scan();
      ASSERT_EQ(
          int_value(fmt::format("SELECT count(*) FROM folder_births WHERE item_id = {}", docs)), 1);
      if (shape.made_anew) {
        fs::remove_all(d);
        fs::create_directories(made / "sub");
        // The file system gives the new folder the deleted one's inode; the deleted one was
        // made earlier.
        exec(fmt::format(
            "UPDATE items SET file_id = {0} WHERE id = {1}; UPDATE folder_births SET file_id = "
            "{0}, birth = birth - 1 WHERE item_id = {1}",
            store::stored_file_id(inode_of(made)), docs));
      } else {
        fs::rename(d, made);
      }

      see(o.seen, d, made);
      EXPECT_EQ(deletes(), shape.made_anew ? 1 : 0) << uploads();
      EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload WHERE op = 3"),
                shape.made_anew ? 0 : 1)
          << uploads();
      EXPECT_FALSE(fs::exists(fs::symlink_status(d)));
      EXPECT_TRUE(fs::is_directory(made));
      fs::remove_all(made);
      exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
    }
  }
}

// An empty file holds nothing that only the server has: it moves to the other space as a new
// item there, whether the user made it (no attribute) or the pull did (a placeholder on disk),
// alone or inside a moved folder, and the old space deletes its node once the new one owns it.
// It no longer carries the placeholder mark, which its upload refuses.
TEST_F(FreedMoves, AnEmptyFileMovedToAnotherSpaceMovesThere) {
  struct Shape {
    const char* what;
    bool in_folder;
    bool made_by_pull;
  } shapes[] = {{"the user's empty file", false, false},
                {"an empty file the pull made", false, true},
                {"a folder holding the user's empty file", true, false},
                {"a folder holding an empty file the pull made", true, true}};
  const std::string design = fmt::format(" AND space_id = {}", kDesignBlob);
  const std::string mine = fmt::format(" AND space_id = {}", kMineBlob);
  for (const Shape& s : shapes) {
    for (const Order& o : kOrders) {
      SCOPED_TRACE(fmt::format("{}, {}", s.what, o.what));
      const fs::path from = root() / "Mine" / (s.in_folder ? "docs" : "e.txt");
      const fs::path to = root() / "Team folders" / "Design" / from.filename();
      const std::int64_t parent = s.in_folder ? folder(kMineRoot, from) : kMineRoot;
      const fs::path file = s.in_folder ? from / "e.txt" : from;
      if (s.made_by_pull) {
        freed(parent, file, 0);
        ASSERT_TRUE(local::has_placeholder_mark(root(), file));
      } else {
        synced_file(parent, "e.txt", "");
      }
      fs::rename(from, to);

      see(o.seen, from, to);
      // The scans the engine asked for, as the sync loop runs them.
      for (int i = 0; i < 2 && engine().rescan_requested.exchange(false); ++i) full_scan();
      EXPECT_FALSE(engine().rescan_requested.load()) << "a scan asks for itself again";

      EXPECT_FALSE(told("put back")) << ::testing::PrintToString(lines());
      EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
      const fs::path moved = s.in_folder ? to / "e.txt" : to;
      EXPECT_TRUE(fs::exists(fs::symlink_status(moved)));
      EXPECT_FALSE(local::has_placeholder_mark(root(), moved));
      EXPECT_EQ(deletes(), 1) << uploads();
      EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE parent_id IS NOT NULL" + mine), 0);
      EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'e.txt'" + design), 1);
      EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload WHERE op = 1 AND item_id IN "
                          "(SELECT id FROM items WHERE name = 'e.txt'" +
                          design + ")"),
                1)
          << uploads();
      fs::remove_all(from);
      fs::remove_all(to);
      exec("DELETE FROM items WHERE parent_id IS NOT NULL; DELETE FROM queue_upload");
      engine().rescan_requested.store(false);
    }
  }
}

// Only content the server alone holds is put back: a downloaded file moves to the other space
// as its own bytes, and the old space deletes its node.
TEST_F(FreedMoves, ADownloadedFileMovedToAnotherSpaceStillMoves) {
  const std::int64_t id = synced_file(kMineRoot, "a.txt", "mine");
  const fs::path moved = root() / "Team folders" / "Design" / "a.txt";
  fs::rename(path_of(id), moved);
  full_scan();
  EXPECT_EQ(deletes(), 1);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE space_id = " + std::string(kDesignBlob) +
                      " AND name = 'a.txt'"),
            1);
  EXPECT_TRUE(fs::exists(moved));
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
