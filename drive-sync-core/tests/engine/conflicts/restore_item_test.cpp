/*
 * Checks that restoring an item drops the local side of it and puts the server's version back. The
 * first fixture uses an adapter that records its calls and looks at the database: queued uploads
 * and local chunks are cleared, a download is queued where one is due, and the state and change
 * record agree. The second fixture uses the real adapter and compares what stands on disk with the
 * stat stored in the row. Both work in the team space's root, and a missing row has its own test.
 */
#include "engine/conflicts/restore_item.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "conflicts_fixture.hpp"
#include "store/local_chunks.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::LocalState;

class RestoreItem : public testing::ConflictsTest {
 protected:
  void SetUp() override {
    ConflictsTest::SetUp();
    engine();
    add_spaces();
  }

  // Item `id` named "report.pdf" in the team space's root, with queued uploads of every kind
  // and a chunk place.
  void add(std::int64_t id, ItemKind kind, LocalState state, std::int64_t size, store::Pin pin) {
    add_item(id, testing::kTeamBlob, static_cast<int>(id), 2, "report.pdf", kind, state, size);
    // These local values match nothing on disk, so the test can see that restoring resets them to
    // NULL.
    exec(fmt::format("UPDATE items SET pin = {}, file_id = 99, local_size = 5 WHERE id = {}",
                     static_cast<int>(pin), id));
    const Uuid team = space_row(testing::kTeamBlob).id;
    for (auto op : {store::UploadOp::Content, store::UploadOp::Move, store::UploadOp::Delete}) {
      ASSERT_TRUE(store::enqueue_upload(conn(), id, op, team, std::nullopt, std::nullopt));
    }
    ASSERT_TRUE(store::record_local_chunk(conn(), wire::ContentHash{}, id, 0, 5, 1));
  }

  // "none" or the priority of the item's download request.
  std::string download(std::int64_t id) {
    // The count is asked first so that a missing request reads as \"none\" and cannot be confused
    // with a request of priority 0.
    const std::string where = fmt::format(" FROM queue_download WHERE item_id = {}", id);
    if (int_value("SELECT count(*)" + where) == 0) return "none";
    return std::to_string(int_value("SELECT priority" + where));
  }
};

TEST_F(RestoreItem, GivesTheServerVersionBackAndFetchesWhatWasLocal) {
  // An edited or uploading file is fetched again at priority 0, as is a placeholder when `refetch`
  // is set. A placeholder pinned AlwaysLocal is fetched at priority 1 even without it, and an
  // online-only one is left unfetched. Empty files and folders have no content to fetch, so they
  // end Hydrated with no request despite `refetch`.
  struct Case {
    const char* name;
    ItemKind kind;
    LocalState state;
    std::int64_t size;
    store::Pin pin;
    bool refetch;
    const char* download;
    LocalState after;
  } cases[] = {
      {"edited file", ItemKind::File, LocalState::Dirty, 10, store::Pin::OnlineOnly, false, "0",
       LocalState::Placeholder},
      {"uploading file", ItemKind::File, LocalState::Uploading, 10, store::Pin::Inherit, false, "0",
       LocalState::Placeholder},
      {"placeholder, always local", ItemKind::File, LocalState::Placeholder, 10,
       store::Pin::AlwaysLocal, false, "1", LocalState::Placeholder},
      {"placeholder, online only", ItemKind::File, LocalState::Placeholder, 10,
       store::Pin::OnlineOnly, false, "none", LocalState::Placeholder},
      {"placeholder, refetched", ItemKind::File, LocalState::Placeholder, 10,
       store::Pin::OnlineOnly, true, "0", LocalState::Placeholder},
      {"empty file", ItemKind::File, LocalState::Dirty, 0, store::Pin::Inherit, true, "none",
       LocalState::Hydrated},
      {"folder", ItemKind::Folder, LocalState::Hydrated, 0, store::Pin::Inherit, true, "none",
       LocalState::Hydrated},
  };
  std::int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the two space roots, rows 1 and 2. Each case then takes a new id, so the checks by
    // item id see only its own queue and chunk rows.
    exec("DELETE FROM items WHERE id > 2");
    add(++id, c.kind, c.state, c.size, c.pin);
    // The adapter's list grows over all cases, so each one checks for exactly one call more than
    // before.
    const auto calls_before = adapter_->calls().size();
    events::ItemChangeList changes;
    auto restored = restore_item(engine(), conn(), space_row(testing::kTeamBlob), item_row(id),
                                 c.refetch, changes);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(download(id), c.download);
    EXPECT_EQ(item_row(id).local_state, c.after);
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE item_id = {}", id)),
              0);
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM chunks_local WHERE item_id = {}", id)),
              0);
    // Nothing on disk at the path: the local fields say so.
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {} AND file_id IS NULL "
                                    "AND local_size IS NULL AND local_mtime IS NULL",
                                    id)),
              1);
    ASSERT_EQ(adapter_->calls().size(), calls_before + 1);
    EXPECT_EQ(adapter_->calls().back(), "materialize Team folders/Design/report.pdf");
    EXPECT_EQ(testing::describe(changes),
              std::vector<std::string>{fmt::format("changed Team folders/Design/report.pdf {}",
                                                   static_cast<int>(c.after))});
  }
}

TEST_F(RestoreItem, AMissingRowIsNotFound) {
  // Id 77 exists only in this struct. The error must come before any effect, hence no change
  // record and no adapter call.
  store::ItemRow gone{.id = 77, .kind = ItemKind::File};
  events::ItemChangeList changes;
  auto restored =
      restore_item(engine(), conn(), space_row(testing::kTeamBlob), gone, true, changes);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(), "not found: item 77");
  EXPECT_TRUE(changes.records.empty());
  EXPECT_TRUE(adapter_->calls().empty());
}

// With the real adapter: what stands at the path is replaced by the server's version.
class RestoreItemOnDisk : public testing::ConflictsTest {
 protected:
  void SetUp() override {
    ConflictsTest::SetUp();
    plain_adapter_ = true;
    engine();
    add_spaces();
  }
};

TEST_F(RestoreItemOnDisk, ThePathShowsTheServerVersionAndItsStatIsRecorded) {
  // A file with content comes back as a placeholder with no permission bits, an empty one as a
  // finished file that can only be read, and a folder as 0555.
  struct Case {
    const char* name;
    ItemKind kind;
    std::int64_t size;
    int mode;  // on disk afterwards; the space is read-only
  } cases[] = {
      {"edited.txt", ItemKind::File, 10, 0},
      {"empty.txt", ItemKind::File, 0, 0444},
      {"Folder", ItemKind::Folder, 0, 0555},
  };
  std::int64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    add_item(id, testing::kTeamBlob, static_cast<int>(id), 2, c.name, c.kind, LocalState::Dirty,
             c.size);
    // Only files get something to replace; the folder has nothing at its path and must be created
    // by the restore.
    if (c.kind == ItemKind::File) write(std::string("Team folders/Design/") + c.name, "my edit");
    events::ItemChangeList changes;
    auto restored =
        restore_item(engine(), conn(), space_row(testing::kTeamBlob), item_row(id), false, changes);
    ASSERT_TRUE(restored) << restored.error().text();
    const auto at = root_ / "Team folders/Design" / c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.mode);
    const store::ItemRow row = item_row(id);
    EXPECT_EQ(row.file_id, static_cast<std::int64_t>(st.st_ino));
    if (c.kind == ItemKind::File) {
      // edited.txt held the 7 bytes of \"my edit\"; afterwards it shows 10, the size in its row,
      // although its content is not there yet.
      EXPECT_EQ(static_cast<std::int64_t>(st.st_size), c.size);
      EXPECT_EQ(row.local_size, c.size);
      // The file carries the server's time, and the row records the same one, so the two agree on
      // an unedited file.
      EXPECT_EQ(row.local_mtime, row.mtime);
      EXPECT_EQ(row.local_state, c.size > 0 ? LocalState::Placeholder : LocalState::Hydrated);
    }
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
