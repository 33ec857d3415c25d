// The full scan and the check that puts space folders back where they belong.
#include "engine/scan/space_roots.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "conflicts/conflicts_fixture.hpp"
#include "engine/scan/full_scan.hpp"
#include "engine/scan/full_scan_blocking.hpp"
#include "runtime/runtime.hpp"
#include "scan_fixture.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine::testing {
namespace {

namespace fs = std::filesystem;

// Disturbs the folders of two spaces on disk and in the database, then verifies what the root
// check and the full scan make of it. SetUp gives each space one synced file, so an untouched tree
// leaves both with nothing to do. A typical test changes the disk, runs check() or a scan, and
// reads the outcome back from the disk, the item rows and the collected change records. The check
// reports true when it puts back or restores a folder; merely recording a new inode reports false.
// The fixture is set up once per test, so looping tests undo each case before the next.
class SpaceRootsTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    add_spaces();
    design_file_ = synced_file(kDesignRoot, "plan.pdf");
    mine_file_ = synced_file(kMineRoot, "notes.txt");
  }
  // False means either that nothing was done or that the check failed, but a failure is also
  // recorded by EXPECT_TRUE, so EXPECT_FALSE(check()) cannot hide an error.
  bool check() {
    auto acted = check_space_roots(engine(), changes());
    EXPECT_TRUE(acted) << acted.error().text();
    return acted.value_or(false);
  }
  // `depth` nested folders below the sync root: "n1/n2/.../n<depth>".
  fs::path nest(std::size_t depth) {
    fs::path p = root();
    for (std::size_t i = 1; i <= depth; ++i) p /= "n" + std::to_string(i);
    fs::create_directories(p);
    return p;
  }

  // Computed from the sync root rather than looked up, so it still names the place the folder
  // belongs while the folder is moved away or deleted.
  fs::path design() const { return root() / "Team folders" / "Design"; }
  std::int64_t design_file_ = 0;
  std::int64_t mine_file_ = 0;
};

TEST_F(SpaceRootsTest, FoldersInPlaceAreLeftAlone) {
  EXPECT_FALSE(check());
  EXPECT_TRUE(changes().records.empty());
  EXPECT_EQ(full_scan(), ScanCounts{});
}

// Both the parent and the name change here. A rename keeps the inode, which is what
// find_moved_folder is given to search for.
TEST_F(SpaceRootsTest, AMovedTeamFolderIsPutBack) {
  engine().english = false;  // the labels and messages are English in every locale
  fs::create_directory(root() / "Elsewhere");
  fs::rename(design(), root() / "Elsewhere" / "Mine now");
  EXPECT_TRUE(check());
  EXPECT_TRUE(fs::exists(design() / "plan.pdf"));
  EXPECT_FALSE(fs::exists(root() / "Elsewhere" / "Mine now"));
  EXPECT_EQ(describe(changes()),
            std::vector<std::string>{
                "problem 7: Team folder \"Design\", cannot be moved or renamed; it was put back"});
}

TEST_F(SpaceRootsTest, ADeletedPersonalFolderIsRestoredFromTheServer) {
  fs::remove_all(root() / "Mine");
  EXPECT_TRUE(check());
  EXPECT_TRUE(fs::is_directory(root() / "Mine"));
  EXPECT_TRUE(fs::exists(root() / "Mine" / "notes.txt"));
  // The file's name is back on disk, but its row says placeholder: the restore does not mark the
  // content as present locally.
  EXPECT_EQ(item(mine_file_).local_state, store::LocalState::Placeholder);
  const auto got = describe(changes());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(),
            "problem 7: Your personal folder cannot be deleted; it was restored from the server");
}

TEST_F(SpaceRootsTest, TheSearchReachesDepth33ButNot34) {
  struct Case {
    std::size_t depth;  // of the moved folder below the sync root
    bool found;
  } cases[] = {{33, true}, {34, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    // nest() makes one level fewer than the case's depth, as the folder itself is the last: n1 to
    // n32 plus "Design" is depth 33.
    const fs::path moved = nest(c.depth - 1) / "Design";
    fs::rename(design(), moved);
    // The check of the case before left its message here; without the clear, back() could read
    // that one if this check added none.
    changes().records.clear();
    EXPECT_TRUE(check());
    EXPECT_TRUE(fs::is_directory(design()));
    EXPECT_EQ(fs::exists(moved), !c.found);
    const std::string message = describe(changes()).back();
    EXPECT_EQ(message.find("put back") != std::string::npos, c.found) << message;
    EXPECT_EQ(message.find("restored from the server") != std::string::npos, !c.found) << message;
    // When the search gave up, the moved original is still under n1 beside the restored folder; it
    // goes before the next check looks at the tree.
    fs::remove_all(root() / "n1");
    if (!c.found) {
      // The restored folder has a new inode: the next check records it and acts no more.
      EXPECT_FALSE(check());
      EXPECT_EQ(item(kDesignRoot).file_id, store::stored_file_id(inode_of(design())));
    }
  }
}

TEST_F(SpaceRootsTest, TheSearchStopsAfter100000Entries) {
  fs::create_directories(root() / "a" / "b");
  fs::create_directories(root() / "big");
  fs::rename(design(), root() / "a" / "b" / "Design");
  // Examined before the moved folder, breadth first: the 4 entries of the sync root, "notes.txt"
  // and "b" at depth 1, and the files of "big"; the folder itself comes next.
  const std::size_t before = 6;
  // With the limit at 100,000 this makes 99,994 files, so 6 + 99,994 = 100,000 entries come before
  // the moved folder.
  for (std::size_t i = 0; i < kMovedFolderEntries - before; ++i) {
    std::ofstream(root() / "big" / std::to_string(i));
  }
  const std::uint64_t inode = inode_of(root() / "a" / "b" / "Design");
  EXPECT_FALSE(find_moved_folder(root(), design(), inode));  // it would be the 100,001st
  // One file fewer makes the folder the 100,000th entry, which is still examined: the limit is
  // inclusive.
  fs::remove(root() / "big" / "0");
  EXPECT_EQ(find_moved_folder(root(), design(), inode), root() / "a" / "b" / "Design");
}

// A folder already standing at the right path is accepted as the root, even with another inode.
// The check only updates the root's row; it neither reports an action nor brings notes.txt back.
TEST_F(SpaceRootsTest, ARecreatedFolderGivesTheRootItsNewInode) {
  fs::remove_all(root() / "Mine");
  fs::create_directory(root() / "Mine");
  EXPECT_FALSE(check());
  EXPECT_EQ(item(kMineRoot).file_id, store::stored_file_id(inode_of(root() / "Mine")));
  EXPECT_EQ(item(kMineRoot).local_size, std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "Mine" / "notes.txt"));
}

// A file or a link where a space folder must come back would be written through or fail the
// restore at every scan: it is renamed aside and kept.
TEST_F(SpaceRootsTest, WhatStandsInASpaceFoldersPlaceIsRenamedAsideAndKept) {
  struct Case {
    const char* name;
    bool link;
  } cases[] = {{"file", false}, {"link", true}};
  fs::create_directories(dir_ / "outside");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(design());
    if (c.link) {
      fs::create_directory_symlink(dir_ / "outside", design());
    } else {
      std::ofstream(design()) << "user's file";
    }
    changes().records.clear();
    EXPECT_TRUE(check());
    // symlink_status does not follow links, so a link to a directory left in place would fail
    // here, where plain is_directory would accept it.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(design())));
    EXPECT_TRUE(fs::exists(design() / "plan.pdf"));
    const fs::path aside = root() / "Team folders" / (c.link ? "Design (2)" : "Design (2)");
    EXPECT_EQ(c.link ? fs::is_symlink(aside) : fs::is_regular_file(fs::symlink_status(aside)),
              true);
    // Had the restore gone through the link, plan.pdf would have landed in this folder.
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    // Frees the name "Design (2)", which the next case expects to be given again.
    fs::remove(aside);
    EXPECT_FALSE(check());  // settled
  }
}

TEST_F(SpaceRootsTest, SpacesNotSyncedOrBeingRemovedAreNeitherCheckedNorScanned) {
  struct Case {
    const char* column;
  } cases[] = {{"synced_once = 0"}, {"removing = 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // Both flags are reset for all spaces first, so the second case tests removing alone and not
    // together with the synced_once of the first.
    exec(
        fmt::format("UPDATE spaces SET synced_once = 1, removing = 0; UPDATE spaces SET {} WHERE "
                    "id = {}",
                    c.column, kDesignBlob));
    fs::rename(design(), root() / "away");
    std::ofstream(root() / "Mine" / "new.txt") << "x";
    EXPECT_FALSE(check());
    EXPECT_TRUE(fs::exists(root() / "away"));
    // Only new.txt in the other space counts. The team folder's file is missing from its place,
    // yet it is not counted as deleted and its row stays.
    EXPECT_EQ(full_scan(), (ScanCounts{.created = 1}));
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", design_file_)), 1);
    fs::rename(root() / "away", design());
    fs::remove(root() / "Mine" / "new.txt");
    // Without this the row of new.txt would outlive its file, and the next case's scan might not
    // count exactly one created item.
    exec("DELETE FROM items WHERE name = 'new.txt'; DELETE FROM queue_upload");
  }
}

TEST_F(SpaceRootsTest, EntriesOutsideEverySpaceAreNeverScanned) {
  std::ofstream(root() / "loose.txt") << "x";
  fs::create_directories(root() / "Team folders" / "Other" / "deep");
  std::ofstream(root() / "Team folders" / "stray.txt") << "x";
  EXPECT_EQ(full_scan(), ScanCounts{});
  // The two space roots and the one file in each: neither the loose files nor the folders around
  // the spaces got a row.
  EXPECT_EQ(int_value("SELECT count(*) FROM items"), 4);
}

TEST_F(SpaceRootsTest, AnAdapterThatDoesNotWorkOnPathsIsNeverChecked) {
  engine().adapter = std::make_shared<AdapterDouble>(false);
  fs::remove_all(root() / "Mine");
  EXPECT_FALSE(check());
  EXPECT_FALSE(fs::exists(root() / "Mine"));
}

// Two spaces advance the counter twice: text that is no number counts as 0 and ends at 2, '+5'
// goes through 6 to 7, and the largest 64-bit value stays put instead of overflowing.
TEST_F(SpaceRootsTest, EachSpaceTakesItsOwnGenerationFromTheCounter) {
  struct Case {
    const char* stored;
    const char* after;  // the counter after a full scan of the two spaces
  } cases[] = {{"'x'", "2"}, {"'+5'", "7"}, {"'9223372036854775807'", "9223372036854775807"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // The stored values carry their own SQL quotes, so they go into the statement as text
    // literals.
    exec(fmt::format("INSERT OR REPLACE INTO meta (key, value) VALUES ('scan_gen', {})", c.stored));
    full_scan();
    EXPECT_EQ(text_value("SELECT value FROM meta WHERE key = 'scan_gen'"), c.after);
  }
  // With the counter stuck at its largest value every row still carries the current stamp.
  EXPECT_EQ(int_value(fmt::format("SELECT scan_gen FROM items WHERE id = {}", mine_file_)),
            INT64_MAX);
}

TEST_F(SpaceRootsTest, TheRunLoopsEntryRunsTheScanOnTheBlockingPool) {
  std::ofstream(root() / "Mine" / "new.txt") << "x";
  common::Runtime runtime;
  auto counts = runtime.block_on(full_scan_blocking(engine()));
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(*counts, (ScanCounts{.created = 1}));
  EXPECT_EQ(lines(), std::vector<std::string>{"changed Mine/new.txt 2"});
}

// The personal space is scanned first and its new row is kept; the team space then fails on a
// trigger. The error must not swallow the event already gathered for first.txt.
TEST_F(SpaceRootsTest, AFailingSpaceEndsTheScanButItsEventsAreDelivered) {
  std::ofstream(root() / "Mine" / "first.txt") << "x";
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON items WHEN NEW.space_id = "
      "x'02000000000000000000000000000000' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The read-only space keeps entries aside without rows; make it fail on its first write.
  exec("CREATE TEMP TRIGGER refuse_stamp BEFORE UPDATE OF scan_gen ON items WHEN NEW.id = " +
       std::to_string(design_file_) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto counts = full_scan_job(engine());
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'first.txt'"), 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"changed Mine/first.txt 2"});
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
