// The walk's search for vanished children of a folder whose children it all stamped: trusted
// only while nothing but the run's own stamps has written since.
#include "engine/scan/scan_walk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string_view>

#include "engine/scan/scan_ledger.hpp"
#include "scan_fixture.hpp"
#include "store/items.hpp"
#include "store/run_statement.hpp"

namespace zimbrel::core::engine::testing {
namespace {

class ScanWalkTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    add_spaces();
  }
  // A second connection to the same state.db, as another process would hold it.
  std::shared_ptr<store::StateDb> other_connection() {
    auto other = store::open_state_db(dir_ / "state.db", false);
    EXPECT_TRUE(other) << other.error().text();
    return other ? *other : nullptr;
  }
};

TEST_F(ScanWalkTest, OnlyTheRunsOwnStampsKeepAStampedFolderTrusted) {
  const std::int64_t folder = synced_folder(kMineRoot, "Docs");
  std::vector<std::int64_t> ids;
  for (const char* name : {"a", "b", "c"}) ids.push_back(synced_file(folder, name));
  auto other = other_connection();
  ASSERT_TRUE(other);
  struct Case {
    const char* what;
    std::function<Result<void>(store::Connection&, ScanLedger&)> write;
    bool trusted;
  } cases[] = {
      {"nothing", [](store::Connection&, ScanLedger&) { return Result<void>(); }, true},
      {"the run's stamps",
       [&](store::Connection& conn, ScanLedger& ledger) -> Result<void> {
         auto stamped = store::mark_scanned_all(conn, ids, 7);
         if (!stamped) return std::unexpected(stamped.error());
         ledger.add_stamps(*stamped);
         return {};
       },
       true},
      {"another write of this connection",
       [&](store::Connection& conn, ScanLedger&) {
         return store::set_item_last_used(conn, ids[0], 5);
       },
       false},
      {"a stamp not counted as the run's",
       [&](store::Connection& conn, ScanLedger&) { return store::mark_scanned(conn, ids[1], 7); },
       false},
      {"a commit of another connection",
       [&](store::Connection&, ScanLedger&) {
         return other->transaction(
             [&](store::Tx& tx) { return store::set_item_last_used(tx.connection(), ids[2], 6); });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanLedger ledger;
    std::optional<StampedFolder> noted;
    {
      store::Tx tx = db_->lock();
      auto n = ledger.note(tx.connection());
      ASSERT_TRUE(n) << n.error().text();
      noted = *n;
    }
    {
      store::Tx tx = db_->lock();
      ASSERT_TRUE(c.write(tx.connection(), ledger));
    }
    store::Tx tx = db_->lock();
    auto unchanged = ledger.unchanged_since(tx.connection(), *noted);
    ASSERT_TRUE(unchanged) << unchanged.error().text();
    EXPECT_EQ(*unchanged, c.trusted);
  }
}

// Counts the walk's and the vanished search's transactions and reads of a page and, before the
// statement given, lets another connection add a child that has no entry, as another process
// writing during the scan would.
struct Tracer {
  int begins = 0;
  int page_reads = 0;
  int versions = 0;
  std::string_view add_before;  // the statement before which the row comes, at its add_at-th run
  int add_at = 0;
  std::function<void()> add;
};

int trace(unsigned, void* context, void*, void* sql) {
  auto& t = *static_cast<Tracer*>(context);
  const std::string_view text(static_cast<const char*>(sql));
  const int* seen = nullptr;
  if (text == "BEGIN IMMEDIATE") seen = &++t.begins;
  if (text == "PRAGMA data_version") seen = &++t.versions;
  if (seen != nullptr && text == t.add_before && *seen == t.add_at) t.add();
  if (text.starts_with("SELECT id, scan_gen FROM items WHERE parent_id")) ++t.page_reads;
  return 0;
}

TEST_F(ScanWalkTest, AChildAddedAfterAFolderWasReadIsStillSoughtAsVanished) {
  // The walk reads each folder in one batch and notes it; then one look tells whether all still
  // hold. A child added after the first folder was noted makes it read again, and every folder
  // after it: the search then writes.
  enum class Add { None, AfterTheWalk, BetweenTwoFolders };
  struct Case {
    int subfolders;
    Add add;
    int begins;      // one per folder's batch, and one per folder read again
    int page_reads;  // a folder whose children were all stamped is not read again
    ScanCounts counts;
  } cases[] = {
      {0, Add::None, 1, 0, {}},
      {0, Add::AfterTheWalk, 2, 1, {.deleted = 1}},
      {3, Add::None, 4, 0, {}},
      {3, Add::AfterTheWalk, 8, 4, {.deleted = 1}},
      // The folders noted after the write would pass a look of their own: the look must be
      // the earliest folder's.
      {3, Add::BetweenTwoFolders, 8, 4, {.deleted = 1}},
  };
  auto other = other_connection();
  ASSERT_TRUE(other);
  const Uuid mine = space(kMineBlob).id;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} subfolders, add {}", c.subfolders, static_cast<int>(c.add)));
    const std::int64_t folder = synced_folder(kMineRoot, fmt::format("Docs{}", ++n));
    for (const char* name : {"a", "b"}) synced_file(folder, name);
    for (int i = 0; i < c.subfolders; ++i) {
      const std::int64_t sub = synced_folder(folder, fmt::format("Sub{}", i));
      for (const char* name : {"c", "d"}) synced_file(sub, name);
    }
    std::int64_t late = 0;
    Tracer tracer{.add = [&] {
      // Into the folder walked first, after its one batch.
      auto added = other->transaction([&](store::Tx& tx) -> Result<void> {
        auto id = store::insert_item(tx.connection(),
                                     {.space_id = mine,
                                      .node_id = Uuid{.bytes = {9, static_cast<uint8_t>(n)}},
                                      .parent_id = folder,
                                      .name = "late.txt",
                                      .kind = store::ItemKind::File,
                                      .local_state = store::LocalState::Hydrated});
        if (!id) return std::unexpected(id.error());
        late = *id;
        return {};
      });
      ASSERT_TRUE(added) << added.error().text();
    }};
    if (c.add == Add::AfterTheWalk) {
      tracer.add_before = "PRAGMA data_version";  // each folder's note, then the look
      tracer.add_at = c.subfolders + 2;
    } else if (c.add == Add::BetweenTwoFolders) {
      tracer.add_before = "BEGIN IMMEDIATE";  // the second folder's batch
      tracer.add_at = 2;
    }
    {
      store::Tx tx = db_->lock();
      ::sqlite3_trace_v2(tx.connection().handle(), SQLITE_TRACE_STMT, trace, &tracer);
    }
    ScanContext ctx = context(kMineBlob);
    ASSERT_TRUE(scan_subtrees(ctx, {folder}));
    {
      store::Tx tx = db_->lock();
      ::sqlite3_trace_v2(tx.connection().handle(), 0, nullptr, nullptr);
    }
    EXPECT_EQ(tracer.begins, c.begins);
    EXPECT_EQ(tracer.page_reads, c.page_reads);
    EXPECT_EQ(ctx.counts, c.counts);
    if (c.add != Add::None) {
      EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", late)), 0);
      EXPECT_EQ(text_value(fmt::format(
                    "SELECT group_concat(op, ' ') FROM queue_upload WHERE item_id = {}", late)),
                "4");
    }
  }
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
