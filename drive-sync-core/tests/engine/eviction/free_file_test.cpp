// Freeing one file under an eviction lease: what is refused, what a free records, and what an
// edit or a change of policy during the free leads to.
#include "engine/eviction/free_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_values.hpp"
#include "engine/eviction/eviction_hooks.hpp"
#include "engine/eviction/lease_reconcile.hpp"
#include "eviction_fixture.hpp"
#include "store/durable_transaction.hpp"
#include "store/run_statement.hpp"
#include "values/local_stat.hpp"

namespace zimbrel::core::engine {
namespace {

using local::EvictionOutcome;

// What a free is refused with.
const CoreError kNotFreeable =
    CoreError::invalid_input("only fully synced files without pending work can be freed");
// Tells a mismatch between the file and its row apart from kNotFreeable, which is about the row's
// state and its queued work.
const CoreError kLocalChanges = CoreError::invalid_input("the file has local changes");

// A named statement on one item, its id put in for {0}.
struct RowChange {
  const char* name;
  // A format string, so a literal brace would have to be doubled. Some tables use an empty string
  // for a case that needs no statement.
  const char* change;
};

// `text` with `id` put in for {0}.
std::string with_id(const char* text, std::int64_t id) {
  // The text comes from a table at run time, hence fmt::runtime. A statement without {0} passes
  // through unchanged, since fmt ignores an unused argument.
  return fmt::format(fmt::runtime(text), id);
}

class FreeFileTest : public core::testing::EvictionTest {
 protected:
  // The hook outlives the test that set it, and its lambda often refers to that test's locals, so
  // it must be gone before the next test runs a free.
  void TearDown() override { TEST_set_eviction_hook({}); }

  // Runs `fn` once, at `step` of the next free.
  void at_step(EvictionStep step, std::function<void()> fn) {
    // std::function may be copied, so the flag is shared between the copies. It is set before fn
    // runs, so fn cannot start itself again if it reaches the same step.
    auto once = std::make_shared<bool>(false);
    TEST_set_eviction_hook([step, fn = std::move(fn), once](EvictionStep at) {
      if (at == step && !*once) {
        *once = true;
        fn();
      }
    });
  }
  // A statement on the database from inside a free (no lock of the test held).
  void locked_sql(const std::string& text) { zimbrel::testing::exec(*shared().db, text); }
  std::int64_t leases() { return num("SELECT count(*) FROM eviction_leases"); }
  int evict_calls() const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise. Only the recording adapter keeps this
    // list, so calls made to the plain adapter are not counted.
    for (const auto& op : adapter_->ops()) n += op == "evict_item";
    return n;
  }
  std::int64_t state_of(std::int64_t id) {
    return num(fmt::format("SELECT local_state FROM items WHERE id = {}", id));
  }

  // A fully synced file "f{id}.txt" holding "content", under an id no other such file has.
  std::int64_t add_next_file() {
    // Ids start at 11, clear of the root item 1 and of the ids 5 to 7 that tests choose by hand.
    // The cases of one test therefore never share a row or a file.
    const std::int64_t id = next_id_++;
    add_synced_file(id, file_name(id), "content");
    return id;
  }
  static std::string file_name(std::int64_t id) { return fmt::format("f{}.txt", id); }

  // A free refused with `want`: no lease is left and the adapter was not asked to evict.
  void expect_refused(const Result<void>& freed, const CoreError& want) {
    ASSERT_FALSE(freed);
    EXPECT_EQ(freed.error().kind(), want.kind());
    EXPECT_EQ(freed.error().text(), want.text());
    // Counts the leases of all items, so this helper fits only tests that hold no other lease.
    // Under the plain adapter the zero evict count says nothing, and the caller's look at the
    // file's content decides.
    EXPECT_EQ(leases(), 0);
    EXPECT_EQ(evict_calls(), 0);
  }

 private:
  std::int64_t next_id_ = 11;
};

TEST_F(FreeFileTest, APlainFreeLeavesAPlaceholderRecordedAndNoLease) {
  use_plain_adapter();
  add_synced_file(5, "a.txt", "hello world");
  // A chunk row for the whole 11 bytes, there so that its removal by the free can be observed.
  sql("INSERT INTO chunks_local (hash, item_id, offset, len, last_used) VALUES "
      "(x'00', 5, 0, 11, 1)");
  ASSERT_TRUE(free(5)) << "free";
  EXPECT_EQ(leases(), 0);
  EXPECT_EQ(state_of(5), 0);
  EXPECT_EQ(num("SELECT count(*) FROM chunks_local WHERE item_id = 5"), 0);
  EXPECT_TRUE(is_placeholder("a.txt"));
  const auto stat = stat_local(path_of("a.txt"));
  ASSERT_TRUE(stat);
  // The row must carry the placeholder's own inode and time. With the values of the file before
  // the free, a later comparison with the disk would see a local change.
  EXPECT_EQ(num("SELECT file_id FROM items WHERE id = 5"),
            static_cast<std::int64_t>(*stat->file_id));
  // The 11 bytes of "hello world": the row keeps the size of the content although the content is
  // gone.
  EXPECT_EQ(num("SELECT local_size FROM items WHERE id = 5"), 11);
  EXPECT_EQ(num("SELECT local_mtime FROM items WHERE id = 5"), stat->mtime);
  ASSERT_EQ(changes_.records.size(), 1u);
  const auto* changed = std::get_if<events::ItemChanged>(&changes_.records[0]);
  // get_if gives null when the record is of another kind, and the ASSERT stops the test before the
  // pointer is used.
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->item.local_state, store::LocalState::Placeholder);
  EXPECT_EQ(num("SELECT count(*) FROM queue_download"), 0);
}

TEST_F(FreeFileTest, OnlyFullySyncedFilesWithoutPendingWorkAreFreed) {
  // Each case starts from a fully synced file that could be freed and breaks a single condition,
  // so a refusal can only come from that condition.
  const RowChange cases[] = {
      {"a folder", "UPDATE items SET kind = 0 WHERE id = {0}"},
      {"a placeholder", "UPDATE items SET local_state = 0 WHERE id = {0}"},
      {"a local edit", "UPDATE items SET local_state = 2 WHERE id = {0}"},
      {"no version id", "UPDATE items SET version_id = NULL WHERE id = {0}"},
      {"no node id", "UPDATE items SET node_id = NULL WHERE id = {0}"},
      {"no content hash", "UPDATE items SET content_hash = NULL WHERE id = {0}"},
      {"a queued upload",
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key, not_before) VALUES ({0}, 1, "
       "x'01000000000000000000000000000000', 'k', 0)"},
      {"a queued download",
       "INSERT INTO queue_download (item_id, priority, gen) VALUES ({0}, 1, 1)"},
      {"a staged edit",
       "INSERT INTO staged (item_id, file, size, mtime, shell_has) VALUES ({0}, 's', 1, 1, 1)"},
  };
  for (const RowChange& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = add_next_file();
    sql(with_id(c.change, id));
    expect_refused(free(id), kNotFreeable);
    EXPECT_EQ(read_file(file_name(id)), "content");
  }
}

// Most cases alter the row and leave the file alone, which gives the same mismatch as an edit:
// local_size 3 against the 7 bytes of "content", for example. The zeroed hash leaves size, time
// and inode matching, so only reading the bytes can reveal it.
TEST_F(FreeFileTest, AFileThatDiffersFromTheSyncedVersionIsKept) {
  // An empty change: the file is moved away.
  const RowChange cases[] = {
      {"another size", "UPDATE items SET local_size = 3 WHERE id = {0}"},
      {"another time", "UPDATE items SET local_mtime = local_mtime + 1 WHERE id = {0}"},
      {"another inode", "UPDATE items SET file_id = file_id + 1 WHERE id = {0}"},
      {"the same size and time, other bytes",
       "UPDATE items SET content_hash = zeroblob(32) WHERE id = {0}"},
      {"a missing file", ""},
  };
  for (const RowChange& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = add_next_file();
    if (*c.change) {
      sql(with_id(c.change, id));
    } else {
      std::filesystem::rename(path_of(file_name(id)), path_of("moved.txt"));
    }
    expect_refused(free(id), kLocalChanges);
    // The refusal does not touch the row: it stays Hydrated even where the file is missing.
    EXPECT_EQ(state_of(id), 1);
    // Does nothing in the cases that moved no file, since remove accepts a missing path.
    std::filesystem::remove(path_of("moved.txt"));
  }
}

// An edit saved while the file is hashed, or after the checks while the free waited for the lock,
// is noticed and not replaced.
TEST_F(FreeFileTest, AnEditDuringTheFreeIsKept) {
  // The edit comes after the lease was taken, so the refusal must also drop that lease, which
  // expect_refused checks.
  struct Case {
    const char* name;
    EvictionStep step;
    bool plain;  // the plain adapter would put a placeholder over a missed edit
  };
  const Case cases[] = {
      {"while the file is hashed", EvictionStep::Hashed, false},
      {"right before the adapter runs", EvictionStep::BeforeEvict, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plain) use_plain_adapter();
    const std::int64_t id = add_next_file();
    const std::string name = file_name(id);
    // The new text has 20 bytes against 7, so the size alone gives the edit away, even if both
    // writes fall on the same timestamp.
    at_step(c.step, [&] { write_file(name, "content, then edited"); });
    expect_refused(free(id), kLocalChanges);
    EXPECT_EQ(read_file(name), "content, then edited");
    EXPECT_EQ(state_of(id), 1);
  }
}

// An edit state or a queued upload gives kNotFreeable when it is there before the free. Here the
// same changes arrive once the lease is committed, and the answer is FileInUse with the lease
// withdrawn.
TEST_F(FreeFileTest, AChangeOfTheRowAfterTheLeaseAbandonsIt) {
  const RowChange cases[] = {
      {"a new local generation", "UPDATE items SET local_state = 2 WHERE id = {0}"},
      {"an upload queued",
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key, not_before) VALUES ({0}, 1, "
       "x'01000000000000000000000000000000', 'k', 0)"},
  };
  for (const RowChange& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = add_next_file();
    at_step(EvictionStep::LeaseCommitted, [&] { locked_sql(with_id(c.change, id)); });
    expect_refused(free(id), CoreError::file_in_use());
    EXPECT_EQ(read_file(file_name(id)), "content");
  }
}

TEST_F(FreeFileTest, LeasesLimitFrees) {
  add_synced_file(5, "a.txt", "a");
  add_synced_file(6, "b.txt", "b");
  add_synced_file(7, "c.txt", "c");
  // Written straight into the table, so a lease exists without a free behind it. The doubled
  // braces leave an empty JSON object as the snapshot.
  const std::string lease =
      "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, started_at, "
      "item_snapshot, committed) VALUES ({}, '{}', 0, 0, 1, '{{}}', {})";
  // An open lease of the item itself.
  sql(fmt::format(fmt::runtime(lease), 5, "op5", 0));
  // Item 5 is otherwise freeable, so its own open lease is what stops it.
  auto own = free(5);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().kind(), CoreError::Kind::FileInUse);
  // Another item's lease: the free goes ahead.
  adapter_->set_eviction_outcome(EvictionOutcome::Evicted);
  EXPECT_TRUE(free(6));
  // Two leases (one committed): no third free.
  sql(fmt::format(fmt::runtime(lease), 6, "op6", 1));
  // Item 7 has no lease itself: the leases of items 5 and 6 fill the limit, and the committed one
  // counts as much as the open one.
  auto third = free(7);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), CoreError::Kind::FileInUse);
  EXPECT_EQ(state_of(7), 1);
}

TEST_F(FreeFileTest, AnAutomaticFreeNeedsTheFullAge) {
  sql("INSERT INTO settings (key, value) VALUES ('mode', 'save_space'), ('dehydrate_days', '30')");
  // The limit is inclusive: a file last used exactly 30 days ago is freed, and one used a
  // microsecond later is not yet old enough.
  const Micros cutoff = now() - 30 * kMicrosPerDay;
  add_synced_file(5, "old.txt", "o", 1, cutoff);
  add_synced_file(6, "new.txt", "n", 1, cutoff + 1);
  EXPECT_TRUE(free(5, std::nullopt, true));
  auto young = free(6, std::nullopt, true);
  ASSERT_FALSE(young);
  EXPECT_EQ(young.error().kind(), CoreError::Kind::FileInUse);
  // All-local mode frees nothing automatically.
  sql("UPDATE settings SET value = 'all_local' WHERE key = 'mode';"
      "UPDATE items SET last_used = 0 WHERE id = 6");
  EXPECT_FALSE(free(6, std::nullopt, true));
  EXPECT_EQ(state_of(6), 1);
}

TEST_F(FreeFileTest, UndecidedAndDeclinedOutcomes) {
  add_synced_file(5, "a.txt", "a");
  sql("INSERT INTO queue_dehydrate (item_id, generation, not_before) VALUES (5, 0, 0)");
  adapter_->set_eviction_outcome(EvictionOutcome::Declined);
  // A declined free still returns success. The lease goes, the row stays Hydrated, and the queued
  // request is put off by 300,000,000 microseconds, which is five minutes.
  ASSERT_TRUE(free(5));
  EXPECT_EQ(leases(), 0);
  EXPECT_EQ(state_of(5), 1);
  EXPECT_EQ(num("SELECT not_before FROM queue_dehydrate WHERE item_id = 5"), now() + 300'000'000);

  // The second free can start because the declined one left no lease. An unknown outcome keeps its
  // lease, marked unknown and not committed, since it is not settled whether the content is gone.
  adapter_->set_eviction_outcome(EvictionOutcome::Unknown);
  ASSERT_TRUE(free(5));
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases WHERE unknown = 1 AND committed = 0"), 1);
  EXPECT_EQ(state_of(5), 1);
}

TEST_F(FreeFileTest, TheSnapshotHoldsThePlaceholderState) {
  add_synced_file(5, "a.txt", "a");
  // A pending outcome leaves the lease in place, so its snapshot can be read after the call. The
  // snapshot already shows the item as it will be once freed.
  adapter_->set_eviction_outcome(EvictionOutcome::Pending);
  ASSERT_TRUE(free(5));
  const std::string snapshot = str("SELECT item_snapshot FROM eviction_leases");
  EXPECT_NE(snapshot.find("\"local_state\":\"Placeholder\""), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\"effective_pin\":\"AlwaysLocal\""), std::string::npos) << snapshot;
  // Pending is not the same as Unknown, which sets this column to 1.
  EXPECT_EQ(num("SELECT unknown FROM eviction_leases"), 0);
}

// What happened to the item while it was being freed asks for its content back.
TEST_F(FreeFileTest, AChangeDuringTheFreeRequestsTheContentBack) {
  // setup runs before the free and meanwhile runs at the Checked step, too late for the checks to
  // refuse. The file is freed in every case, and a change is answered by queueing a download.
  struct Case {
    const char* name;
    const char* setup;
    const char* meanwhile;
    // The generation of the folder selection that asked for the free, or nullopt when none did.
    // The last case passes 0, equal to both its queue row's generation and the applied generation
    // in settings.
    std::optional<std::int64_t> selection;
    bool download;
  };
  const Case cases[] = {
      {"nothing", "", "", std::nullopt, false},
      {"used meanwhile", "", "UPDATE items SET last_used = 99 WHERE id = {0}", std::nullopt, true},
      {"pinned meanwhile", "", "UPDATE items SET pin = 1 WHERE id = {0}", std::nullopt, true},
      {"all-local meanwhile", "INSERT INTO settings (key, value) VALUES ('mode', 'save_space')",
       "UPDATE settings SET value = 'all_local' WHERE key = 'mode'", std::nullopt, true},
      {"selection cancelled",
       "INSERT INTO queue_dehydrate (item_id, generation) VALUES ({0}, 0);"
       "INSERT INTO exclusions (kind, value) VALUES (2, 'Mine');"
       "INSERT INTO settings (key, value) VALUES ('exclusions.folder_generation_applied', '0')",
       "UPDATE queue_dehydrate SET cancelled = 1", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = add_next_file();
    if (*c.setup) sql(with_id(c.setup, id));
    if (*c.meanwhile) {
      at_step(EvictionStep::Checked, [&] { locked_sql(with_id(c.meanwhile, id)); });
    }
    ASSERT_TRUE(free(id, c.selection));
    EXPECT_EQ(state_of(id), 0);
    // Counts the whole table, which works because each case empties it at the end.
    EXPECT_EQ(num("SELECT count(*) FROM queue_download WHERE priority = 0"), c.download ? 1 : 0);
    // The dehydrate request is used up even when it was cancelled during the free.
    EXPECT_EQ(num("SELECT count(*) FROM queue_dehydrate"), 0);
    // The next case needs a clean start: a leftover mode setting would change its policy, and
    // leftover queue rows would spoil its counts.
    sql("DELETE FROM queue_download; DELETE FROM settings; DELETE FROM exclusions;"
        "DELETE FROM queue_dehydrate");
    TEST_set_eviction_hook({});
  }
}

// The node id changes after the adapter has run, so the outcome no longer belongs to the item that
// was leased. The free reports an error, leaves the row Hydrated and keeps the lease open instead
// of recording the result on another item.
TEST_F(FreeFileTest, AnotherItemUnderTheSameIdIsNotRecorded) {
  add_synced_file(5, "a.txt", "a");
  at_step(EvictionStep::Evicted, [&] {
    locked_sql(
        "UPDATE items SET node_id = x'99000000000000000000000000000000'"
        " WHERE id = 5");
  });
  auto freed = free(5);
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().text(), "invalid input: eviction item identity changed");
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases WHERE committed = 0"), 1);
  EXPECT_EQ(state_of(5), 1);
}

// An error from the adapter withdraws the lease and reaches the caller with its kind unchanged,
// unlike an Unknown outcome, which succeeds and keeps the lease.
TEST_F(FreeFileTest, AFailingAdapterAbandonsTheLease) {
  add_synced_file(5, "a.txt", "a");
  adapter_->fail_next("evict_item", CoreError::platform_adapter("refused"));
  auto freed = free(5);
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().kind(), CoreError::Kind::PlatformAdapter);
  EXPECT_EQ(leases(), 0);
}

TEST_F(FreeFileTest, TheAdapterSeesTheCommittedLease) {
  add_synced_file(5, "a.txt", "a");
  // -1 tells a hook that never ran, or a query that failed, apart from a count of 0.
  std::int64_t seen = -1;
  at_step(EvictionStep::BeforeEvict, [&] {
    // A second connection sees only what has been committed to the database, so it proves that the
    // lease transaction ended before the adapter is called. The lease's committed column is a
    // different matter.
    auto other = store::Connection::open((dir_ / "state.db").string(), 0x2 /* READWRITE */);
    ASSERT_TRUE(other);
    seen = store::query_value<std::int64_t>(*other, "SELECT count(*) FROM eviction_leases")
               .value_or(-1);
  });
  ASSERT_TRUE(free(5));
  EXPECT_EQ(seen, 1);
}

// A tick reconciles the leases while this process frees a file: the lease of the free under way
// is left to it. The plain adapter reads outcomes from the disk, where the file not yet freed
// would pass for a free that did not happen.
TEST_F(FreeFileTest, ATicksLeaseReconciliationLeavesAFreeUnderWayAlone) {
  use_plain_adapter();
  // The steps lie on both sides of the eviction: at the first three the disk still holds the full
  // file, at Evicted it already holds the placeholder.
  for (const EvictionStep step : {EvictionStep::LeaseCommitted, EvictionStep::Hashed,
                                  EvictionStep::Checked, EvictionStep::Evicted}) {
    SCOPED_TRACE(static_cast<int>(step));
    const std::int64_t id = add_next_file();
    at_step(step, [&] {
      EXPECT_TRUE(reconcile_leases(shared()));
      // Without its lease the free could not record its outcome, so the row must survive the
      // reconciliation. It is gone only after the free returns.
      EXPECT_EQ(leases(), 1);
    });
    ASSERT_TRUE(free(id));
    EXPECT_EQ(leases(), 0);
    EXPECT_EQ(state_of(id), 0);
    EXPECT_TRUE(is_placeholder(file_name(id)));
    TEST_set_eviction_hook({});
  }
}

class DurableTransactionTest : public zimbrel::testing::CurrentDbTest {};

// SQLite does not let synchronous change inside a transaction, so the level has to be raised
// before the transaction begins and restored after it ends, on a commit and on a refusal alike.
TEST_F(DurableTransactionTest, SynchronousIsFullInsideAndRestoredAfter) {
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case c : {Case{"a commit", false}, Case{"a refusal", true}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = int_value("PRAGMA synchronous");
    std::int64_t inside = -1;
    auto done = store::durable_transaction(conn(), [&]() -> Result<void> {
      inside = store::query_value<std::int64_t>(conn(), "PRAGMA synchronous").value_or(-1);
      if (c.fail) return fail(CoreError::file_in_use());
      return {};
    });
    EXPECT_EQ(done.has_value(), !c.fail);
    // 2 is SQLite's number for FULL.
    EXPECT_EQ(inside, 2);
    EXPECT_EQ(int_value("PRAGMA synchronous"), before);
    // If the connection already ran at FULL, the checks above would pass without any switch taking
    // place.
    EXPECT_NE(before, 2);
    EXPECT_FALSE(conn().in_transaction());
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
