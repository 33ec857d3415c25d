// Remote changes meeting local ones, and what a snapshot's end settles.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "engine/pull/snapshot_finish.hpp"
#include "policy/exclusions.hpp"
#include "pull_fixture.hpp"
#include "values/local_stat.hpp"
#include "without_permission_override.hpp"

namespace zimbrel::core::engine {
namespace {

using testing::PullTest;
namespace ds = testing::ds;

// Each test starts from a personal space that is already synced once, so a later pull reads the
// changes feed unless the test makes the server ask for a snapshot.
class RemoteEdits : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    // What the pull places on disk is what these look at: placeholders, not downloads.
    use_save_space();
    // Comes after the mode is chosen, because this first pull already places files the way the
    // mode says.
    sync_personal();
  }
  // Matches a whole reported line, not a part of it. The lines are kept in a local so that both
  // iterators belong to the same vector.
  bool saw(const std::string& line) {
    const auto seen = lines();
    return std::find(seen.begin(), seen.end(), line) != seen.end();
  }
};

// Two remote versions meet a dirty row. The other device's version is left out and the row keeps
// the version the edit began from. This device's own version, whose hash equals the row's, has its
// version and size written into the row.
TEST_F(RemoteEdits, ALocalEditKeepsItsBaseUnlessTheNewVersionIsThisDevicesOwn) {
  const auto f = server_.create_file(root_node_, "f.txt", "v1", by_other());
  ASSERT_TRUE(pull(personal_));
  const auto synced = item_of_node(f.id);
  // 2 is Dirty, as the check after the pull reads back. The edit exists in the row alone; the file
  // on disk is not touched.
  exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", synced->id));

  server_.update_file(f.id, "v2 from the desktop", by_other());
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(item_of_node(f.id)->version_id, synced->version_id);
  EXPECT_EQ(item_of_node(f.id)->local_state, store::LocalState::Dirty);

  // This device's upload of the very content the row holds: its fields are taken.
  const auto own = server_.update_file(f.id, "mine", by_this());
  // The hash has to equal the uploaded one: it stands for the local content being exactly what
  // this device sent.
  exec(fmt::format("UPDATE items SET content_hash = x'{}' WHERE id = {}", *own.content_hash,
                   synced->id));
  ASSERT_TRUE(pull(personal_));
  const auto row = item_of_node(f.id);
  EXPECT_EQ(row->version_id, uuid(*own.current_version_id));
  EXPECT_EQ(row->size, 4);
  // Taking the version's fields does not settle the edit: the pull leaves the row Dirty.
  EXPECT_EQ(row->local_state, store::LocalState::Dirty);
}

// One pull brings a rename and a new version for an item with a move waiting in the upload queue.
// The two are decided apart: the remote name is held off, the content is applied.
TEST_F(RemoteEdits, AQueuedLocalMoveKeepsTheItemWhereTheUserPutIt) {
  const auto f = server_.create_file(root_node_, "f.txt", "v1", by_other());
  ASSERT_TRUE(pull(personal_));
  const auto row = item_of_node(f.id);
  exec(fmt::format(
      "INSERT INTO queue_upload (item_id, op, space_id, node_id, idem_key) VALUES ({}, 3, {}, "
      "{}, x'01')",
      row->id, blob(personal_), blob(f.id)));
  // No new parent is given, so this is a rename in place, to g.txt.
  server_.move_node(f.id, std::nullopt, std::string("g.txt"), by_other());
  server_.update_file(f.id, "v2 from the desktop", by_other());
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(item_of_node(f.id)->name, "f.txt");
  // "v2 from the desktop" is 19 bytes: the placeholder under the old name already has the new
  // version's size.
  EXPECT_EQ(std::filesystem::file_size(root_ / "Mijn bestanden/f.txt"), 19u);
  // Kinds 3 and 4 are what a remote rename and a remote move leave in the activity. Neither was
  // carried out, so neither may be listed.
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE kind IN (3, 4)"), 0);
}

// The server deletes the folder, and the pull decides per child: the clean file goes, the dirty
// one stays, and the folder has to stay with it, on disk and as a row.
TEST_F(RemoteEdits, ARemoteDeleteNeverLosesALocalEdit) {
  const auto docs = server_.create_folder(root_node_, "Docs", by_other());
  const auto edited = server_.create_file(docs.id, "edited.txt", "v1", by_other());
  server_.create_file(docs.id, "synced.txt", "v1", by_other());
  ASSERT_TRUE(pull(personal_));
  exec(fmt::format("UPDATE items SET local_state = 2 WHERE node_id = {}", blob(edited.id)));
  sink_->clear();
  // The children get no delete of their own here; they go through their folder.
  server_.delete_node(docs.id, by_other());
  ASSERT_TRUE(pull(personal_));
  EXPECT_TRUE(exists("Mijn bestanden/Docs/edited.txt"));
  EXPECT_FALSE(exists("Mijn bestanden/Docs/synced.txt"));
  EXPECT_TRUE(item_at("Mijn bestanden/Docs"));
  EXPECT_TRUE(
      saw("problem 6: \"Mijn bestanden/Docs\" was deleted on the server but has local "
          "changes; keeping it"))
      << fmt::format("{}", fmt::join(lines(), "\n"));
  // Kind 2 is a delete. The folder named by the change is still there, so no delete is recorded,
  // though synced.txt went.
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE kind = 2"), 0);
}

// Three rows the snapshot will not report: a clean one, a dirty one, and one that never had a
// node. The first is removed with its file, the other two stay.
TEST_F(RemoteEdits, TheSnapshotsEndRemovesWhatItDidNotReportButLocalWork) {
  write("Mijn bestanden/gone.txt", "");
  write("Mijn bestanden/edited.txt", "mine");
  write("Mijn bestanden/local.txt", "never uploaded");
  // gone.txt gets its file's real mtime and size 0, so it matches its row and counts as untouched;
  // with another mtime it could pass for a local edit. The sizes 4 and 14 are the lengths of
  // "mine" and "never uploaded".
  exec(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, "
      "local_state) VALUES (100, {0}, x'0e000000000040008000000000000001', {1}, 'gone.txt', 1, "
      "0, {2}, 0),"
      "(101, {0}, x'0e000000000040008000000000000002', {1}, 'edited.txt', 1, 4, 0, 2),"
      "(102, {0}, NULL, {1}, 'local.txt', 1, 14, 0, 2)",
      blob(personal_), *space_of(personal_)->root_item_id,
      stat_local(root_ / "Mijn bestanden/gone.txt")->mtime));
  // A snapshot is required from a position behind the server's.
  server_.create_folder(root_node_, "later", by_other());
  server_.require_snapshot(personal_);
  sink_->clear();
  ASSERT_TRUE(pull(personal_));
  EXPECT_FALSE(exists("Mijn bestanden/gone.txt"));
  EXPECT_FALSE(item_at("Mijn bestanden/gone.txt"));
  EXPECT_EQ(read("Mijn bestanden/edited.txt"), "mine");
  EXPECT_TRUE(item_at("Mijn bestanden/edited.txt"));
  // Its node_id is NULL, so its absence from the snapshot says nothing about it.
  EXPECT_TRUE(item_at("Mijn bestanden/local.txt"));
  EXPECT_TRUE(saw("changed Mijn bestanden 1"));
}

// Entries must be placed before their folders lose the write bit, since a 0555 folder refuses new
// names to an ordinary user. The empty a.txt needs no download, so it is whole at once and shows
// 0444 instead of a placeholder's 0.
TEST_F(RemoteEdits, AReadOnlySpaceEndsItsFirstSnapshotReadOnly) {
  const auto design = server_.add_space(ds::SpaceKind::Team, "Design");
  const auto specs = server_.create_folder(design.root_node_id, "Specs", by_other());
  server_.create_file(specs.id, "a.txt", "", by_other());
  server_.set_member(design.id, user_.id, ds::Permission::Read);
  ASSERT_TRUE(reconcile());
  sink_->clear();
  ASSERT_TRUE(pull(design.id));
  EXPECT_EQ(mode("Team folders/Design"), 0555);
  EXPECT_EQ(mode("Team folders/Design/Specs"), 0555);
  EXPECT_EQ(mode("Team folders/Design/Specs/a.txt"), 0444);
  EXPECT_EQ(lines().back(), "changed Team folders/Design 1");
}

// Creating, moving and deleting all need a writable folder, so the pull has to open 0555 folders
// for its work and close them again. The modes at the end show that it did.
TEST_F(RemoteEdits, AReadOnlySpaceFollowsTheFeedKeepingItsModes) {
  const auto design = server_.add_space(ds::SpaceKind::Team, "Design");
  const auto specs = server_.create_folder(design.root_node_id, "Specs", by_other());
  const auto a = server_.create_file(specs.id, "a.txt", "aaa", by_other());
  const auto b = server_.create_file(specs.id, "b.txt", "bbb", by_other());
  server_.set_member(design.id, user_.id, ds::Permission::Read);
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(pull(design.id));

  const auto later = server_.create_folder(design.root_node_id, "Later", by_other());
  server_.create_file(later.id, "new.txt", "new", by_other());
  // a.txt leaves Specs before Specs is deleted, so it must survive; b.txt is updated and then goes
  // with the folder.
  server_.move_node(a.id, later.id, std::nullopt, by_other());
  server_.update_file(b.id, "bbbb", by_other());
  server_.delete_node(specs.id, by_other());
  auto pulled = pull(design.id);
  ASSERT_TRUE(pulled) << pulled.error().text();
  // Mode 0 marks a placeholder, which new.txt and a.txt both are in save-space mode.
  struct Case {
    const char* rel;
    int mode;  // -1: gone
  } cases[] = {
      {"Team folders/Design", 0555},
      {"Team folders/Design/Later", 0555},
      {"Team folders/Design/Later/new.txt", 0},
      {"Team folders/Design/Later/a.txt", 0},
      {"Team folders/Design/Specs", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(mode(c.rel), c.mode);
  }
  EXPECT_FALSE(item_of_node(b.id));
}

// The root node's name is the space's name. A rename changes that name but not local_dir, so the
// folder on disk stays where it is.
TEST_F(RemoteEdits, ATeamSpacesRootRenamedOnTheServerRenamesTheSpaceOnce) {
  const auto design = server_.add_space(ds::SpaceKind::Team, "Design");
  server_.set_member(design.id, user_.id, ds::Permission::Write);
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(pull(design.id));
  ds::Json root = node(design.root_node_id);
  root["name"] = "Design 2";
  // The hand-made pages are numbered from here, at + 1 and then at + 2, because a change must lie
  // above the stored cursor to be accepted.
  const std::uint64_t at = server_.space(design.id)->changelog_seq;
  for (std::uint64_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    sink_->clear();
    serve(kChanges, changes_page({{"rename", root}}, at + 1 + i, at + 1 + i));
    ASSERT_TRUE(pull(design.id));
    EXPECT_EQ(space_of(design.id)->name, "Design 2");
    EXPECT_EQ(space_of(design.id)->local_dir, "Team folders/Design");
    // The second page carries the same name again: it is accepted but changes nothing, so nothing
    // is reported.
    EXPECT_EQ(lines(), i == 0 ? std::vector<std::string>{"changed Team folders/Design 1"}
                              : std::vector<std::string>{});
  }
}

// Save-space mode (the pull places a placeholder) or all-local mode (a file arrives whole by its
// download, and the pull looks at the name it waits for).
class PullInEachMode : public PullTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    if (GetParam()) use_save_space();
    sync_personal();
  }
};

TEST_P(PullInEachMode, ALinkOutOfTheRootStopsThePageAndIsNeverFollowed) {
  const auto docs = server_.create_folder(root_node_, "Docs", by_other());
  ASSERT_TRUE(pull(personal_));
  const std::filesystem::path outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  // Works because Docs is still empty; remove() does not delete a folder with entries.
  std::filesystem::remove(root_ / "Mijn bestanden/Docs");
  std::filesystem::create_directory_symlink(outside, root_ / "Mijn bestanden/Docs");
  server_.create_file(docs.id, "new.txt", "x", by_other());
  const std::int64_t at = space_of(personal_)->cursor;
  EXPECT_FALSE(pull(personal_));
  // Following the link would have put new.txt here.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // With the cursor unmoved, the refused change is asked for again by the next pull.
  EXPECT_EQ(space_of(personal_)->cursor, at);
}

INSTANTIATE_TEST_SUITE_P(Modes, PullInEachMode, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Test names built from a parameter must be unique and plain letters or
                           // digits, so the two modes are spelled out.
                           return info.param ? "SaveSpace" : "AllLocal";
                         });

// The engine as a user runs it: its worker threads, started after the fixture gave up root's power
// over file permissions, meet mode bits as that user does.
class RemoteEditsAsAUser : public RemoteEdits {
 protected:
  ::zimbrel::testing::WithoutPermissionOverride as_a_user_;
};

// A new version of a file whose folder the user locked: neither its placeholder nor, in all-local
// mode, the name its download waits for can be looked at, which is no edit of the user's. The
// page fails, naming the file and why, and leaves the version to the next pull, which takes it
// once the folder opens; it is never passed for good.
TEST_F(RemoteEditsAsAUser, AFileThatCannotBeLookedAtWaitsForItsNewVersion) {
  // Root passes over mode bits, so the locked folder below would still open and the pull would not
  // fail.
  if (!as_a_user_.held()) GTEST_SKIP() << "root's power over permissions could not be dropped";
  const struct {
    const char* name;
    bool save_space;
  } cases[] = {{"a placeholder", true}, {"a file arriving whole", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Switches the mode between rounds; each round works in a folder named after its case, so they
    // do not meet.
    shared_->policy.replace(std::make_shared<const policy::EvictionSettings>(
        policy::EvictionSettings{.save_space = c.save_space}));
    const auto docs = server_.create_folder(root_node_, c.name, by_other());
    const auto f = server_.create_file(docs.id, "a.txt", "first", by_other());
    ASSERT_TRUE(pull(personal_));
    const std::string rel = fmt::format("Mijn bestanden/{}/a.txt", c.name);
    // In all-local mode nothing stands at the name until the download lands.
    ASSERT_EQ(exists(rel), c.save_space);
    const std::int64_t cursor = space_of(personal_)->cursor;

    server_.update_file(f.id, "the second version", by_other());
    const auto locked = root_ / "Mijn bestanden" / c.name;
    // Without the search bit the folder's entries cannot be looked at: stat gives EACCES, the
    // error 13 expected below.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    const auto failed = pull(personal_);
    // Opened again before any check on the pull, so that a failing check does not leave a locked
    // folder behind.
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    ASSERT_FALSE(failed) << "the new version was passed by";
    EXPECT_EQ(failed.error().text(), fmt::format("\"{}\": Permission denied (os error 13)", rel));
    EXPECT_EQ(space_of(personal_)->cursor, cursor);
    // Still the length of "first"; the failed page left the row alone.
    EXPECT_EQ(item_of_node(f.id)->size, 5);

    ASSERT_TRUE(pull(personal_));
    const auto row = item_of_node(f.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->size, 18);
    EXPECT_EQ(row->version_id, uuid(*server_.node(f.id)->current_version_id));
    // Holds in both modes: the row stays a placeholder until content has landed.
    EXPECT_EQ(row->local_state, store::LocalState::Placeholder);
    if (c.save_space) {
      EXPECT_EQ(std::filesystem::file_size(root_ / rel), 18u);
    } else {
      land_downloads();
      EXPECT_EQ(read(rel), "the second version");
    }
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
