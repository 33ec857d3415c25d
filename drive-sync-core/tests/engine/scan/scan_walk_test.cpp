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
      auto n = ledger.note(tx.connection(), ids, 2);
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(n->page_ends, std::vector<std::int64_t>{ids[1]});
      noted = std::move(*n);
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

// Counts the vanished search's reads of a page and, at the transaction given, lets another
// connection add a child that has no entry, as a writer between the walk and the search would.
struct Tracer {
  int begins = 0;
  int page_reads = 0;
  int add_at = 0;  // the BEGIN IMMEDIATE before which the row comes; 0: none
  std::function<void()> add;
};

int trace(unsigned, void* context, void*, void* sql) {
  auto& t = *static_cast<Tracer*>(context);
  const std::string_view text(static_cast<const char*>(sql));
  if (text == "BEGIN IMMEDIATE" && ++t.begins == t.add_at) t.add();
  if (text.starts_with("SELECT id, scan_gen FROM items WHERE parent_id")) ++t.page_reads;
  return 0;
}

TEST_F(ScanWalkTest, AChildAddedAfterTheWalkIsStillSoughtAsVanished) {
  struct Case {
    bool added;
    int page_reads;  // a folder whose children were all stamped is not read again
    ScanCounts counts;
  } cases[] = {{false, 0, {}}, {true, 1, {.deleted = 1}}};
  auto other = other_connection();
  ASSERT_TRUE(other);
  const Uuid mine = space(kMineBlob).id;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added);
    const std::int64_t folder = synced_folder(kMineRoot, fmt::format("Docs{}", ++n));
    for (const char* name : {"a", "b"}) synced_file(folder, name);
    std::int64_t late = 0;
    Tracer tracer{.add_at = c.added ? 2 : 0, .add = [&] {
                    // Between the folder's one batch and its vanished search.
                    auto added = other->transaction([&](store::Tx& tx) -> Result<void> {
                      auto id = store::insert_item(
                          tx.connection(), {.space_id = mine,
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
    EXPECT_EQ(tracer.begins, 2);
    EXPECT_EQ(tracer.page_reads, c.page_reads);
    EXPECT_EQ(ctx.counts, c.counts);
    if (c.added) {
      EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", late)), 0);
      EXPECT_EQ(uploads(), fmt::format("{}:4", late));
    }
  }
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
