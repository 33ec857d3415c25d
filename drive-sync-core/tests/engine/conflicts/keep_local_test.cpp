/*
 * Tests how a local change in a read-only space is kept: keep_local_version() moves the entry out
 * of the space, and record_conflict() logs a conflict in the database and in the change list. With
 * a usable personal space the entry lands under its Conflicts folder and the new path is returned;
 * otherwise it goes to the saved-changes folder and a problem record says where. The tests run on
 * real files with real modes and links, and check the place left behind as well as the copy. Since
 * the helper keep() reads the team space's row, add_spaces() has to run before it.
 */
#include "engine/conflicts/keep_local.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <fstream>
#include <iterator>

#include "conflicts_fixture.hpp"
#include "engine/conflicts/conflict_names.hpp"
#include "engine/conflicts/saved_change_move.hpp"

namespace zimbrel::core::engine {
namespace {

using std::filesystem::path;

// Conflicts is followed by the space's name, then the folders the file had below the space. The
// time is the fake clock's 12:07 UTC plus the fixed two hours, hence 14.07.
constexpr const char* kCopy =
    "Mijn bestanden/Conflicts/Design/Specs/notes (conflict from laptop, 2024-05-06 14.07).txt";

class KeepLocal : public testing::ConflictsTest {
 protected:
  // notes.txt and the folder Drafts in Specs of the read-only space Design, all read-only.
  void SetUp() override {
    ConflictsTest::SetUp();
    // The files are written before their folders lose write permission. SetUp() adds no space
    // rows, so each test picks the spaces it needs.
    write("Team folders/Design/Specs/notes.txt", "my edit");
    write("Team folders/Design/Specs/Drafts/a.txt", "draft");
    ::chmod((root_ / "Team folders/Design/Specs/notes.txt").c_str(), 0444);
    ::chmod((root_ / "Team folders/Design/Specs/Drafts/a.txt").c_str(), 0444);
    ::chmod((root_ / "Team folders/Design/Specs/Drafts").c_str(), 0555);
    ::chmod((root_ / "Team folders/Design/Specs").c_str(), 0555);
  }

  Result<std::optional<path>> keep(const path& item_path, events::ItemChangeList& changes) {
    return keep_local_version(engine(), conn(), space_row(testing::kTeamBlob), item_path, changes);
  }
};

// Repeats the same move three times at a clock that stands still, so each copy wants the same
// name. The first gets it, and the later ones get (2) and (3) before the extension.
TEST_F(KeepLocal, MovesAFileIntoThePersonalConflictsFolderUnderAFreeName) {
  add_spaces();
  struct Case {
    const char* content;
    path copy;
  } cases[] = {
      {"first", kCopy},
      {"second",
       "Mijn bestanden/Conflicts/Design/Specs/"
       "notes (conflict from laptop, 2024-05-06 14.07) (2).txt"},
      {"third",
       "Mijn bestanden/Conflicts/Design/Specs/"
       "notes (conflict from laptop, 2024-05-06 14.07) (3).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ::chmod((root_ / "Team folders/Design/Specs").c_str(), 0755);
    write("Team folders/Design/Specs/notes.txt", c.content);
    ::chmod((root_ / "Team folders/Design/Specs").c_str(), 0555);
    events::ItemChangeList changes;
    auto kept = keep("Team folders/Design/Specs/notes.txt", changes);
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_TRUE(*kept);
    EXPECT_EQ(**kept, c.copy);
    EXPECT_EQ(read(c.copy), c.content);
    // The source tree is read-only, but the copy must be a file its owner can edit.
    EXPECT_EQ(mode_at(root_ / c.copy), 0644);
    EXPECT_FALSE(std::filesystem::exists(root_ / "Team folders/Design/Specs/notes.txt"));
    // The folder is 0555 when the call starts, and taking a file out of it must leave that mode as
    // it was.
    EXPECT_EQ(mode_at(root_ / "Team folders/Design/Specs"), 0555);
    EXPECT_TRUE(changes.rescan);
    EXPECT_TRUE(changes.records.empty());
  }
  // Moving the entry writes no conflicts row; that is record_conflict()'s part, tested below.
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
}

// Unlike a file, a folder gets no conflict suffix when its name is free. Write permission is added
// inside it as well: Drafts goes from 0555 to 0755 and a.txt from 0444 to 0644.
TEST_F(KeepLocal, AFolderKeepsItsNameAndBecomesWritable) {
  add_spaces();
  events::ItemChangeList changes;
  auto kept = keep("Team folders/Design/Specs/Drafts", changes);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_TRUE(*kept);
  EXPECT_EQ(**kept, "Mijn bestanden/Conflicts/Design/Specs/Drafts");
  EXPECT_EQ(read(**kept / "a.txt"), "draft");
  EXPECT_EQ(mode_at(root_ / **kept), 0755);
  EXPECT_EQ(mode_at(root_ / **kept / "a.txt"), 0644);
}

// The space name becomes one folder name: "R&D/Design" turns into "R&D_Design" instead of two
// levels, and ".." into "_", so the copy cannot end up above Conflicts.
TEST_F(KeepLocal, TheSpaceNameAndWordingShapeTheCopy) {
  add_spaces();
  struct Case {
    const char* space_name;
    bool english;
    path copy;
  } cases[] = {
      {"R&D/Design", true,
       "Mijn bestanden/Conflicts/R&D_Design/Specs/"
       "notes (conflict from laptop, 2024-05-06 14.07).txt"},
      {"..", false,
       "Mijn bestanden/Conflicts/_/Specs/notes (conflict van laptop, 2024-05-06 14.07).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.space_name);
    // Changed on an engine that already exists, so the wording is looked up at each call and not
    // fixed when the engine is built.
    engine().english = c.english;
    write("Team folders/Design/Specs/notes.txt", "edit");
    store::SpaceRow space = space_row(testing::kTeamBlob);
    // Only this copy of the row is renamed; the database still says "Design".
    space.name = c.space_name;
    events::ItemChangeList changes;
    auto kept =
        keep_local_version(engine(), conn(), space, "Team folders/Design/Specs/notes.txt", changes);
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_TRUE(*kept);
    EXPECT_EQ(**kept, c.copy);
    EXPECT_EQ(read(c.copy), "edit");
  }
}

// An entry that is gone is a success with an empty result, not an error. It asks for no rescan and
// leaves no empty Conflicts folder behind.
TEST_F(KeepLocal, NothingThereKeepsNothing) {
  add_spaces();
  events::ItemChangeList changes;
  auto kept = keep("Team folders/Design/Specs/gone.txt", changes);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_FALSE(*kept);
  EXPECT_FALSE(changes.rescan);
  EXPECT_TRUE(changes.records.empty());
  EXPECT_FALSE(std::filesystem::exists(root_ / "Mijn bestanden/Conflicts"));
}

// Covers a link to a file, a link to a folder, and a real file reached through a linked folder.
// The last one shows that the folders on the way are checked too, not just the final name.
TEST_F(KeepLocal, ALinkIsNeverKeptNorFollowed) {
  add_spaces();
  const path outside = dir_ / "outside";
  std::filesystem::create_directories(outside / "Specs");
  std::ofstream(outside / "Specs" / "notes.txt") << "theirs";
  ::chmod((outside / "Specs" / "notes.txt").c_str(), 0600);
  ::chmod((root_ / "Team folders/Design/Specs").c_str(), 0755);
  std::filesystem::create_symlink(outside / "Specs" / "notes.txt",
                                  root_ / "Team folders/Design/Specs/link.txt");
  std::filesystem::create_directory_symlink(outside / "Specs", root_ / "Team folders/Design/Ext");
  for (const char* entry : {"Team folders/Design/Specs/link.txt", "Team folders/Design/Ext",
                            "Team folders/Design/Ext/notes.txt"}) {
    SCOPED_TRACE(entry);
    events::ItemChangeList changes;
    auto kept = keep(entry, changes);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_FALSE(*kept);
    EXPECT_FALSE(changes.rescan);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(root_ / "Team folders/Design/Specs/link.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(root_ / "Team folders/Design/Ext"));
  // Mode and content outside the root are compared because following a link could change either: a
  // kept file is made writable, and 0600 would then become 0644.
  EXPECT_EQ(mode_at(outside / "Specs" / "notes.txt"), 0600);
  std::ifstream in(outside / "Specs" / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
  EXPECT_FALSE(std::filesystem::exists(root_ / "Mijn bestanden/Conflicts"));
}

// The personal space is unusable when it has no write permission (0, 0, 0), is being removed (0,
// 1, 1), is of the wrong kind (1, 1, 0) or has no row. The row is deleted in the last case, since
// the updates of the others need it.
TEST_F(KeepLocal, WithoutAUsablePersonalSpaceTheChangeGoesToSavedChanges) {
  const std::string kept_at = (root_ / "Saved changes/Design/Specs/notes.txt").native();
  add_spaces();
  struct Case {
    const char* personal;  // kind, permission, removing of the personal space's row
  } cases[] = {{"0, 0, 0"}, {"0, 1, 1"}, {"1, 1, 0"}, {""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.personal);
    if (*c.personal == '\0') {
      exec(fmt::format("DELETE FROM spaces WHERE id = {}", testing::kPersonalBlob));
    } else {
      exec(fmt::format("UPDATE spaces SET (kind, permission, removing) = ({}) WHERE id = {}",
                       c.personal, testing::kPersonalBlob));
    }
    // Cleared so that each case finds the plain name notes.txt free.
    std::filesystem::remove_all(root_ / "Saved changes");
    ::chmod((root_ / "Team folders/Design/Specs").c_str(), 0755);
    write("Team folders/Design/Specs/notes.txt", "edit");
    ::chmod((root_ / "Team folders/Design/Specs").c_str(), 0555);
    events::ItemChangeList changes;
    auto kept = keep("Team folders/Design/Specs/notes.txt", changes);
    ASSERT_TRUE(kept) << kept.error().text();
    // Empty although the change was kept: a path is returned for a copy in the personal space,
    // while the saved-changes location is told through the problem record.
    EXPECT_FALSE(*kept);
    EXPECT_EQ(read("Saved changes/Design/Specs/notes.txt"), "edit");
    EXPECT_EQ(mode_at(root_ / "Team folders/Design/Specs"), 0555);
    EXPECT_TRUE(changes.rescan);
    EXPECT_EQ(testing::describe(changes),
              std::vector<std::string>{fmt::format(
                  "problem 6: a local change in \"Design\" could not be synced and was kept in {}",
                  kept_at)});
  }
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
}

// A rename cannot cross file systems, so this needs a target on another one. Both a file and a
// folder are moved, because a folder has to be copied with its content before it is removed.
TEST_F(KeepLocal, OntoAnotherFileSystemTheEntryIsCopiedThenRemoved) {
  struct statfs here {};
  struct statfs shm {};
  // Compares the type of file system, so a temp folder that is itself on tmpfs skips the test.
  if (::statfs(root_.c_str(), &here) != 0 || ::statfs("/dev/shm", &shm) != 0 ||
      here.f_type == shm.f_type) {
    GTEST_SKIP() << "needs /dev/shm on another file system";
  }
  // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char shm_dir[] = "/dev/shm/saved-changes-XXXXXX";
  ASSERT_NE(::mkdtemp(shm_dir), nullptr);
  // A configured saved-changes folder that does not exist yet.
  engine().saved_changes_dir = path(shm_dir) / "ann@example.com";
  // With no personal space at all, the entries go to the saved-changes folder.
  add_spaces("");
  for (const char* entry : {"notes.txt", "Drafts"}) {
    SCOPED_TRACE(entry);
    events::ItemChangeList changes;
    auto kept = keep(path("Team folders/Design/Specs") / entry, changes);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_FALSE(std::filesystem::exists(root_ / "Team folders/Design/Specs" / entry));
    ASSERT_EQ(changes.records.size(), 1u);
  }
  const path kept = path(shm_dir) / "ann@example.com/Design/Specs";
  EXPECT_EQ(read(kept / "notes.txt"), "my edit");
  EXPECT_EQ(read(kept / "Drafts/a.txt"), "draft");
  EXPECT_EQ(mode_at(kept / "Drafts/a.txt"), 0644);
  // This folder lies outside the fixture's temp folder, so the test removes it itself.
  std::filesystem::remove_all(shm_dir);
}

// Takes the plain copy name and the numbers 2 up to and including kConflictCopyNumbers, the last
// one tried. The call then fails, and the user's file must still be in its old place with its
// content.
TEST_F(KeepLocal, WhenEveryNameIsTakenTheEntryStays) {
  add_spaces();
  const path folder = root_ / "Mijn bestanden/Conflicts/Design/Specs";
  std::filesystem::create_directories(folder);
  const std::string base = path(kCopy).filename().native();
  std::ofstream(folder / base) << "x";
  for (std::uint32_t n = 2; n <= kConflictCopyNumbers; ++n) {
    std::ofstream(folder / numbered_name(base, n, false)) << "x";
  }
  events::ItemChangeList changes;
  auto kept = keep("Team folders/Design/Specs/notes.txt", changes);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "invalid input: no free name for a conflict copy");
  EXPECT_EQ(read("Team folders/Design/Specs/notes.txt"), "my edit");
  EXPECT_FALSE(changes.rescan);
}

// One conflict has an item id and one has none. The record pushed must carry the id of the row
// just inserted, and created_at is the clock's UTC time, not the local time used in copy names.
TEST_F(KeepLocal, RecordConflictLogsAReadOnlyRowAndPushesItsRecord) {
  events::ItemChangeList changes;
  ASSERT_TRUE(
      record_conflict(engine(), conn(), 7, "Team folders/Design/a.txt", "Mijn/a.txt", changes));
  ASSERT_TRUE(record_conflict(engine(), conn(), std::nullopt, "Team folders/Design/b.txt",
                              "Mijn/b.txt", changes));
  // In SQL, joining text with NULL gives NULL, and group_concat() skips NULLs, so without coalesce
  // the row that has no item id would vanish from the result.
  EXPECT_EQ(text_value("SELECT group_concat(coalesce(item_id, '-') || ' ' || kind || ' ' || "
                       "original_path || ' ' || copy_path || ' ' || created_at, '|') "
                       "FROM (SELECT * FROM conflicts ORDER BY id)"),
            fmt::format("7 1 Team folders/Design/a.txt Mijn/a.txt {0}|"
                        "- 1 Team folders/Design/b.txt Mijn/b.txt {0}",
                        kWall));
  ASSERT_EQ(changes.records.size(), 2u);
  const auto& first = std::get<events::ConflictKept>(changes.records[0]).record;
  EXPECT_EQ(first.id, int_value("SELECT min(id) FROM conflicts"));
  EXPECT_EQ(first.kind, store::ConflictKind::ReadOnly);
  EXPECT_EQ(first.created_at, kWall);
  EXPECT_EQ(testing::describe(changes.records[1]),
            "conflict - Team folders/Design/b.txt -> Mijn/b.txt");
}

}  // namespace
}  // namespace zimbrel::core::engine
