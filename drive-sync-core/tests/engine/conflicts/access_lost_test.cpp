/*
 * Checks what the engine does with a space that became read-only or whose access is gone. The
 * tests put spaces, unsynchronized items and queued uploads into the state database, some of them
 * files on disk as well, then run one of two entry points and compare rows, files and reports.
 * handle_access_lost fills the change list its caller passes in, while apply_read_only_space also
 * commits the read permission and delivers its records to the event sink. Both are called only
 * after unlock(), once the rows are prepared.
 */
#include "engine/conflicts/access_lost.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "conflicts_fixture.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::LocalState;

constexpr const char* kKeptInPersonal = "your personal drive (Conflicts)";

// Calls `on_commit` at every COMMIT of the connection while it lives.
class CommitProbe {
 public:
  // SQLite keeps one commit hook per connection, so a probe replaces a hook set earlier. `this`
  // goes along as the hook's argument: the probe must stay where it was built until its destructor
  // runs.
  CommitProbe(store::StateDb& db, std::function<void()> on_commit)
      : db_(db), on_commit_(std::move(on_commit)) {
    sqlite3_commit_hook(db_.lock().connection().handle(), &CommitProbe::hook, this);
  }
  // Takes the hook off before on_commit_ is destroyed; a later COMMIT would otherwise call into a
  // dead object.
  ~CommitProbe() { sqlite3_commit_hook(db_.lock().connection().handle(), nullptr, nullptr); }

 private:
  // Runs inside the COMMIT, before it is complete. Returning 0 lets it go on, any other value
  // would turn it into a rollback. The callback must not use this connection.
  static int hook(void* self) {
    static_cast<CommitProbe*>(self)->on_commit_();
    return 0;
  }
  store::StateDb& db_;
  std::function<void()> on_commit_;
};

class AccessLost : public testing::ConflictsTest {
 protected:
  // on_disk_ is read here, so a derived fixture has to set it in its constructor; a test body
  // would be too late.
  void SetUp() override {
    ConflictsTest::SetUp();
    plain_adapter_ = on_disk_;
    engine().events->replace(sink_);
  }

  // The real adapter instead of the recording double.
  bool on_disk_ = false;

  // A never-uploaded folder New holding a.txt, an edited file plan.txt, a synchronized folder
  // Old and queued uploads of every kind in the team space.
  void add_changes() {
    add_item(10, testing::kTeamBlob, 0, 2, "New", ItemKind::Folder, LocalState::Hydrated);
    // Lies inside New, so it travels with that folder: the two rows count as one kept change in
    // the reports.
    add_item(11, testing::kTeamBlob, 0, 10, "a.txt", ItemKind::File, LocalState::Dirty, 3);
    // Size 7 is the row's size, while "edited" on disk has 6 bytes. The difference later tells a
    // placeholder from the edit.
    add_item(12, testing::kTeamBlob, 0x12, 2, "plan.txt", ItemKind::File, LocalState::Dirty, 7);
    add_item(13, testing::kTeamBlob, 0x13, 2, "Old", ItemKind::Folder, LocalState::Hydrated);
    write("Team folders/Design/New/a.txt", "new");
    write("Team folders/Design/plan.txt", "edited");
    // Has no row of its own; it shows that files in a synchronized folder stay and are made
    // read-only too.
    write("Team folders/Design/Old/kept.txt", "synced");
    for (std::int64_t id : {10, 11, 12}) {
      for (auto op : {store::UploadOp::Content, store::UploadOp::Mkdir, store::UploadOp::Move,
                      store::UploadOp::Delete}) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(store::enqueue_upload(conn(), id, op, testing::team_space_id(), std::nullopt,
                                          std::nullopt));
      }
    }
  }

  Result<void> lose(bool access_lost, events::ItemChangeList& changes) {
    unlock();
    return handle_access_lost(engine(), testing::team_space_id(), access_lost, changes);
  }

  std::shared_ptr<zimbrel::testing::RecordingEventSink> sink_ =
      std::make_shared<zimbrel::testing::RecordingEventSink>();
};

// The cases share one database and run in order: the last one deletes the personal space for good,
// so a case that needs it has to come before. The expected problem is 4 with a personal space and
// 6 without, and an access loss with nothing to keep reports nothing.
TEST_F(AccessLost, ASpaceWithoutChangesIsMadeReadOnlyAndSaysSo) {
  struct Case {
    const char* personal;
    bool access_lost;
    std::vector<std::string> records;
  } cases[] = {
      {"0, 1, 0", true, {}},
      {"0, 1, 0", false, {"problem 4: \"Design\" is now read-only"}},
      {"", false, {"problem 6: \"Design\" is now read-only"}},
  };
  add_spaces();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.personal);
    if (*c.personal == '\0') {
      exec(fmt::format("DELETE FROM spaces WHERE id = {}", testing::kPersonalBlob));
    }
    events::ItemChangeList changes;
    ASSERT_TRUE(lose(c.access_lost, changes));
    EXPECT_EQ(testing::describe(changes), c.records);
    EXPECT_EQ(adapter_->calls().back(), "read-only Team folders/Design");
    EXPECT_FALSE(changes.rescan);
  }
}

class AccessLostOnDisk : public AccessLost {
 protected:
  AccessLostOnDisk() { on_disk_ = true; }
};

TEST_F(AccessLostOnDisk, ApplyReadOnlySpaceCommitsTheReadPermissionAndDeliversTheReport) {
  add_spaces();
  // Quota values that differ from the permission show that only the permission is rewritten:
  // "Design094" is the name, permission 0, limit 9 and used 4.
  exec(
      fmt::format("UPDATE spaces SET permission = 1, quota_limit = 9, quota_used = 4 "
                  "WHERE id = {}",
                  testing::kTeamBlob));
  add_changes();
  unlock();
  ASSERT_TRUE(apply_read_only_space(engine(), testing::team_space_id()));
  EXPECT_EQ(text_value(fmt::format("SELECT name || permission || quota_limit || quota_used FROM "
                                   "spaces WHERE id = {}",
                                   testing::kTeamBlob)),
            "Design094");
  EXPECT_TRUE(engine().rescan_requested.load());
  const std::string copy =
      "Mijn bestanden/Conflicts/Design/plan (conflict from laptop, 2024-05-06 14.07).txt";
  // The order is part of the check: each item's move is reported before what became of its row,
  // and the summary comes last. The removal of row 10 stands for its child 11 as well, which gets
  // no record.
  EXPECT_EQ(testing::lines_of(*sink_),
            (std::vector<std::string>{
                "conflict - Team folders/Design/New -> Mijn bestanden/Conflicts/Design/New",
                "removed 10",
                "conflict 12 Team folders/Design/plan.txt -> " + copy,
                "changed Team folders/Design/plan.txt 0",
                fmt::format("problem 4: \"Design\" is now read-only; 2 local change(s) were kept "
                            "in {}",
                            kKeptInPersonal),
            }));
  // Every queued upload of the space went, every kind; the synchronized folder stayed.
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
  // Rows 10 and 11 went with the moved folder. Row 12 stays because the server still has that
  // file, but drops from state 2 to 0 and is queued for download.
  EXPECT_EQ(text_value("SELECT group_concat(id || ':' || local_state, '|') FROM "
                       "(SELECT * FROM items WHERE id >= 10 ORDER BY id)"),
            "12:0|13:1");
  EXPECT_EQ(int_value("SELECT priority FROM queue_download WHERE item_id = 12"), 0);
  EXPECT_EQ(read("Mijn bestanden/Conflicts/Design/New/a.txt"), "new");
  EXPECT_EQ(read(copy), "edited");
  EXPECT_EQ(read("Team folders/Design/Old/kept.txt"), "synced");
  // New's row is gone, so its conflict cannot point at an item; the one for plan.txt still names
  // row 12.
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts WHERE item_id IS NULL"), 1);
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts WHERE item_id = 12"), 1);
  // The space's tree is read-only, the edited file a placeholder of the server's version; the
  // copies in the personal space are ordinary writable entries.
  struct Case {
    std::filesystem::path path;
    // Permission bits as mode_at gives them; -1 stands for a path that no longer exists, as with
    // the folder moved away.
    int mode;
  } modes[] = {
      {"Team folders/Design", 0555},
      {"Team folders/Design/Old", 0555},
      {"Team folders/Design/Old/kept.txt", 0444},
      {"Team folders/Design/plan.txt", 0},
      {"Team folders/Design/New", -1},
      {"Mijn bestanden/Conflicts/Design/New", 0755},
      {"Mijn bestanden/Conflicts/Design/New/a.txt", 0644},
      {copy, 0644},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.path.native());
    EXPECT_EQ(mode_at(root_ / m.path), m.mode);
  }
  // The placeholder already has the size from the row, 7, and not the 6 bytes of the edit that was
  // moved away.
  EXPECT_EQ(std::filesystem::file_size(root_ / "Team folders/Design/plan.txt"), 7u);
}

struct ReportCase {
  // Passed to add_spaces; an empty string means there is no personal space, so the changes go to
  // the saved changes folder.
  const char* personal;
  bool english;
  bool access_lost;
  std::string problem;
};

class AccessLostReport : public AccessLost, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(AccessLostReport, NamesWhereTheChangesWent) {
  const ReportCase& c = GetParam();
  add_spaces(c.personal);
  add_changes();
  // Changes only the name of the saved changes folder in these cases; the sentence around it stays
  // the same.
  engine().english = c.english;
  events::ItemChangeList changes;
  auto lost = lose(c.access_lost, changes);
  ASSERT_TRUE(lost) << lost.error().text();
  ASSERT_FALSE(changes.records.empty());
  // The summary is the last record, after those of the single items, because it needs their final
  // count.
  EXPECT_EQ(testing::describe(changes.records.back()), c.problem);
}

// Losing access gives problem 6 even with a personal space, where a space that is only read-only
// gives 4.
INSTANTIATE_TEST_SUITE_P(
    Locations, AccessLostReport,
    ::testing::Values(
        ReportCase{"", true, false,
                   "problem 6: \"Design\" is now read-only; 2 local change(s) were kept in "
                   "\"Saved changes\""},
        ReportCase{"", false, false,
                   "problem 6: \"Design\" is now read-only; 2 local change(s) were kept in "
                   "\"Bewaarde wijzigingen\""},
        ReportCase{"", true, true,
                   "problem 6: you no longer have access to \"Design\"; 2 unsynced local "
                   "change(s) were kept in \"Saved changes\""},
        ReportCase{"0, 1, 0", true, true,
                   fmt::format("problem 6: you no longer have access to \"Design\"; 2 unsynced "
                               "local change(s) were kept in {}",
                               kKeptInPersonal)}));

TEST_F(AccessLost, UnsyncedItemsAreWalkedInCommittedPagesOf512) {
  add_spaces();
  // Makes ids 100 to 1399, so 1300 edited files directly under the team root. That is two full
  // pages of 512 and a rest of 276. None of them exists on disk; the recording adapter just counts
  // calls.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 1399) "
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state, size) "
      "SELECT i, {}, randomblob(16), 2, 'f' || i, 1, 2, 5 FROM n",
      testing::kTeamBlob));
  unlock();
  std::vector<std::size_t> restored_at_commit;
  {
    // Notes at each COMMIT how many adapter calls were made so far. One call per item makes the
    // count equal to the items handled, and a page shows as a step of at most 512.
    CommitProbe probe(*db_, [&] { restored_at_commit.push_back(adapter_->calls().size()); });
    events::ItemChangeList changes;
    ASSERT_TRUE(handle_access_lost(engine(), testing::team_space_id(), false, changes));
    EXPECT_EQ(testing::describe(changes.records.back()),
              fmt::format("problem 4: \"Design\" is now read-only; 1300 local change(s) were kept "
                          "in {}",
                          kKeptInPersonal));
  }
  // The dropped uploads, three pages and the empty page that ends the walk.
  EXPECT_EQ(restored_at_commit, (std::vector<std::size_t>{0, 512, 1024, 1300, 1300}));
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 1300);
}

TEST_F(AccessLost, AFailureRollsBackItsPageButDeliversWhatWasCollected) {
  add_spaces();
  add_changes();
  // Moving New needs no placeholder and succeeds; plan.txt is moved first and fails when its
  // placeholder is made.
  adapter_->fail("materialize");
  unlock();
  auto failed = apply_read_only_space(engine(), testing::team_space_id());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::PlatformAdapter);
  EXPECT_TRUE(engine().rescan_requested.load());
  // Ends with the conflict of plan.txt: its "changed" record and the summary would come after the
  // failing step.
  EXPECT_EQ(testing::lines_of(*sink_),
            (std::vector<std::string>{
                "conflict - Team folders/Design/New -> Mijn bestanden/Conflicts/Design/New",
                "removed 10",
                "conflict 12 Team folders/Design/plan.txt -> Mijn bestanden/Conflicts/Design/"
                "plan (conflict from laptop, 2024-05-06 14.07).txt",
            }));
  // The permission and the dropped uploads were committed before; the page was not.
  EXPECT_EQ(
      int_value(fmt::format("SELECT permission FROM spaces WHERE id = {}", testing::kTeamBlob)), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
  // The rows are back although "removed 10" was delivered: the rollback undoes the database, not
  // the records collected. The requested rescan has to bring both together again.
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE id BETWEEN 10 AND 12"), 3);
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
  // The moves on disk stay for the rescan to find.
  EXPECT_EQ(read("Mijn bestanden/Conflicts/Design/New/a.txt"), "new");
}

// A move or delete not sent yet changed only the item's row, or took the row away: dropped
// when the space becomes read-only, nothing would ever put the item back where the server holds
// it (scenario seed 82091: a file renamed here kept its new name, the server its old one). The
// next pull reads the space whole instead. Dropped content and folder creations are walked as
// unsynchronized items; a space whose access is gone goes altogether.
TEST_F(AccessLost, DroppedMovesAndDeletesReadTheSpaceWholeAgain) {
  add_spaces();
  // Synchronized, so the walk over unsynchronized items passes it by and only the dropped upload
  // can decide the outcome.
  add_item(13, testing::kTeamBlob, 0x13, 2, "Old", ItemKind::Folder, LocalState::Hydrated);
  const Uuid node = *item_row(13).node_id;
  const struct {
    const char* name;
    store::UploadOp op;
    bool access_lost;
    bool whole;
  } cases[] = {
      {"a move", store::UploadOp::Move, false, true},
      {"a delete", store::UploadOp::Delete, false, true},
      {"a content upload", store::UploadOp::Content, false, false},
      {"a move, access gone", store::UploadOp::Move, true, false},
  };
  const std::string synced_once =
      fmt::format("SELECT synced_once FROM spaces WHERE id = {}", testing::kTeamBlob);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, since a case that expects a whole read leaves 0 behind.
    exec(fmt::format("UPDATE spaces SET synced_once = 1 WHERE id = {}", testing::kTeamBlob));
    ASSERT_TRUE(
        store::enqueue_upload(conn(), 13, c.op, testing::team_space_id(), node, std::nullopt));
    events::ItemChangeList changes;
    ASSERT_TRUE(lose(c.access_lost, changes));
    EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
    // 0 makes the next pull read the space whole; 1 leaves it as it was.
    EXPECT_EQ(int_value(synced_once), c.whole ? 0 : 1);
  }
}

// add_spaces is not called, so the id has no row. Both entry points must take that as success,
// without a record or an adapter call.
TEST_F(AccessLost, AMissingSpaceDoesNothing) {
  events::ItemChangeList changes;
  ASSERT_TRUE(lose(false, changes));
  EXPECT_TRUE(changes.records.empty());
  unlock();
  ASSERT_TRUE(apply_read_only_space(engine(), testing::team_space_id()));
  EXPECT_TRUE(testing::lines_of(*sink_).empty());
  EXPECT_TRUE(adapter_->calls().empty());
}

}  // namespace
}  // namespace zimbrel::core::engine
