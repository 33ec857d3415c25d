// Items whose entries are gone: deleted on the server, or put back from it.
#include "engine/scan/vanished.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "scan_fixture.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine::testing {
namespace {

using store::LocalState;

// The scanning tests first change the disk with std::filesystem, so the rows in items outlive the
// entries they describe until full_scan() compares the two. The outcome is then read from the
// returned counts, the tables, the disk and the recorded event lines.
class VanishedTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    add_spaces();
  }
  // Gives 0 once the scan has deleted the row and 1 while the item is kept or was put back under
  // its old id.
  std::int64_t rows_of(std::int64_t id) {
    return int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", id));
  }
};

TEST_F(VanishedTest, OutcomesBySpaceNodeAndPendingDownload) {
  // DeletedWithoutOp and Forgotten leave the same tables behind, no row and no queued operation.
  // They differ only in the count they raise: deleted in a writable space, reverted in a read-only
  // one.
  enum Outcome { DeletedWithOp, DeletedWithoutOp, Restored, Forgotten };
  struct Case {
    const char* name;
    bool read_only;
    bool node;
    bool download_pending;
    Outcome expected;
    ScanCounts counts;
    // Last and with a default, so that only the one case that needs it has to name it.
    bool placeholder = false;
  } cases[] = {
      {"w-known", false, true, false, DeletedWithOp, {.deleted = 1}},
      {"w-new", false, false, false, DeletedWithoutOp, {.deleted = 1}},
      // A file's download pending brings a version its entry never held: that comes back.
      {"w-download", false, true, true, Restored, {.reverted = 1}},
      {"w-new-download", false, false, true, DeletedWithoutOp, {.deleted = 1}},
      // A placeholder waiting to be filled showed the version the user deleted.
      {"w-placeholder-download", false, true, true, DeletedWithOp, {.deleted = 1}, true},
      {"r-known", true, true, false, Restored, {.reverted = 1}},
      {"r-new", true, false, false, Forgotten, {.reverted = 1}},
  };
  // All cases run against one database and one sync root. The counts are compared whole, so a scan
  // that also touched an item left over from an earlier case would fail the current one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t parent = c.read_only ? kDesignRoot : kMineRoot;
    const std::int64_t id = synced_file(parent, c.name);
    // Without a node_id there is nothing on the server for a delete to name, or to restore the
    // file from. That is why w-new queues no operation and r-new is dropped instead of put back.
    if (!c.node) exec(fmt::format("UPDATE items SET node_id = NULL WHERE id = {}", id));
    // State 0 is a placeholder. Together with a pending download it turns w-download's outcome,
    // Restored, into DeletedWithOp.
    if (c.placeholder) exec(fmt::format("UPDATE items SET local_state = 0 WHERE id = {}", id));
    if (c.download_pending) {
      exec(fmt::format("INSERT INTO queue_download (item_id, priority) VALUES ({}, 1)", id));
    }
    std::filesystem::remove(path_of(id));
    const ScanCounts counts = full_scan();
    EXPECT_EQ(counts, c.counts);
    // In SQLite group_concat over no rows is NULL, which coalesce turns into the empty string. So
    // "" means nothing was queued, "4" exactly one delete, and a second delete would read "4,4".
    const std::string ops = text_value(fmt::format(
        "SELECT coalesce(group_concat(op), '') FROM queue_upload WHERE item_id = {}", id));
    switch (c.expected) {
      case DeletedWithOp:
        EXPECT_EQ(rows_of(id), 0);
        EXPECT_EQ(ops, "4");
        break;
      case DeletedWithoutOp:
      case Forgotten:
        EXPECT_EQ(rows_of(id), 0);
        EXPECT_EQ(ops, "");
        break;
      // The row keeps its id and the entry is on disk again, but as a placeholder: the name is
      // back at once, the content is not.
      case Restored:
        EXPECT_EQ(rows_of(id), 1);
        EXPECT_EQ(ops, "");
        EXPECT_TRUE(std::filesystem::exists(path_of(id)));
        EXPECT_EQ(item(id).local_state, LocalState::Placeholder);
        break;
    }
    // Empties the queues and the journal for the next case. The items rows stay, so a file
    // restored here is still present in the later scans, which must not count it again.
    exec("DELETE FROM queue_upload; DELETE FROM transfer_activity; DELETE FROM queue_download");
  }
}

TEST_F(VanishedTest, ADeletedFileQueuesOneDeleteWithItsJournalAndEvent) {
  const std::int64_t id = synced_file(kMineRoot, "gone.txt");
  // The format pads 0x5ee to 32 hex digits, a 16-byte blob ending in 05ee. It is set before the
  // scan because the queued delete has to copy it from the row before that row goes.
  exec(fmt::format("UPDATE items SET version_id = x'{:032x}' WHERE id = {}", 0x5ee, id));
  std::filesystem::remove(path_of(id));
  EXPECT_EQ(full_scan(), (ScanCounts{.deleted = 1}));
  // With the item row gone, the queued delete must itself hold the space, node and version. In
  // SQLite || yields NULL if either side is NULL, so previous_path is checked through typeof(),
  // and a missing node or version would spoil the whole string.
  EXPECT_EQ(rows_of(id), 0);
  // The delete carries the version the file had here.
  EXPECT_EQ(text_value(fmt::format(
                "SELECT op || ':' || (space_id = {}) || ':' || (node_id = x'{:032x}') || ':' || "
                "typeof(previous_path) || ':' || (base_version = x'{:032x}') FROM queue_upload "
                "WHERE item_id = {}",
                kMineBlob, id, 0x5ee, id)),
            "4:1:1:null:1");
  // A deletion moves no bytes, so it is journalled as already finished: done and total are 0, and
  // both times are the same clock value, kWall.
  EXPECT_EQ(text_value("SELECT item_id || ':' || name || ':' || path || ':' || direction || ':' || "
                       "kind || ':' || done || ':' || total || ':' || started_at || ':' || "
                       "completed_at FROM transfer_activity"),
            fmt::format("{0}:gone.txt:Mine/gone.txt:0:2:0:0:{1}:{1}", id, kWall));
  EXPECT_EQ(lines(), std::vector<std::string>{fmt::format("removed {}", id)});
}

TEST_F(VanishedTest, OnlyTheTopOfADeletedFolderGetsAnOperation) {
  const std::int64_t folder = synced_folder(kMineRoot, "Old");
  std::vector<std::int64_t> files;
  for (const char* name : {"a", "b", "c"}) files.push_back(synced_file(folder, name));
  // Gives file b an operation of its own before the folder goes. It must be dropped with its item:
  // uploads() below lists the folder's delete and nothing else.
  exec(
      fmt::format("INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES ({}, 1, {}, "
                  "x'01')",
                  files[1], kMineBlob));
  std::filesystem::remove_all(path_of(folder));
  // Four rows disappear, the folder and its three files, yet the count is 1, since it counts the
  // top of what vanished. The queue, the journal and the event lines follow the same rule.
  EXPECT_EQ(full_scan(), (ScanCounts{.deleted = 1}));
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE parent_id IS NOT NULL"), 0);
  EXPECT_EQ(uploads(), fmt::format("{}:4", folder));
  // The folder's delete has no base version, unlike that of a single file, which carries the
  // version the file had.
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload WHERE base_version IS NULL"), 1);
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity"), 1);
  EXPECT_EQ(lines(), std::vector<std::string>{fmt::format("removed {}", folder)});
}

TEST_F(VanishedTest, ADeletedFolderComesBackOnlyForAVersionItsFilesNeverHeld) {
  struct Case {
    const char* name;
    int pending_state;  // of the file whose download is queued
    bool restored;
  } cases[] = {{"placeholder", 0, false}, {"file", 1, true}};
  // In both cases "waiting" has a download queued. As a placeholder (0) it held no older content,
  // so the user's deletion stands and the folder's delete is queued. As a file (1) it is due a
  // version its entry never held, and that alone brings back the whole folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t folder = synced_folder(kMineRoot, c.name);
    const std::int64_t waiting = synced_file(folder, "waiting");
    const std::int64_t other = synced_file(folder, "other");
    exec(fmt::format("UPDATE items SET local_state = {} WHERE id = {}", c.pending_state, waiting));
    exec(fmt::format("INSERT INTO queue_download (item_id, priority) VALUES ({}, 1)", waiting));
    // Worked out before the scan, because in the first case the scan deletes the row that the id
    // refers to.
    const std::filesystem::path path = path_of(folder);
    std::filesystem::remove_all(path);
    EXPECT_EQ(full_scan(), c.restored ? ScanCounts{.reverted = 1} : ScanCounts{.deleted = 1});
    EXPECT_EQ(rows_of(folder), c.restored ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(path), c.restored);
    // The whole folder comes back, the file nobody changed beside the new version included.
    EXPECT_EQ(rows_of(other), c.restored ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(path / "other"), c.restored);
    EXPECT_EQ(uploads(), c.restored ? "" : fmt::format("{}:4", folder));
    exec("DELETE FROM queue_upload; DELETE FROM transfer_activity; DELETE FROM queue_download");
  }
}

// Calls handle_vanished_item() directly for a file that is on disk, as when an entry returns after
// it was found missing. The handler has to look again for itself: it reports success but changes
// no count, row or queue.
TEST_F(VanishedTest, AnEntryBackInPlaceIsLeftAlone) {
  const std::int64_t id = synced_file(kMineRoot, "back.txt");
  ScanContext ctx = context(kMineBlob);
  const store::ItemRow row = item(id);
  {
    // The transaction ends with this block, before the checks below query the database.
    store::Tx tx = db_->lock();
    ASSERT_TRUE(handle_vanished_item(ctx, tx.connection(), row));
  }
  EXPECT_EQ(ctx.counts, ScanCounts{});
  EXPECT_EQ(rows_of(id), 1);
  EXPECT_EQ(uploads(), "");
}

TEST_F(VanishedTest, ADeletedSubtreeStopsCountingItsLiveTransfers) {
  const std::int64_t folder = synced_folder(kMineRoot, "Busy");
  const std::int64_t file = synced_file(folder, "up.bin");
  const std::int64_t other = synced_file(kMineRoot, "other.bin");
  // Each of the other two rows differs from 'live' in one respect: 'done' has a completion time,
  // 'elsewhere' belongs to an item outside the folder. None of them sets kind, and NULL != 2 is
  // not true in SQL, so the query further down also accepts NULL.
  exec(fmt::format(
      "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, "
      "completed_at, heartbeat_at) VALUES ('live', {0}, 'n', 'p', 0, 9, 1, NULL, 1), "
      "('done', {0}, 'n', 'p', 0, 9, 1, 2, 1), ('elsewhere', {1}, 'n', 'p', 0, 9, 1, NULL, 1)",
      file, other));
  // Registered under the ids of the journal rows above, so that the scan has both a row and a live
  // flag to deal with for each unfinished transfer.
  auto busy = engine().activity->register_transfer("live", file);
  auto idle = engine().activity->register_transfer("elsewhere", other);
  ASSERT_TRUE(busy && idle);
  std::filesystem::remove_all(path_of(folder));

  EXPECT_EQ(full_scan(), (ScanCounts{.deleted = 1}));
  EXPECT_FALSE((*busy)->live.load());
  EXPECT_TRUE((*idle)->live.load());
  // The unfinished row of the subtree goes; history and other items' rows stay, and the
  // deletion is journalled.
  EXPECT_EQ(text_value("SELECT group_concat(id, ',') FROM (SELECT id FROM transfer_activity WHERE "
                       "kind != 2 OR kind IS NULL ORDER BY id)"),
            "done,elsewhere");
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE kind = 2"), 1);
}

TEST_F(VanishedTest, AReadOnlyFolderComesBackWithItsServerKnownChildren) {
  const std::int64_t folder = synced_folder(kDesignRoot, "Specs");
  const std::int64_t known = synced_file(folder, "known.pdf");
  const std::int64_t sub = synced_folder(folder, "Sub");
  const std::int64_t deep = synced_file(sub, "deep.pdf");
  const std::int64_t local_only = synced_file(folder, "mine.txt");
  // Makes mine.txt a file the server does not know. In a read-only space it can neither be
  // uploaded nor fetched again, so it is the one child that does not return.
  exec(fmt::format("UPDATE items SET node_id = NULL WHERE id = {}", local_only));
  std::filesystem::remove_all(path_of(folder));

  // One revert stands for the folder and the three descendants put back with it, just as one
  // delete stands for a deleted subtree.
  EXPECT_EQ(full_scan(), (ScanCounts{.reverted = 1}));
  for (const std::int64_t id : {folder, known, sub, deep}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(std::filesystem::exists(path_of(id)));
  }
  EXPECT_EQ(rows_of(local_only), 0);
  EXPECT_FALSE(std::filesystem::exists(path_of(folder) / "mine.txt"));
  EXPECT_EQ(uploads(), "");
  EXPECT_EQ(item(known).local_state, LocalState::Placeholder);
  struct stat st {};
  // lstat does not follow links, so the mode is that of the entry itself. The mask drops the file
  // type bits; 0555 means the restored folder can be listed and entered but not written to, though
  // its children had to be created in it.
  ASSERT_EQ(::lstat(path_of(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
}

// A link standing where a folder is put back would be written through, or fail the restore at
// every scan: it is renamed aside and kept.
TEST_F(VanishedTest, ALinkWhereAFolderComesBackIsRenamedAsideAndKept) {
  const std::int64_t folder = synced_folder(kDesignRoot, "Specs");
  const std::int64_t known = synced_file(folder, "known.pdf");
  std::filesystem::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "theirs.txt") << "theirs";
  std::filesystem::remove_all(path_of(folder));
  // The target is a real directory, so any check that follows links would take this entry for the
  // missing folder. The checks below therefore use symlink_status and is_symlink.
  std::filesystem::create_directory_symlink(dir_ / "outside", path_of(folder));

  EXPECT_EQ(full_scan(), (ScanCounts{.reverted = 1}));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(path_of(folder))));
  EXPECT_TRUE(std::filesystem::exists(path_of(known)));
  // The link moves to a numbered name beside the folder and keeps its target.
  const std::filesystem::path aside = root() / "Team folders" / "Design" / "Specs (2)";
  EXPECT_TRUE(std::filesystem::is_symlink(aside));
  EXPECT_EQ(std::filesystem::read_symlink(aside), dir_ / "outside");
  // Nothing was written behind the link.
  std::vector<std::string> outside;
  // Had the restore gone through the link, known.pdf would show up in this listing.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "outside")) {
    outside.push_back(e.path().filename());
  }
  EXPECT_EQ(outside, std::vector<std::string>{"theirs.txt"});
  // The next scan leaves everything as it is.
  EXPECT_EQ(full_scan(), ScanCounts{});
}

// The starting depth is passed in directly, so no chain of 512 folders has to be built. The row is
// a file with nothing below it, which shows that the limit is tested on the item itself: 512
// passes, 513 is refused with an error.
TEST_F(VanishedTest, RestoringNestsAtMost512LevelsDeep) {
  const std::int64_t file = synced_file(kDesignRoot, "deep.pdf");
  const store::SpaceRow design = space(kDesignBlob);
  const store::ItemRow row = item(file);
  struct Case {
    std::uint32_t depth;
    bool ok;
  } cases[] = {{512, true}, {513, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    store::Tx tx = db_->lock();
    events::ItemChangeList list;
    auto done = restore_subtree(engine(), tx.connection(), design, row, list, c.depth);
    EXPECT_EQ(done.has_value(), c.ok);
    if (!done) {
      EXPECT_EQ(done.error().text(), "invalid input: folder nesting too deep");
    }
  }
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
