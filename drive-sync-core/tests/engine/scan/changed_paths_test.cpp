// The scan of debounced batches of changed paths.
#include "engine/scan/changed_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_clock.hpp"
#include "local/watcher.hpp"
#include "scan_fixture.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine::testing {
namespace {

namespace fs = std::filesystem;
using local::BatchEntry;
using local::BatchKind;

// Runs scan_changed_paths() on real files and checks what it leaves behind: item rows, queued
// uploads, reported lines and the request for a rescan. A test sets up synced items through the
// fixture, changes the disk without telling the engine, then hands over the touched paths, mostly
// through scan(), which turns them into Path entries. Tests that need other kinds of entry, or
// expect an error, build the batch themselves, and the last one gets it from a real watcher and
// debouncer. Expected uploads read as item:op, where op 1 sends content, 2 a new folder, 3 a
// rename and 4 a removal.
class ChangedPathsTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    add_spaces();
  }
  // The ASSERT leaves only this helper, so after a failed scan the calling test still goes on to
  // its own checks.
  void scan(const std::vector<fs::path>& paths) {
    std::vector<BatchEntry> batch;
    for (const auto& p : paths) batch.push_back({BatchKind::Path, p});
    auto done = scan_changed_paths(engine(), std::move(batch));
    ASSERT_TRUE(done) << done.error().text();
  }
  // Counts rows in all spaces, so a test should use a name in one place only. The name goes into
  // the SQL as it is and must hold no single quote.
  std::int64_t named(const std::string& name) {
    return int_value(fmt::format("SELECT count(*) FROM items WHERE name = '{}'", name));
  }
  // A further space with its folder and root row.
  void add_space(int n, const std::string& dir, const std::string& extra = "") {
    fs::create_directories(root() / dir);
    // The root row takes the id after the highest one given out so far, so it cannot clash with
    // items the fixture has already made.
    const std::int64_t id =
        int_value("SELECT value + 1 FROM meta WHERE key = 'item_id_high_water'");
    // The space id is n as 32 hex digits, the root's node id is n as 31 digits followed by f. For
    // n = 0x30 they end in 30 and 30f, so spaces with different n get different ids.
    exec(fmt::format(
        "INSERT INTO spaces (id, kind, permission, name, root_node_id, root_item_id, local_dir, "
        "synced_once) VALUES (x'{0:032x}', 1, 1, '{1}', x'{0:031x}f', {2}, '{1}', 1);"
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
        "({2}, x'{0:032x}', x'{0:031x}f', NULL, '{1}', 0, 1);{3}",
        n, dir, id, extra));
  }
};

TEST_F(ChangedPathsTest, PathRules) {
  // This folder gets a space row like the others, so that its name alone can be what keeps it out.
  // The lookalike with one more letter is scanned, which shows that the whole name is compared.
  add_space(0x30, ".zimbrel");
  add_space(0x31, ".zimbrelx");
  add_space(0x32, "Pending");
  add_space(0x33, "Leaving");
  // Both spaces have a folder and rows like the scanned ones; only these flags make the
  // difference.
  exec(
      "UPDATE spaces SET synced_once = 0 WHERE local_dir = 'Pending';"
      "UPDATE spaces SET removing = 1 WHERE local_dir = 'Leaving'");
  fs::create_directories(dir_ / "outside");
  struct Case {
    fs::path path;
    const char* name;  // of the entry made there
    bool scanned;
  } cases[] = {
      {root() / "Mine" / "plain.txt", "plain.txt", true},
      {dir_ / "outside" / "elsewhere.txt", "elsewhere.txt", false},
      {root() / ".zimbrel" / "own.txt", "own.txt", false},
      {root() / ".zimbrelx" / "lookalike.txt", "lookalike.txt", true},
      {root() / "loose.txt", "loose.txt", false},
      {root() / "Mine2" / "prefix.txt", "prefix.txt", false},  // "Mine" is no prefix of "Mine2"
      {root() / "Pending" / "early.txt", "early.txt", false},
      {root() / "Leaving" / "late.txt", "late.txt", false},
      {root() / "Mine" / "skip.tmp", "skip.tmp", false},
      {root() / "Mine" / ".DS_Store", ".DS_Store", false},
      {root() / "Mine" / "bad\xFF.txt", "bad\xFF.txt", false},
      {root() / "Mine" / "x" / ".." / "climb.txt", "climb.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // For the last case this creates Mine/x, and climb.txt then really lies in Mine, which is
    // synced. What keeps it out is the ".." in the reported path.
    fs::create_directories(fs::path(c.path).parent_path());
    std::ofstream(c.path) << "x";
    scan({c.path});
    EXPECT_EQ(named(c.name), c.scanned ? 1 : 0);
  }
}

TEST_F(ChangedPathsTest, PresentPathsGoFirstSoAMoveIsSeenAtItsNewName) {
  for (const bool old_first : {true, false}) {
    SCOPED_TRACE(old_first);
    const std::int64_t file = synced_file(kMineRoot, "before.txt");
    const fs::path from = path_of(file);
    const fs::path to = root() / "Mine" / "after.txt";
    fs::rename(from, to);
    // If the old name were handled first, its row would go as removed and the new name would come
    // in as a new file. The kept id and the single op 3 show a move, whichever way the batch is
    // ordered.
    scan(old_first ? std::vector<fs::path>{from, to} : std::vector<fs::path>{to, from});
    EXPECT_EQ(item(file).name, "after.txt");
    EXPECT_EQ(uploads(), fmt::format("{}:3", file));
    fs::remove(to);
    // uploads() is compared as a whole, so the row and the queue of this round must be gone before
    // the next.
    exec(fmt::format("DELETE FROM items WHERE id = {}; DELETE FROM queue_upload", file));
  }
}

TEST_F(ChangedPathsTest, UnknownFoldersAboveAnEntryScanTheNearestKnownOne) {
  const fs::path deep = root() / "Mine" / "New" / "Sub" / "file.txt";
  fs::create_directories(deep.parent_path());
  std::ofstream(deep) << "x";
  std::ofstream(root() / "Mine" / "beside.txt") << "x";  // found by the same subtree scan
  // New and Sub have no rows yet, so the nearest known folder is Mine itself. Its scan also finds
  // beside.txt, which the batch does not name, and that makes four rows.
  scan({deep});
  EXPECT_EQ(named("New") + named("Sub") + named("file.txt") + named("beside.txt"), 4);
}

TEST_F(ChangedPathsTest, TheSpaceFolderScansTheWholeSpace) {
  std::ofstream(root() / "Mine" / "a.txt") << "x";
  fs::create_directories(root() / "Mine" / "F");
  std::ofstream(root() / "Mine" / "F" / "b.txt") << "x";
  // None of the three entries is named in the batch; they are found only by going through the
  // space from its root.
  scan({root() / "Mine"});
  EXPECT_EQ(named("a.txt") + named("F") + named("b.txt"), 3);
}

TEST_F(ChangedPathsTest, AKnownFolderIsRecordedAndItsSubtreeScannedWithTheSameGeneration) {
  const std::int64_t folder = synced_folder(kMineRoot, "Docs");
  const std::int64_t sub = synced_folder(folder, "Sub");
  const std::int64_t gone = synced_file(sub, "gone.txt");
  fs::remove(path_of(gone));
  std::ofstream(path_of(sub) / "new.txt") << "x";
  // Built by hand, since scan() makes Path entries only. The removed and the new file lie one
  // level further down, in Sub, and neither is named.
  std::vector<BatchEntry> batch = {{BatchKind::Folder, path_of(folder)}, {BatchKind::Rescan, {}}};
  ASSERT_TRUE(scan_changed_paths(engine(), std::move(batch)));
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", gone)), 0);
  EXPECT_EQ(named("new.txt"), 1);
  // The folder is recorded as an entry and Sub by the walk below it. Equal numbers show that both
  // count as one scan.
  EXPECT_EQ(int_value(fmt::format("SELECT scan_gen FROM items WHERE id = {}", folder)),
            int_value(fmt::format("SELECT scan_gen FROM items WHERE id = {}", sub)));
}

TEST_F(ChangedPathsTest, ALinkInAFilesPlaceAndAPathBelowALinkCountAsGone) {
  const std::int64_t file = synced_file(kMineRoot, "doc.txt");
  const std::int64_t folder = synced_folder(kMineRoot, "Dir");
  const std::int64_t inside = synced_file(folder, "inside.txt");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "inside.txt") << "theirs";
  fs::remove(path_of(file));
  fs::create_symlink(dir_ / "outside" / "inside.txt", path_of(file));
  fs::rename(path_of(folder), root() / "Mine" / "Dir.old");
  // The folder behind the link holds a file of the same name, so a check that followed links would
  // find inside.txt present and take a foreign file for the synced one.
  fs::create_directory_symlink(dir_ / "outside", root() / "Mine" / "Dir");

  scan({root() / "Mine" / "doc.txt", root() / "Mine" / "Dir" / "inside.txt"});
  EXPECT_EQ(uploads(), fmt::format("{}:4 {}:4", file, inside));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "problem 5: \"Mine/doc.txt\" is not synced: it is a symbolic link",
                         fmt::format("removed {}", file), fmt::format("removed {}", inside)}));
  // The removals concern only the items; the file the links lead to must keep its content.
  std::ifstream theirs(dir_ / "outside" / "inside.txt");
  std::string content;
  theirs >> content;
  EXPECT_EQ(content, "theirs");
}

// In a read-only space the entry would be put back below the link: that is left to the full
// scan, which meets the link first and sets it aside.
TEST_F(ChangedPathsTest, BelowALinkInAReadOnlySpaceNothingIsRestoredThroughIt) {
  const std::int64_t folder = synced_folder(kDesignRoot, "Dir");
  const std::int64_t inside = synced_file(folder, "inside.pdf");
  fs::create_directories(dir_ / "outside");
  fs::rename(path_of(folder), root() / "Team folders" / "Design" / "Dir.old");
  fs::create_directory_symlink(dir_ / "outside", path_of(folder));

  scan({path_of(inside)});
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", inside)), 1);
  // The row is kept and nothing is queued for it here; the request for a rescan hands the case to
  // the full scan.
  EXPECT_TRUE(engine().rescan_requested.load());

  full_scan();
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  // Moving the link to "Dir (2)" frees the name, so a real Dir can be made and inside.pdf restored
  // in it. The check below uses symlink_status, so that a link could not pass for the file.
  EXPECT_TRUE(fs::is_symlink(root() / "Team folders" / "Design" / "Dir (2)"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_of(inside))));
}

// Entries the watcher reports that are never synced are told once, as the walk tells them.
TEST_F(ChangedPathsTest, ALinkOrAnUnreadableNameReportedByTheWatcherIsToldOnce) {
  const fs::path mine = root() / "Mine";
  fs::create_symlink("elsewhere.txt", mine / "link");
  // The byte FF occurs nowhere in valid UTF-8, so this folder's name can never be read as text.
  fs::create_directories(mine / std::string("bad\xFF"));
  std::ofstream(mine / std::string("bad\xFF") / "x.txt") << "x";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Emptied each round, so that the second one sees only what is told anew, which has to be
    // nothing.
    sink_->clear();
    scan({mine / "link", mine / std::string("bad\xFF") / "x.txt"});
    std::vector<std::string> told;
    for (const std::string& line : lines()) {
      if (line.rfind("problem ", 0) == 0) told.push_back(line);
    }
    if (round == 0) {
      // The second problem names the folder and not x.txt inside it, as the folder is the entry
      // whose name fails. Its FF byte is shown as U+FFFD, the bytes EF BF BD.
      EXPECT_EQ(told, (std::vector<std::string>{
                          "problem 5: \"Mine/link\" is not synced: it is a symbolic link",
                          "problem 5: \"Mine/bad\xEF\xBF\xBD\" is not synced: its name is not "
                          "valid UTF-8",
                      }));
    } else {
      EXPECT_EQ(told, std::vector<std::string>{});
    }
  }
  EXPECT_EQ(uploads(), "");
}

// An edit through one name of a file with several (a hard link) changes them all: the watcher
// reports only the name written through, so the others are looked at with it.
TEST_F(ChangedPathsTest, AnEditThroughOneHardLinkIsSeenAtEveryLinkedName) {
  const std::int64_t a = synced_file(kMineRoot, "a.txt", "first");
  fs::create_directories(root() / "Mine" / "Sub");
  // Both names now lead to one inode, in different folders, so looking only beside the edited file
  // would not find the second one.
  fs::create_hard_link(path_of(a), root() / "Mine" / "Sub" / "b.txt");
  full_scan();
  const std::int64_t sub = int_value("SELECT id FROM items WHERE name = 'Sub'");
  const std::int64_t b = int_value("SELECT id FROM items WHERE name = 'b.txt'");
  ASSERT_EQ(uploads(), fmt::format("{}:2 {}:1", sub, b));  // b is a file of its own
  // As finished uploads leave them.
  exec(fmt::format(
      "DELETE FROM queue_upload; UPDATE items SET local_state = 1, node_id = randomblob(16) "
      "WHERE id IN ({}, {})",
      sub, b));

  { std::ofstream(path_of(a), std::ios::app) << " and more"; }
  // Sets the time one second past kFileTime, so the change does not depend on the real clock. The
  // inode is shared, so b.txt gets the same time.
  set_mtime(path_of(a), kFileTime + 1'000'000);
  scan({path_of(a)});
  EXPECT_EQ(uploads(), fmt::format("{}:1 {}:1", a, b));
  // "first" has 5 bytes and " and more" has 9, which makes 14, although only a.txt was in the
  // batch.
  EXPECT_EQ(item(b).local_size, 14);
}

TEST_F(ChangedPathsTest, AGoneEntryIsFoundByItsComposedName) {
  const std::int64_t file = synced_file(kMineRoot, "caf\xC3\xA9.txt");
  fs::remove(path_of(file));
  // The row holds é as the one character U+00E9, the path as e followed by U+0301. The file is
  // gone, so the disk cannot give its spelling and the name has to be composed before the lookup.
  scan({root() / "Mine" / "cafe\xCC\x81.txt"});
  EXPECT_EQ(uploads(), fmt::format("{}:4", file));
}

// The watcher's path names the user's decomposed folder, beside a composed twin that another
// device made: the path's entry lies in the user's folder, never in the twin.
TEST_F(ChangedPathsTest, APathBelowADecomposedFolderIsNeverTakenForOneInItsComposedTwin) {
  const std::int64_t twin = synced_folder(kMineRoot, "\xC3\x84rger");
  // The twin has a docs folder too. A lookup that composed every part of the path would find a row
  // for all of it down to docs and put d.e in the wrong folder.
  const std::int64_t twin_docs = synced_folder(twin, "docs");
  const fs::path mine = root() / "Mine" / "A\xCC\x88rger";
  fs::create_directories(mine / "docs" / "d.e");
  scan({mine / "docs" / "d.e"});
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE parent_id = {}", twin_docs)),
            0);
  // Both spellings compose to the same name, which the twin already has, so the user's folder is
  // renamed with " (2)" and its old path no longer exists.
  EXPECT_FALSE(fs::exists(mine));
  const std::int64_t kept = int_value("SELECT id FROM items WHERE name = '\xC3\x84rger (2)'");
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items i JOIN items d ON d.parent_id = "
                                  "i.id WHERE i.parent_id = {} AND i.name = 'docs' AND d.name = "
                                  "'d.e'",
                                  kept)),
            1);
}

TEST_F(ChangedPathsTest, AnErrorEndsTheBatchAfterWhatWasCommittedAndEventsStillArrive) {
  const fs::path mine = root() / "Mine";
  std::vector<fs::path> paths;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    std::ofstream(mine / name) << "x";
    paths.push_back(mine / name);
  }
  // Makes the database refuse the third of five entries, so there is work before the error and
  // work after it.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON items WHEN NEW.name = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::vector<BatchEntry> batch;
  for (const auto& p : paths) batch.push_back({BatchKind::Path, p});
  auto done = scan_changed_paths(engine(), std::move(batch));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), CoreError::Kind::Database);
  // The rows of a and b outlive the error, so they were committed before c was tried; d and e were
  // never reached.
  EXPECT_EQ(text_value("SELECT group_concat(name, ',') FROM (SELECT name FROM items WHERE "
                       "parent_id = 1 ORDER BY name)"),
            "a,b");
  // The call returned an error, yet the changes already committed are still reported. Without
  // that, listeners would miss rows that are in the database.
  EXPECT_EQ(lines(), (std::vector<std::string>{"changed Mine/a 2", "changed Mine/b 2"}));
}

TEST_F(ChangedPathsTest, AMovedSpaceFolderIsPutBackAndTheWholeRootScanned) {
  fs::rename(root() / "Mine", root() / "Moved");
  // This file is not in the batch. What becomes of it shows whether the whole root was scanned or
  // only the path given.
  std::ofstream(root() / "Team folders" / "Design" / "x.txt") << "kept aside";
  std::ofstream(root() / "Moved" / "new.txt") << "x";
  // The path lies in Moved, which belongs to no space. new.txt gets its row only because the
  // folder is first put back as Mine.
  scan({root() / "Moved" / "new.txt"});
  EXPECT_TRUE(fs::is_directory(root() / "Mine"));
  EXPECT_EQ(named("new.txt"), 1);
  auto got = lines();
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "problem 7: Your personal folder, cannot be moved or renamed; it was put "
                      "back"),
            got.end());
  // The full scan that replaced the path kept the read-only space's new file aside as well.
  EXPECT_FALSE(fs::exists(root() / "Team folders" / "Design" / "x.txt"));
  EXPECT_TRUE(engine().rescan_requested.load());
}

TEST(ChangedPathNames, FileNameTextAndOnDiskName) {
  EXPECT_EQ(file_name_text("/a/b/Report.txt"), "Report.txt");
  // A slash at the end is ignored. A path ending in "..", the root and a name that is not UTF-8
  // have no usable name and give nullopt.
  EXPECT_EQ(file_name_text("/a/b/"), "b");
  EXPECT_EQ(file_name_text("/a/.."), std::nullopt);
  EXPECT_EQ(file_name_text("/"), std::nullopt);
  EXPECT_EQ(file_name_text("/a/b\xFF"), std::nullopt);
  struct Case {
    std::optional<std::string> canonical;
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"Report.txt", "report.TXT", "Report.txt"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // ÉTÉ and été
      {"Other.txt", "report.txt", std::nullopt},
      {std::nullopt, "report.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The spelling on disk is returned when it differs from the asked name only in case, also
    // beyond ASCII. With another name, or none, the answer is nullopt.
    EXPECT_EQ(on_disk_name(c.canonical, c.name), c.expected);
  }
}

// Real edits through the watcher and the debouncer (on the stepped clock) into the scan.
TEST_F(ChangedPathsTest, EditsThroughTheWatcherAndDebouncerBecomeQueuedWork) {
  const std::int64_t doomed = synced_file(kMineRoot, "doomed.txt");
  const std::int64_t renamed = synced_file(kMineRoot, "old name.txt");
  auto watcher = local::start_watcher(root());
  ASSERT_NE(watcher, nullptr);
  zimbrel::testing::FakeClock clock;
  // Events arrive in real time, but the debouncer is given the time of the stepped clock, so its
  // delay passes only when the test advances it.
  local::Debouncer debouncer(clock);

  std::ofstream(root() / "Mine" / "fresh.txt") << "new";
  fs::remove(path_of(doomed));
  fs::rename(root() / "Mine" / "old name.txt", root() / "Mine" / "new name.txt");
  const std::vector<fs::path> expected = {
      root() / "Mine" / "fresh.txt", root() / "Mine" / "doomed.txt",
      root() / "Mine" / "old name.txt", root() / "Mine" / "new name.txt"};
  std::set<fs::path> seen;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until all four paths have been reported, since their order and timing are up to the
  // system. Other paths the watcher reports are noted as well.
  while (!std::all_of(expected.begin(), expected.end(),
                      [&](const fs::path& p) { return seen.contains(p); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "events never arrived";
    while (auto p = watcher->paths().try_receive()) {
      seen.insert(*p);
      debouncer.note_path(*p, clock.now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Stopped before the first drain, so that no later event can change the batches.
  watcher->stop();
  EXPECT_TRUE(debouncer.drain(&watcher->rescan_flag()).empty());  // not quiet yet
  clock.advance(local::kDebounceDelay);
  std::vector<BatchEntry> batch = debouncer.drain(&watcher->rescan_flag());
  // Missing paths are held back once and fall due a delay later.
  clock.advance(local::kDebounceDelay);
  // The missing old name joins the batch that holds the new name, so the scan sees both and can
  // tell a rename from a removal.
  for (auto& later : debouncer.drain(&watcher->rescan_flag())) batch.push_back(later);
  ASSERT_TRUE(scan_changed_paths(engine(), std::move(batch)));

  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'fresh.txt' AND local_state = 2"),
            1);
  EXPECT_EQ(item(renamed).name, "new name.txt");
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", doomed)), 0);
  const std::int64_t fresh = int_value("SELECT id FROM items WHERE name = 'fresh.txt'");
  // Ordered by item id: doomed and renamed were made by the fixture, while fresh.txt got its
  // higher id in the scan.
  EXPECT_EQ(text_value("SELECT group_concat(v, ' ') FROM (SELECT item_id || ':' || op AS v FROM "
                       "queue_upload ORDER BY item_id)"),
            fmt::format("{}:4 {}:3 {}:1", doomed, renamed, fresh));
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
