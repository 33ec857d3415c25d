// Entries without a row under their name: moves recognised by inode, new items, and what a
// read-only space does instead.
#include "engine/scan/reconcile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "local/placeholder.hpp"
#include "scan_fixture.hpp"
#include "store/items.hpp"
#include "without_permission_override.hpp"

namespace zimbrel::core::engine::testing {
namespace {

namespace fs = std::filesystem;
using store::LocalState;
using ::zimbrel::testing::WithoutPermissionOverride;

class ReconcileTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    add_spaces();
  }
  int mode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
};

TEST_F(ReconcileTest, MovesAreRecognisedByInodeWhenTheOldPlaceNoLongerShowsTheEntry) {
  enum Outcome { Moved, New };
  struct Case {
    const char* name;
    std::function<void(const fs::path& mine)> act;  // from "Mine/f.txt" and "Mine/D/"
    const char* new_name;                           // where the entry ends up, below "Mine"
    Outcome expected;
  } cases[] = {
      {"renamed", [](const fs::path& m) { fs::rename(m / "f.txt", m / "g.txt"); }, "g.txt", Moved},
      {"into a folder", [](const fs::path& m) { fs::rename(m / "f.txt", m / "D" / "f.txt"); },
       "D/f.txt", Moved},
      {"renamed and edited",
       [](const fs::path& m) {
         fs::rename(m / "f.txt", m / "g.txt");
         std::ofstream(m / "g.txt", std::ios::app) << "more";
       },
       "g.txt", New},
      {"hard link",
       [](const fs::path& m) {
         ASSERT_EQ(::link((m / "f.txt").c_str(), (m / "g.txt").c_str()), 0);
       },
       "g.txt", New},
      // A change of letter case moves at once, even where the old name still shows the inode.
      {"case only",
       [](const fs::path& m) {
         ASSERT_EQ(::link((m / "f.txt").c_str(), (m / "F.txt").c_str()), 0);
       },
       "F.txt", Moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mine = root() / "Mine";
    const std::int64_t folder = synced_folder(kMineRoot, "D");
    const std::int64_t file = synced_file(kMineRoot, "f.txt");
    c.act(mine);
    if (fs::exists(mine / c.new_name)) set_mtime(mine / c.new_name, kFileTime);
    const std::string previous = "Mine/f.txt";
    const ScanCounts counts = full_scan();
    if (c.expected == Moved) {
      EXPECT_EQ(counts.moved, 1);
      EXPECT_EQ(counts.created, 0);
      EXPECT_EQ(path_of(file), mine / c.new_name);
      EXPECT_EQ(text_value(fmt::format("SELECT op || ':' || previous_path FROM queue_upload "
                                       "WHERE item_id = {}",
                                       file)),
                "3:" + previous);
      EXPECT_EQ(
          int_value(fmt::format("SELECT count(*) FROM items WHERE id = {} AND scan_gen > 0", file)),
          1);
    } else {
      EXPECT_EQ(counts.moved, 0);
      EXPECT_EQ(counts.created, 1);
      EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE item_id = {} AND "
                                      "op = 3",
                                      file)),
                0);
    }
    fs::remove_all(mine / "D");
    for (const auto& e : fs::directory_iterator(mine)) fs::remove_all(e.path());
    exec(
        fmt::format("DELETE FROM items WHERE id >= {}; DELETE FROM queue_upload; DELETE FROM "
                    "transfer_activity",
                    folder));
  }
}

TEST_F(ReconcileTest, AMovedFolderIsDescendedIntoAndANeverUploadedItemGetsNoMove) {
  const std::int64_t folder = synced_folder(kMineRoot, "Photos");
  const std::int64_t inside = synced_file(folder, "a.jpg");
  const std::int64_t target = synced_folder(kMineRoot, "Archive");
  const std::int64_t draft = synced_file(kMineRoot, "draft.txt");
  exec(fmt::format("UPDATE items SET node_id = NULL, local_state = 2 WHERE id = {}", draft));
  fs::rename(path_of(folder), path_of(target) / "Photos 2024");
  fs::rename(path_of(draft), root() / "Mine" / "final.txt");
  std::ofstream(path_of(target) / "Photos 2024" / "b.jpg") << "b";

  EXPECT_EQ(full_scan(), (ScanCounts{.created = 1, .moved = 2}));
  EXPECT_EQ(item(folder).parent_id, target);
  EXPECT_EQ(item(folder).name, "Photos 2024");
  EXPECT_EQ(path_of(inside), path_of(target) / "Photos 2024" / "a.jpg");
  EXPECT_EQ(item(draft).name, "final.txt");
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 3",
                                  draft)),
            0);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'b.jpg'"), 1);
  auto got = lines();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"changed Mine/Archive/Photos 2024 1",
                                           "changed Mine/Archive/Photos 2024/b.jpg 2",
                                           "changed Mine/final.txt 2"}));
}

// An upload that found its file gone (renamed before the job could read it) dropped its row;
// the move brings it back, so the content does not wait for the next full scan.
TEST_F(ReconcileTest, AMovedFileWithLocalChangesAndNoUploadQueuedGetsOne) {
  const std::int64_t edited = synced_file(kMineRoot, "edited.txt");
  const std::int64_t uploading = synced_file(kMineRoot, "uploading.txt");
  const std::int64_t synced = synced_file(kMineRoot, "synced.txt");
  exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", edited));
  exec(fmt::format("UPDATE items SET local_state = 3 WHERE id = {}", uploading));
  for (const char* name : {"edited.txt", "uploading.txt", "synced.txt"}) {
    fs::rename(root() / "Mine" / name, root() / "Mine" / (std::string("renamed ") + name));
  }

  EXPECT_EQ(full_scan().moved, 3);

  const auto ops = [&](std::int64_t id) {
    return text_value(fmt::format(
        "SELECT group_concat(op, ',') FROM (SELECT op FROM queue_upload WHERE item_id = {} "
        "ORDER BY op)",
        id));
  };
  EXPECT_EQ(ops(edited), "1,3");
  EXPECT_EQ(ops(uploading), "1,3");
  EXPECT_EQ(ops(synced), "3");
}

TEST_F(ReconcileTest, AFolderIsNeverMovedIntoItself) {
  const std::int64_t outer = synced_folder(kMineRoot, "Outer");
  const std::int64_t inner = synced_folder(outer, "Inner");
  const std::uint64_t inode = inode_of(path_of(outer));
  // Its old place no longer shows it, so only the ancestor test stops the move.
  fs::rename(path_of(outer), root() / "Mine" / "Elsewhere");
  ScanContext ctx = context(kMineBlob);
  LocalEntry entry;
  entry.file_id = inode;
  entry.is_dir = true;
  entry.name = "Outer";
  std::vector<std::int64_t> subfolders;
  {
    store::Tx tx = db_->lock();
    auto done = reconcile_new_entry(ctx, tx.connection(), inner, "Outer", store::ItemKind::Folder,
                                    entry, subfolders);
    ASSERT_TRUE(done) << done.error().text();
  }
  EXPECT_EQ(ctx.counts, ScanCounts{});
  EXPECT_EQ(item(outer).parent_id, kMineRoot);
  EXPECT_TRUE(subfolders.empty());
  EXPECT_TRUE(changes().records.empty());
}

// The inode of a row whose entry is gone may be given to a new entry: a file is new unless its
// size and time match, a folder with no birth time kept (a database from before they were kept,
// or a file system that keeps none) is taken as moved. One with a birth time is told apart by
// it (FreedMoves.AFolderMadeOnADeletedFoldersInodeIsNoMoveOfIt).
TEST_F(ReconcileTest, AReusedInodeMakesANewFileButMovesAFolder) {
  const std::int64_t old_file = synced_file(kMineRoot, "old.txt");
  const std::int64_t old_folder = synced_folder(kMineRoot, "OldDir");
  std::ofstream(root() / "Mine" / "fresh.txt") << "something else";
  fs::create_directory(root() / "Mine" / "FreshDir");
  exec(fmt::format("UPDATE items SET file_id = {} WHERE id = {}",
                   store::stored_file_id(inode_of(root() / "Mine" / "fresh.txt")), old_file));
  exec(fmt::format("UPDATE items SET file_id = {} WHERE id = {}",
                   store::stored_file_id(inode_of(root() / "Mine" / "FreshDir")), old_folder));
  fs::remove(root() / "Mine" / "old.txt");
  fs::remove(root() / "Mine" / "OldDir");

  EXPECT_EQ(full_scan(), (ScanCounts{.created = 1, .moved = 1, .deleted = 1}));
  EXPECT_EQ(item(old_folder).name, "FreshDir");
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", old_file)), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'fresh.txt' AND local_state = 2"),
            1);
}

TEST_F(ReconcileTest, TheRootOfASpaceIsNeverTakenAsMoved) {
  fs::create_directory(root() / "Mine" / "Copy");
  exec(fmt::format("UPDATE items SET file_id = {} WHERE id = {}",
                   store::stored_file_id(inode_of(root() / "Mine" / "Copy")), kMineRoot));
  EXPECT_EQ(full_scan().created, 1);
  EXPECT_EQ(item(kMineRoot).parent_id, std::nullopt);
}

TEST_F(ReconcileTest, AMoveInAReadOnlySpaceIsPutBackOnDisk) {
  const std::int64_t folder = synced_folder(kDesignRoot, "Specs");
  const std::int64_t file = synced_file(kDesignRoot, "plan.pdf");
  fs::rename(path_of(file), path_of(folder) / "moved.pdf");
  // Folders of a read-only space are kept at 0555; the move back opens both for the step.
  fs::permissions(path_of(folder), fs::perms(0555));
  fs::permissions(path_of(kDesignRoot), fs::perms(0555));

  EXPECT_EQ(full_scan(), (ScanCounts{.reverted = 1}));
  EXPECT_TRUE(fs::exists(path_of(file)));
  EXPECT_FALSE(fs::exists(path_of(folder) / "moved.pdf"));
  EXPECT_EQ(item(file).parent_id, kDesignRoot);
  EXPECT_EQ(mode(path_of(folder)), 0555);
  EXPECT_EQ(mode(path_of(kDesignRoot)), 0555);
  EXPECT_EQ(uploads(), "");
  EXPECT_TRUE(engine().rescan_requested.load());
}

// The rename back never replaces: with another entry at the old place the moved entry is kept
// aside as a new one would be.
TEST_F(ReconcileTest, AMoveBackNeverReplacesWhatTookTheOldPlace) {
  const std::int64_t file = synced_file(kDesignRoot, "plan.pdf");
  fs::rename(path_of(file), root() / "Team folders" / "Design" / "renamed.pdf");
  std::ofstream(path_of(file)) << "newcomer";

  // The moved entry is kept aside as new; the newcomer, a changed version of the item, too.
  EXPECT_EQ(full_scan(), (ScanCounts{.reverted = 2}));
  EXPECT_FALSE(fs::exists(root() / "Team folders" / "Design" / "renamed.pdf"));
  const std::string copy = text_value(
      "SELECT copy_path FROM conflicts WHERE original_path = "
      "'Team folders/Design/renamed.pdf' AND item_id IS NULL");
  std::ifstream left(root() / copy);
  std::string content;
  left >> content;
  EXPECT_EQ(content, "data");
  const std::string newcomer =
      text_value(fmt::format("SELECT copy_path FROM conflicts WHERE item_id = {}", file));
  std::ifstream kept(root() / newcomer);
  kept >> content;
  EXPECT_EQ(content, "newcomer");
  // The item itself is the server's version again.
  EXPECT_EQ(item(file).local_state, LocalState::Placeholder);
}

TEST_F(ReconcileTest, AFailedMoveBackIsReportedAndAsksForARescan) {
  const std::int64_t folder = synced_folder(kDesignRoot, "Gone");
  const std::int64_t file = synced_file(folder, "plan.pdf");
  fs::rename(path_of(file), root() / "Team folders" / "Design" / "plan.pdf");
  fs::remove(path_of(folder));
  ScanContext ctx = context(kDesignBlob);
  LocalEntry entry;
  static_cast<LocalStat&>(entry) = *stat_local(root() / "Team folders" / "Design" / "plan.pdf");
  entry.name = "plan.pdf";
  std::vector<std::int64_t> subfolders;
  {
    store::Tx tx = db_->lock();
    auto done = reconcile_new_entry(ctx, tx.connection(), kDesignRoot, "plan.pdf",
                                    store::ItemKind::File, entry, subfolders);
    ASSERT_TRUE(done) << done.error().text();
  }
  EXPECT_EQ(ctx.counts, (ScanCounts{.reverted = 1}));
  EXPECT_EQ(describe(changes()),
            std::vector<std::string>{"problem 4: cannot move Team folders/Design/plan.pdf back: "
                                     "No such file or directory (os error 2)"});
  EXPECT_TRUE(changes().rescan);
}

TEST_F(ReconcileTest, ANewEntryInAReadOnlySpaceIsKeptAsAConflictCopy) {
  std::ofstream(root() / "Team folders" / "Design" / "notes.txt") << "mine";
  EXPECT_EQ(full_scan(), (ScanCounts{.reverted = 1}));
  EXPECT_FALSE(fs::exists(root() / "Team folders" / "Design" / "notes.txt"));
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE space_id = " + std::string(kDesignBlob) +
                      " AND parent_id IS NOT NULL"),
            0);
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts WHERE item_id IS NULL AND kind = 1"), 1);
  const std::string copy = text_value("SELECT copy_path FROM conflicts");
  EXPECT_TRUE(fs::exists(root() / copy)) << copy;
  EXPECT_EQ(copy.rfind("Mine/Conflicts/Design/notes (conflict from laptop, ", 0), 0u) << copy;
}

// A file the user moves from a space this device may write into a read-only one: the read-only
// space keeps it aside in the personal space's conflicts folder, where it is the personal
// space's (moved there as a node, or a new item there), and the space it left keeps no row of
// it. Every full scan after finds nothing left to do (scenario seed 86206: an empty file the
// pull had made kept the placeholder mark, the conflicts folder holding it was taken for what a
// failed page left, and neither space took the file).
TEST_F(ReconcileTest, AFileMovedIntoAReadOnlySpaceIsKeptAsideAndLeavesItsSpace) {
  const std::string build_blob = "x'03000000000000000000000000000000'";
  fs::create_directories(root() / "Team folders" / "Build");
  exec(fmt::format(
      "INSERT INTO spaces (id, kind, permission, name, root_node_id, root_item_id, local_dir, "
      "synced_once) VALUES ({0}, 1, 1, 'Build', x'00000000000000000000000000000003', 3, "
      "'Team folders/Build', 1); INSERT INTO items (id, space_id, node_id, parent_id, name, kind, "
      "local_state, file_id) VALUES (3, {0}, x'00000000000000000000000000000003', NULL, "
      "'Team folders/Build', 0, 1, {1});",
      build_blob, store::stored_file_id(inode_of(root() / "Team folders" / "Build"))));
  const struct {
    const char* what;
    std::string content;
    bool made_by_pull;  // an empty file the pull made keeps the placeholder mark
  } files[] = {{"a file", "data", false},
               {"an empty file", "", false},
               {"an empty file the pull made", "", true}};
  for (const std::int64_t from : {kMineRoot, std::int64_t{3}}) {
    for (const auto& f : files) {
      SCOPED_TRACE(fmt::format("{} from {}", f.what,
                               from == kMineRoot ? "the personal space" : "a team space"));
      if (f.made_by_pull) {
        const store::Item made{.parent_id = from, .kind = store::ItemKind::File, .size = 0};
        ASSERT_TRUE(local::create_placeholder_file(root(), path_of(from) / "notes.md", made, 022));
      }
      const std::int64_t file = synced_file(from, "notes.md", f.content);
      fs::rename(path_of(file), root() / "Team folders" / "Design" / "notes.md");

      full_scan();
      for (int i = 0; i < 3 && engine().rescan_requested.exchange(false); ++i) full_scan();
      const std::string copy = text_value("SELECT copy_path FROM conflicts WHERE item_id IS NULL");
      ASSERT_TRUE(fs::exists(root() / copy)) << copy;
      EXPECT_FALSE(local::has_placeholder_mark(root(), root() / copy));
      // The copy is an item of the personal space; the space the file left holds no row of it.
      EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE space_id = {} AND name "
                                      "LIKE 'notes (conflict from%'",
                                      kMineBlob)),
                1)
          << uploads();
      EXPECT_EQ(
          int_value(fmt::format(
              "SELECT count(*) FROM items WHERE space_id != {} AND name = 'notes.md'", kMineBlob)),
          0)
          << uploads();
      EXPECT_EQ(full_scan(), ScanCounts{});
      exec("DELETE FROM conflicts; DELETE FROM queue_upload");
      fs::remove_all(root() / "Mine" / "Conflicts");
      exec("DELETE FROM items WHERE parent_id IS NOT NULL");
    }
  }
}

// A name not in composed form, new in a read-only space whose folders are kept at 0555: the
// rename to the composed name opens the folder for the step, as every change the engine makes
// there does, and the entry is then kept aside as any new one there (scenario seed 82078: the
// file stayed, told as a name that cannot be composed, and never reached any device).
TEST_F(ReconcileTest, ADecomposedNameNewInAReadOnlySpaceIsKeptAsAConflictCopy) {
  const std::int64_t folder = synced_folder(kDesignRoot, "Specs");
  std::ofstream(path_of(folder) / "re\xCC\x81sume\xCC\x81.txt") << "mine";
  fs::permissions(path_of(folder), fs::perms(0555));
  {
    WithoutPermissionOverride as_another_user;
    ASSERT_TRUE(as_another_user.held());
    EXPECT_EQ(full_scan(), (ScanCounts{.reverted = 1}));
  }
  EXPECT_TRUE(fs::is_empty(path_of(folder)));
  EXPECT_EQ(mode(path_of(folder)), 0555);
  const std::string copy = text_value("SELECT copy_path FROM conflicts WHERE item_id IS NULL");
  std::ifstream kept(root() / copy);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "mine") << copy;
}

TEST_F(ReconcileTest, AnEditInAReadOnlySpaceIsKeptAsideAndTheServerVersionComesBack) {
  const std::int64_t file = synced_file(kDesignRoot, "plan.pdf");
  std::ofstream(path_of(file), std::ios::app) << " edited";
  EXPECT_EQ(full_scan(), (ScanCounts{.reverted = 1}));
  const store::ItemRow row = item(file);
  EXPECT_EQ(row.local_state, LocalState::Placeholder);
  EXPECT_EQ(int_value(fmt::format("SELECT priority FROM queue_download WHERE item_id = {}", file)),
            0);
  EXPECT_EQ(int_value(fmt::format("SELECT item_id FROM conflicts", file)), file);
  const std::string copy = text_value("SELECT copy_path FROM conflicts");
  std::ifstream kept(root() / copy);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "data edited");
  EXPECT_EQ(uploads(), "");
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
