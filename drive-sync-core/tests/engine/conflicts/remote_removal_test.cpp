/*
 * Checks how a subtree that is gone from the server is taken away locally without losing anything
 * the user changed. The tests set up rows, and mostly files on disk to go with them, call
 * remove_remote_subtree through the fixture's remove(), then compare its result, the remaining
 * rows, the disk or the adapter's calls, and the reported changes. A true result means no row of
 * the subtree is left; false means something stayed because of local work. Two further checks
 * cover the parent's mode while an empty folder is removed and the limit on nesting.
 */
#include "engine/conflicts/remote_removal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "conflicts/conflicts_fixture.hpp"
#include "local/placeholder.hpp"
#include "store/items.hpp"
#include "store/upload_queue.hpp"
#include "values/local_stat.hpp"

namespace zimbrel::core::engine {
namespace {

using std::filesystem::path;
using store::ItemKind;
using store::LocalState;

// Runs on the plain adapter and real files unless a test says otherwise. SetUp does not call
// engine() itself, and the tests that want other adapter flags set them before their first
// remove().
class RemoteRemoval : public testing::ConflictsTest {
 protected:
  // Personal space (root 1, "Mijn bestanden") with folder 10 "Docs".
  void SetUp() override {
    ConflictsTest::SetUp();
    plain_adapter_ = true;
    add_spaces();
    add_item(10, testing::kPersonalBlob, 10, 1, "Docs", ItemKind::Folder, LocalState::Hydrated);
    std::filesystem::create_directories(root_ / "Mijn bestanden/Docs");
  }

  // A file row under Docs with its content on disk; local_size and local_mtime as the disk
  // shows them when `synced`.
  void add_file(std::int64_t id, const std::string& name, LocalState state,
                const std::string& content, bool synced = true) {
    add_item(id, testing::kPersonalBlob, static_cast<int>(id), 10, name, ItemKind::File, state,
             static_cast<std::int64_t>(content.size()));
    write(path("Mijn bestanden/Docs") / name, content);
    if (!synced) return;
    // The stat has to follow the write: it is the record a later removal compares the file with,
    // so taking it earlier would make an untouched file look edited.
    const auto st = stat_local(root_ / "Mijn bestanden/Docs" / name);
    ASSERT_TRUE(st);
    exec(fmt::format("UPDATE items SET local_size = {}, local_mtime = {} WHERE id = {}", st->size,
                     st->mtime, id));
  }

  // Reads both rows anew on each call, so updates a test makes through SQL are seen by the
  // removal.
  Result<bool> remove(std::int64_t id, events::ItemChangeList& changes) {
    return remove_remote_subtree(engine(), conn(), space_row(testing::kPersonalBlob), item_row(id),
                                 changes);
  }
  // symlink_status does not follow links, so a link left at the path counts as present even when
  // its target is missing.
  bool on_disk(const std::string& name) {
    return std::filesystem::exists(
        std::filesystem::symlink_status(root_ / "Mijn bestanden/Docs" / name));
  }
  // The ids of the rows from Docs down, ascending.
  std::string ids() {
    // group_concat over no rows gives NULL; coalesce turns that into the empty string the tests
    // compare with.
    return text_value(
        "SELECT coalesce(group_concat(id), '') FROM (SELECT id FROM items WHERE id >= 10 ORDER "
        "BY id)");
  }
  // Docs/f as the engine's placeholder of its 6 bytes, at another time than the row's; appended
  // to when `written`.
  void placeholder(bool written) {
    const path f = root_ / "Mijn bestanden/Docs/f";
    std::filesystem::remove(f);
    const store::Item item{.kind = ItemKind::File, .size = 6, .modified_at = 1'600'000'000'000'000};
    ASSERT_TRUE(local::create_placeholder_file(root_, f, item, 022));
    if (!written) return;
    // The append needs a file its owner may write. The stream reports no failed open by itself, so
    // without this step the case could go on with an unmodified placeholder.
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    std::ofstream(f, std::ios::binary | std::ios::app) << " more";
  }
  // Counts only rows with op 1 that carry a node id; an upload queued without a node would show up
  // as 0 here.
  std::int64_t uploads(std::int64_t id) {
    return int_value(fmt::format(
        "SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 1 AND node_id IS NOT NULL",
        id));
  }
};

TEST_F(RemoteRemoval, AFileGoesOnlyWhenItsEntryIsStillWhatWasSynced) {
  // `after` is compared only when the file stays; in the cases where it goes, it merely repeats
  // the starting state. The last three cases expect 0 uploads because the removal queues nothing
  // new for a file already in one of those states.
  struct Case {
    const char* what;
    LocalState state;
    bool synced;
    std::function<void()> touch;  // what happens on disk after the sync
    bool removed;
    LocalState after;
    int uploads;
  } cases[] = {
      {"hydrated as synced", LocalState::Hydrated, true, [] {}, true, LocalState::Hydrated, 0},
      {"hydrated, edited", LocalState::Hydrated, true,
       [&] { write("Mijn bestanden/Docs/f", "longer edit"); }, false, LocalState::Dirty, 1},
      {"hydrated, never stat'ed", LocalState::Hydrated, false, [] {}, false, LocalState::Dirty, 1},
      {"placeholder as the server has it", LocalState::Placeholder, false,
       [&] {
         // The lambdas are built before `id` is declared, so the row is found by range instead.
         // The loop clears everything above 10 and numbers its files from 21, which leaves exactly
         // one match.
         exec(fmt::format("UPDATE items SET mtime = {} WHERE id > 20",
                          stat_local(root_ / "Mijn bestanden/Docs/f")->mtime));
       },
       true, LocalState::Placeholder, 0},
      {"placeholder, replaced", LocalState::Placeholder, false, [] {}, false, LocalState::Dirty, 1},
      // Only the engine's placeholder under another time: nothing of the user's to send.
      {"placeholder, touched", LocalState::Placeholder, false, [&] { placeholder(false); }, true,
       LocalState::Placeholder, 0},
      // The user's bytes among the placeholder's: they go up as the file's next version.
      {"placeholder, written into", LocalState::Placeholder, false, [&] { placeholder(true); },
       false, LocalState::Dirty, 1},
      {"gone", LocalState::Hydrated, true,
       [&] { std::filesystem::remove(root_ / "Mijn bestanden/Docs/f"); }, true,
       LocalState::Hydrated, 0},
      {"dirty", LocalState::Dirty, true, [] {}, false, LocalState::Dirty, 0},
      {"uploading", LocalState::Uploading, true, [] {}, false, LocalState::Uploading, 0},
      {"conflict", LocalState::Conflict, true, [] {}, false, LocalState::Conflict, 0},
  };
  std::int64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    // Rows and queued uploads from the case before must not count in this one. Docs, row 10, stays
    // as the parent.
    exec("DELETE FROM items WHERE id > 10; DELETE FROM queue_upload;");
    add_file(id, "f", c.state, "synced", c.synced);
    // Runs after add_file has recorded the stat, so an edit here makes the row out of date:
    // \"synced\" was recorded as 6 bytes, while \"longer edit\" leaves 11 on disk.
    c.touch();
    events::ItemChangeList changes;
    auto removed = remove(id, changes);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(uploads(id), c.uploads);
    if (c.removed) {
      EXPECT_FALSE(on_disk("f"));
      EXPECT_EQ(ids(), "10");
      // One removal gives one record, and none is given for a file that stays, even when its state
      // changes to Dirty.
      EXPECT_EQ(testing::describe(changes),
                std::vector<std::string>{fmt::format("removed {}", id)});
    } else {
      EXPECT_TRUE(on_disk("f"));
      // What stays to go up is read as it is: its upload refuses a marked file.
      EXPECT_FALSE(local::has_placeholder_mark(root_, root_ / "Mijn bestanden/Docs/f"));
      EXPECT_EQ(item_row(id).local_state, c.after);
      EXPECT_TRUE(changes.records.empty());
    }
  }
}

// One kept child is enough to keep its folder and make the result false, but it does not hold back
// its sibling: 21 loses its file and row and is reported, while 10 and 20 remain.
TEST_F(RemoteRemoval, AFolderStaysWithWhatHasLocalChangesAndLosesTheRest) {
  add_file(20, "edited.txt", LocalState::Dirty, "mine");
  add_file(21, "synced.txt", LocalState::Hydrated, "theirs");
  events::ItemChangeList changes;
  auto removed = remove(10, changes);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(on_disk("edited.txt"));
  EXPECT_FALSE(on_disk("synced.txt"));
  EXPECT_EQ(ids(), "10,20");
  EXPECT_EQ(testing::describe(changes), std::vector<std::string>{"removed 21"});
}

// Both folders are without a node while the file inside has one and matches its recorded stat. The
// file alone would therefore go; only the queued Mkdir for its folder keeps it, and with it Docs.
TEST_F(RemoteRemoval, AFolderWhoseCreationIsNotSentStaysWithWhatItHolds) {
  const struct {
    const char* what;
    bool creation_queued;
    std::int64_t folder;  // the file is the next id
  } cases[] = {
      // What it holds may have been moved in from a place the server still holds.
      {"its creation queued", true, 30},
      {"no creation queued", false, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM items WHERE id > 10; DELETE FROM queue_upload;");
    // The id in the name keeps the cases apart on disk. New30 and its file survive the first case,
    // and clearing the rows does not delete them, so the second case also runs with content in
    // Docs that has no row.
    const std::string folder = fmt::format("New{}", c.folder);
    add_item(c.folder, testing::kPersonalBlob, 0, 10, folder, ItemKind::Folder,
             LocalState::Hydrated);
    add_item(c.folder + 1, testing::kPersonalBlob, static_cast<int>(c.folder + 1), c.folder, "f",
             ItemKind::File, LocalState::Hydrated, 6);
    write(path("Mijn bestanden/Docs") / folder / "f", "synced");
    const auto st = stat_local(root_ / "Mijn bestanden/Docs" / folder / "f");
    ASSERT_TRUE(st);
    exec(fmt::format("UPDATE items SET local_size = {}, local_mtime = {} WHERE id = {}", st->size,
                     st->mtime, c.folder + 1));
    if (c.creation_queued) {
      auto queued =
          store::enqueue_upload(conn(), c.folder, store::UploadOp::Mkdir,
                                space_row(testing::kPersonalBlob).id, std::nullopt, std::nullopt);
      ASSERT_TRUE(queued) << queued.error().text();
    }
    events::ItemChangeList changes;
    auto removed = remove(10, changes);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, !c.creation_queued);
    EXPECT_EQ(on_disk(folder + "/f"), c.creation_queued);
    EXPECT_EQ(ids(), c.creation_queued ? fmt::format("10,{},{}", c.folder, c.folder + 1) : "");
  }
}

// unknown.txt has no row, so it is not the engine's to delete, and Docs cannot be removed while it
// is there. The rows go all the same and the result is true, but no \"removed 10\" is reported
// because the folder still stands.
TEST_F(RemoteRemoval, AFolderTheAdapterKeepsLosesItsRowsWithoutARecord) {
  add_file(21, "synced.txt", LocalState::Hydrated, "theirs");
  write("Mijn bestanden/Docs/unknown.txt", "the user's");
  events::ItemChangeList changes;
  auto removed = remove(10, changes);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ids(), "");
  EXPECT_EQ(read("Mijn bestanden/Docs/unknown.txt"), "the user's");
  EXPECT_EQ(testing::describe(changes), std::vector<std::string>{"removed 21"});

  // Without anything left the folder goes with its record.
  add_item(30, testing::kPersonalBlob, 30, 1, "Docs", ItemKind::Folder, LocalState::Hydrated);
  std::filesystem::remove(root_ / "Mijn bestanden/Docs/unknown.txt");
  events::ItemChangeList again;
  ASSERT_TRUE(remove(30, again));
  EXPECT_FALSE(std::filesystem::exists(root_ / "Mijn bestanden/Docs"));
  EXPECT_EQ(testing::describe(again), std::vector<std::string>{"removed 30"});
}

// With nothing local to keep, a single delete of the top folder covers its children: both rows
// disappear, yet neither gets an adapter call or a change record of its own.
TEST_F(RemoteRemoval, OffPathsAFolderWithoutLocalChangesGoesInOneCall) {
  plain_adapter_ = false;
  adapter_on_paths_ = false;
  add_item(20, testing::kPersonalBlob, 20, 10, "a", ItemKind::File, LocalState::Hydrated);
  add_item(21, testing::kPersonalBlob, 21, 10, "b", ItemKind::File, LocalState::Placeholder);
  events::ItemChangeList changes;
  auto removed = remove(10, changes);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(adapter_->calls(), std::vector<std::string>{"delete Mijn bestanden/Docs"});
  EXPECT_EQ(ids(), "");
  EXPECT_EQ(testing::describe(changes), std::vector<std::string>{"removed 10"});
}

// The changes of a folder's mode while `step` runs, as inotify reports them (identical events in
// a row come as one).
int attribute_changes(const path& folder, const std::function<void()>& step) {
  // Non-blocking, so the read loop below ends once the queued events are used up instead of
  // waiting for more. A failed setup returns -1, which the caller tells apart from a count of
  // zero.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_ATTRIB | IN_ONLYDIR) < 0) return -1;
  step();
  int changes = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // An event about the watched folder itself carries no name, so its len is 0. Attribute
      // changes of entries inside it come with a name and are left out.
      if ((event->mask & IN_ATTRIB) != 0 && event->len == 0) ++changes;
      // Records vary in length: the name follows the fixed header, and len already includes its
      // padding.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return changes;
}

// An empty folder goes; its parent ends with the mode it had and is never opened to others on
// the way: a parent its owner can write is left alone, a read-only one gets its owner's write
// bit for the removal alone.
TEST_F(RemoteRemoval, AnEmptyFolderGoesWithoutOpeningItsParentToOthers) {
  // 0700 and 0750 already let the owner write, so no mode change may be seen at all. 0500 and 0555
  // lack that bit and need it added and taken back.
  const struct {
    mode_t parent;
    bool changed;
  } cases[] = {{0700, false}, {0750, false}, {0500, true}, {0555, true}};
  const path parent = root_ / "Mijn bestanden/Docs";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.parent));
    std::filesystem::create_directory(parent / "empty");
    ASSERT_EQ(::chmod(parent.c_str(), c.parent), 0);
    const int changes = attribute_changes(
        parent, [&] { remove_empty_folder(engine(), "Mijn bestanden/Docs/empty"); });
    ASSERT_GE(changes, 0);
    // Only whether there were changes is compared, because inotify may merge equal events and the
    // exact count is not dependable.
    EXPECT_EQ(changes > 0, c.changed);
    EXPECT_FALSE(std::filesystem::exists(parent / "empty"));
    struct stat st {};
    ASSERT_EQ(::stat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.parent);
    // Gives the owner write permission again, since the next case creates its folder in this
    // parent.
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  }
}

// The chain exists only as rows, 514 folders below Docs, with the recording adapter in use. The
// error kind is compared exactly, the message only by the part that names the cause.
TEST_F(RemoteRemoval, NestingDeeperThanTheBoundFails) {
  plain_adapter_ = false;
  adapter_on_paths_ = false;
  // Folders 100..613 each in the one before, a Dirty file at the bottom so that the walk goes
  // all the way down.
  exec(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 613) "
                  "INSERT INTO items (id, space_id, parent_id, name, kind, local_state) "
                  "SELECT i, {0}, CASE i WHEN 100 THEN 10 ELSE i - 1 END, 'd', 0, 1 FROM n;"
                  "INSERT INTO items (id, space_id, parent_id, name, kind, local_state) "
                  "VALUES (700, {0}, 613, 'f', 1, 2);",
                  testing::kPersonalBlob));
  events::ItemChangeList changes;
  auto removed = remove(10, changes);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_NE(removed.error().text().find("folder nesting too deep"), std::string::npos);
}

}  // namespace
}  // namespace zimbrel::core::engine
