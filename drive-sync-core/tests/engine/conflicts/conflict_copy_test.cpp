/*
 * Checks how a local edit that cannot go up under its own item is kept as a conflict copy.
 * make_conflict_copy moves the content to a new local-only item with a free name, queues its
 * upload, records the conflict and leaves the original row in place without its local values.
 * keep_conflict_copy does this for a row of the upload queue, then removes the item and that row
 * and delivers the events itself. With an adapter working on paths the file moves on disk;
 * otherwise the staged edit changes hands in the database.
 */
#include "engine/conflicts/conflict_copy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "conflicts_fixture.hpp"
#include "store/items.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

using std::filesystem::path;
using store::ItemKind;
using store::LocalState;

// The date in the name is not the file's own: the local time of the edit, 1700000000 seconds, lies
// in 2023.
constexpr const char* kCopyName = "report (conflict from laptop, 2024-05-06 14.07).txt";

class ConflictCopy : public testing::ConflictsTest {
 protected:
  // Personal space (root 1) with file 10 "report.txt" (node 7, server size 5) edited to
  // "local edit" on disk, with a chunk place; the team space is there too.
  void SetUp() override {
    ConflictsTest::SetUp();
    add_spaces();
    add_item(10, testing::kPersonalBlob, 7, 1, "report.txt", ItemKind::File, LocalState::Dirty, 5);
    // Local size 10 is the length of "local edit" and differs from the server's 5, so a test can
    // tell which one a copy took. The chunk row covers those same 10 bytes in item 10 and must go
    // once the content has moved.
    exec(
        "UPDATE items SET file_id = 99, local_size = 10, local_mtime = 1700000000000123 "
        "WHERE id = 10;"
        "INSERT INTO chunks_local (hash, item_id, offset, len, last_used) VALUES "
        "(zeroblob(32), 10, 0, 10, 0);");
    write("Mijn bestanden/report.txt", "local edit");
  }

  // Works on the test's own connection, so no unlock() is needed before it. Both rows are read
  // anew on each call and show what the test changed just before.
  Result<std::int64_t> copy(std::int64_t id, events::ItemChangeList& changes,
                            store::ConflictKind kind = store::ConflictKind::EditEdit) {
    return make_conflict_copy(engine(), conn(), space_row(testing::kPersonalBlob), item_row(id),
                              kind, changes);
  }
};

TEST_F(ConflictCopy, MovesTheLocalFileToANewLocalOnlyItemAndQueuesItsUpload) {
  plain_adapter_ = true;
  // The user's own mode goes with the content: a private file stays private.
  ASSERT_EQ(::chmod((root_ / "Mijn bestanden/report.txt").c_str(), 0600), 0);
  events::ItemChangeList changes;
  auto id = copy(10, changes);
  ASSERT_TRUE(id) << id.error().text();

  const store::ItemRow made = item_row(*id);
  EXPECT_EQ(made.name, kCopyName);
  EXPECT_EQ(made.parent_id, 1);
  // No node, version or hash: to the server the copy is a new file, not a version of the original.
  EXPECT_FALSE(made.node_id);
  EXPECT_FALSE(made.version_id);
  EXPECT_FALSE(made.content_hash);
  EXPECT_EQ(made.kind, ItemKind::File);
  EXPECT_EQ(made.local_state, LocalState::Dirty);
  EXPECT_EQ(made.size, 10);  // the local size, not the server's
  EXPECT_EQ(made.mtime, 1700000000000123);
  EXPECT_TRUE(made.file_id);
  EXPECT_EQ(made.local_size, 10);
  EXPECT_EQ(read(path("Mijn bestanden") / kCopyName), "local edit");
  EXPECT_EQ(mode_at(root_ / "Mijn bestanden" / kCopyName), 0600);
  EXPECT_FALSE(std::filesystem::exists(root_ / "Mijn bestanden/report.txt"));

  const store::ItemRow original = item_row(10);
  // The local values described the file that was moved away; kept here, they would claim content
  // that is no longer at this path.
  EXPECT_FALSE(original.file_id);
  EXPECT_FALSE(original.local_size);
  EXPECT_FALSE(original.local_mtime);
  EXPECT_EQ(original.local_state, LocalState::Dirty);  // the caller's business
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local"), 0);

  // The content upload carries no node either, in line with the new item.
  EXPECT_EQ(int_value(fmt::format(
                "SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 1 AND node_id IS "
                "NULL AND space_id = {}",
                *id, testing::kPersonalBlob)),
            1);
  // The conflict belongs to the original, item 10, not to the copy; kind 0 is the EditEdit that
  // copy() passes by default.
  EXPECT_EQ(text_value("SELECT original_path || ' -> ' || copy_path || ' ' || kind || ' ' || "
                       "item_id FROM conflicts"),
            fmt::format("Mijn bestanden/report.txt -> Mijn bestanden/{} 0 10", kCopyName));
  EXPECT_EQ(
      testing::describe(changes),
      (std::vector<std::string>{
          fmt::format("conflict 10 Mijn bestanden/report.txt -> Mijn bestanden/{}", kCopyName),
          fmt::format("changed Mijn bestanden/{} 2", kCopyName)}));
}

// The obstacles add up: each case leaves its own in place, so the next free number grows from 2 to
// 3 to 4.
TEST_F(ConflictCopy, TakesTheFirstNameFreeInItemsIgnoringCaseAndOnDisk) {
  plain_adapter_ = true;
  const std::string base = "report (conflict from laptop, 2024-05-06 14.07)";
  struct Case {
    const char* what;
    std::function<void()> take;
    std::string expected;
  } cases[] = {
      {"a sibling row differing in case",
       [&] {
         // Only a row, with no file on disk: a name is taken as soon as either of the two has it.
         add_item(20, testing::kPersonalBlob, 0, 1,
                  "REPORT (CONFLICT FROM LAPTOP, 2024-05-06 14.07).TXT", ItemKind::File,
                  LocalState::Dirty);
       },
       base + " (2).txt"},
      {"a file on disk", [&] { write(path("Mijn bestanden") / (base + " (2).txt"), "x"); },
       base + " (3).txt"},
      {"a link on disk",
       [&] {
         // The link leads nowhere, so a check that follows links would find nothing and call the
         // name free.
         std::filesystem::create_symlink("/nowhere",
                                         root_ / "Mijn bestanden" / (base + " (3).txt"));
       },
       base + " (4).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.take();
    // Clears leftovers of the round before but keeps row 20, which must go on blocking the first
    // name.
    exec("DELETE FROM items WHERE id > 20; DELETE FROM queue_upload;");
    // The previous copy moved the file away, so each round needs a new one.
    write("Mijn bestanden/report.txt", "local edit");
    events::ItemChangeList changes;
    auto id = copy(10, changes);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(item_row(*id).name, c.expected);
    EXPECT_EQ(read(path("Mijn bestanden") / c.expected), "local edit");
    // Takes away the copy's row and file; left in place, they would block a name in the next case.
    exec(fmt::format("DELETE FROM items WHERE id = {}", *id));
    std::filesystem::remove(root_ / "Mijn bestanden" / c.expected);
  }
}

TEST_F(ConflictCopy, RefusesARootAndAFolderWithoutFreeNamesBeforeChangingAnything) {
  plain_adapter_ = true;
  // Numbering starts at 2, as the name without a number counts as the first. With that one taken
  // below as well, no candidate is left.
  for (std::uint32_t n = 2; n <= kConflictCopyLastNumber; ++n) {
    write(path("Mijn bestanden") /
              fmt::format("report (conflict from laptop, 2024-05-06 14.07) ({}).txt", n),
          "");
  }
  write(path("Mijn bestanden") / kCopyName, "");
  struct Case {
    std::int64_t item;
    const char* message;
  } cases[] = {
      {1, "a space root cannot be a conflict copy"},
      {10, "no free name found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    events::ItemChangeList changes;
    auto id = copy(c.item, changes);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_NE(id.error().text().find(c.message), std::string::npos) << id.error().text();
    // Still the two space roots and report.txt; both refusals come before a row is written or the
    // file is touched.
    EXPECT_EQ(int_value("SELECT count(*) FROM items"), 3);
    EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
    EXPECT_TRUE(changes.records.empty());
    EXPECT_EQ(read("Mijn bestanden/report.txt"), "local edit");
  }
}

TEST_F(ConflictCopy, AnItemWithoutLocalValuesGivesItsServerSizeAndTime) {
  plain_adapter_ = true;
  exec("UPDATE items SET local_size = NULL, local_mtime = NULL WHERE id = 10");
  events::ItemChangeList changes;
  auto id = copy(10, changes);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(item_row(*id).size, 5);
  // Without the 123 microseconds of the local time, which shows that the value came from the
  // item's other time.
  EXPECT_EQ(item_row(*id).mtime, 1700000000000000);
}

TEST_F(ConflictCopy, NothingOnDiskMakesNoEmptyPlaceholderToUpload) {
  plain_adapter_ = true;
  // The row still claims 10 local bytes, but the disk decides: the copy's row is made without a
  // file id or local size.
  std::filesystem::remove(root_ / "Mijn bestanden/report.txt");
  events::ItemChangeList changes;
  auto id = copy(10, changes);
  ASSERT_TRUE(id) << id.error().text();
  // A placeholder of zeros at the copy's name would go up as the user's content.
  EXPECT_FALSE(std::filesystem::exists(root_ / "Mijn bestanden" / kCopyName));
  EXPECT_FALSE(item_row(*id).file_id);
  EXPECT_FALSE(item_row(*id).local_size);
}

TEST_F(ConflictCopy, OffPathsTheStagedEditPassesToTheCopy) {
  adapter_on_paths_ = false;
  // The edit lies in the staged file, known to the shell and based on a server version; the last
  // two must not pass to the copy.
  exec(
      "INSERT INTO staged (item_id, file, size, mtime, base_version, shell_has) VALUES "
      "(10, 'st-10', 10, 1700000000000123, x'00000000000000000000000000001007', 1)");
  events::ItemChangeList changes;
  auto id = copy(10, changes, store::ConflictKind::DeleteEdit);
  ASSERT_TRUE(id) << id.error().text();
  // No move is asked of the adapter, just a placeholder at the new name, since the content stays
  // in its staged file.
  EXPECT_EQ(adapter_->calls(),
            std::vector<std::string>{fmt::format("materialize Mijn bestanden/{}", kCopyName)});
  // The same file under the new item, with shell_has back to 0 and no base version, as a new item
  // has none.
  EXPECT_EQ(text_value(fmt::format("SELECT file || ' ' || shell_has || ' ' || "
                                   "coalesce(base_version, 'none') FROM staged WHERE item_id = {}",
                                   *id)),
            "st-10 0 none");
  EXPECT_EQ(int_value("SELECT count(*) FROM staged WHERE item_id = 10"), 0);
  const store::ItemRow made = item_row(*id);
  EXPECT_FALSE(made.file_id);
  EXPECT_EQ(made.local_size, 10);
  EXPECT_EQ(made.local_mtime, 1700000000000123);
  // 2 is the DeleteEdit passed in above, stored as given.
  EXPECT_EQ(int_value("SELECT kind FROM conflicts"), 2);
}

class KeepConflictCopy : public ConflictCopy {
 protected:
  // Queues a content upload and returns its stored row, which keep_conflict_copy needs. Walks the
  // queue by id, passing rows of other items; when the queue ends first, the expectation fails and
  // an empty row comes back.
  store::QueueUploadRow queued(std::int64_t item) {
    auto n =
        store::enqueue_upload(conn(), item, store::UploadOp::Content,
                              space_row(testing::kPersonalBlob).id, std::nullopt, std::nullopt);
    EXPECT_TRUE(n);
    for (std::int64_t after = 0;;) {
      auto row = store::next_upload_row(conn(), 0, after);
      EXPECT_TRUE(row && *row);
      if (!row || !*row) return {};
      if ((*row)->item_id == item) return **row;
      after = (*row)->id;
    }
  }
};

TEST_F(KeepConflictCopy, CopiesForgetsTheItemAndDeletesTheRowThenDelivers) {
  plain_adapter_ = true;
  auto sink = std::make_shared<zimbrel::testing::RecordingEventSink>();
  // Has to come before the call, which delivers its events itself instead of filling a list.
  engine().events->replace(sink);
  add_item(11, testing::kPersonalBlob, 0, 1, "other.txt", ItemKind::File, LocalState::Dirty);
  const store::QueueUploadRow row = queued(10);
  unlock();
  ASSERT_TRUE(keep_conflict_copy(engine(), row));
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE id = 10"), 0);
  // Looked up by the row's own id, since the copy's upload is a new row that stays queued.
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE id = {}", row.id)), 0);
  // The conflict outlives the deleted item, with kind 2, DeleteEdit, chosen by keep_conflict_copy.
  EXPECT_EQ(int_value("SELECT kind FROM conflicts"), 2);
  EXPECT_EQ(read(path("Mijn bestanden") / kCopyName), "local edit");
  EXPECT_EQ(testing::lines_of(*sink).size(), 2u);

  // An item gone meanwhile leaves only its row to delete.
  const store::QueueUploadRow orphan = queued(11);
  // The row was read while item 11 still existed; the call must look the item up again and cope
  // with its absence.
  exec("DELETE FROM items WHERE id = 11");
  unlock();
  ASSERT_TRUE(keep_conflict_copy(engine(), orphan));
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE id = {}", orphan.id)),
            0);
  // Still the one conflict of the first half: nothing was copied for the missing item.
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 1);
}

}  // namespace
}  // namespace zimbrel::core::engine
