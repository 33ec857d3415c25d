// The exclusion follow-up, the dehydrate queue pass and the settings-driven pass.
#include "engine/eviction/dehydrate_pass.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "chunking/hash_file.hpp"
#include "engine/base/folder_exclusions.hpp"
#include "engine/base/root_guard.hpp"
#include "engine/eviction/eviction_hooks.hpp"
#include "eviction_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using local::EvictionOutcome;

// Drives the passes directly, without a running engine: a test seeds the items, exclusions,
// settings and queue tables, calls one pass and checks the rows and the calls the adapter
// recorded. apply_folder_exclusions() turns a new exclusion generation into queue_dehydrate rows
// and then marks it applied. The queue pass acts on rows whose generation has been applied, and
// reload_policy_pass() covers the exclusion follow-up as well as the pins. Tests that stop a pass
// do it through context_.shutdown, fired from an eviction hook or an adapter callback.
class DehydratePassTest : public core::testing::EvictionTest {
 protected:
  void SetUp() override {
    // The base has to be set up first, since add_folder() writes to its database. Folder 2,
    // "Mine/Sub", is the parent of the files the passes work on.
    EvictionTest::SetUp();
    add_folder(2, "Sub");
  }
  // "Mine/Sub" excluded under generation `fg`, applied `applied` (none: no row).
  void exclude_sub(std::int64_t fg, std::optional<std::string> applied) {
    // The exclusion row is ignored when it exists and the generation is replaced, so this can be
    // called again in a loop. Without `applied`, a row already there for the applied generation is
    // left alone.
    sql(
        fmt::format("INSERT OR IGNORE INTO exclusions (kind, value) VALUES (2, 'Mine/Sub');"
                    "INSERT OR REPLACE INTO settings (key, value) VALUES "
                    "('exclusions.folder_generation', '{}')",
                    fg));
    if (applied) {
      // Stored as given text, which lets a test write values that are no number, such as "" or
      // "x".
      sql(
          fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES "
                      "('exclusions.folder_generation_applied', '{}')",
                      *applied));
    }
  }
  void queue_row(std::int64_t id, std::int64_t generation, int cancelled = 0) {
    // not_before is left to its default; the tests read it back as 0, meaning due now.
    sql(fmt::format(
        "INSERT INTO queue_dehydrate (item_id, generation, cancelled) VALUES ({}, {}, {})", id,
        generation, cancelled));
  }
  void add_placeholder(std::int64_t id, const std::string& name, std::int64_t parent,
                       std::int64_t size = 10) {
    // Makes the row alone, with local_state 0 and no file on disk. The ids are padded to 16 bytes
    // and derived from the item's id: item 5 gets node 0x1005 and version 0x2005.
    sql(fmt::format(
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state, size, "
        "version_id, content_hash) VALUES ({0}, {1}, x'{2:032x}', {3}, '{4}', 1, 0, {5}, "
        "x'{6:032x}', zeroblob(32))",
        id, core::testing::kMineBlob, 0x1000 + id, parent, name, size, 0x2000 + id));
  }
  void queue_upload(std::int64_t id) {
    sql(fmt::format(
        "INSERT INTO queue_upload (item_id, op, space_id, idem_key, not_before) VALUES ({}, 1, "
        "{}, 'k{}', 0)",
        id, core::testing::kMineBlob, id));
  }
  std::int64_t rows() { return num("SELECT count(*) FROM queue_dehydrate"); }
  Result<void> queue_pass() { return run_dehydrate_queue(shared(), changes_, context_.shutdown); }
};

TEST_F(DehydratePassTest, NothingToApplyWhenTheGenerationIsApplied) {
  exclude_sub(3, "3");
  auto applied = apply_folder_exclusions(shared(), context_.shutdown);
  ASSERT_TRUE(applied);
  // False means that there was nothing to do: generation 3 is current and already applied, so the
  // adapter is not told anything.
  EXPECT_FALSE(*applied);
  EXPECT_TRUE(adapter_->ops().empty());
}

TEST_F(DehydratePassTest, ANewExclusionQueuesTheFilesWithContentBelowIt) {
  add_synced_file(5, "hydrated.txt", "a", 2);
  add_placeholder(6, "bare.txt", 2);
  add_placeholder(7, "uploading.txt", 2);
  // A placeholder with an upload waiting is queued like a file with content, unlike the bare one
  // above.
  queue_upload(7);
  add_placeholder(8, "empty.txt", 2, 0);
  add_synced_file(9, "outside.txt", "b");
  add_synced_file(10, "cancelled.txt", "c", 2);
  // This row already has generation 4 and is cancelled; the pass must not bring it back to life.
  queue_row(10, 4, 1);
  exclude_sub(4, std::nullopt);
  auto applied = apply_folder_exclusions(shared(), context_.shutdown);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(*applied);
  // Rows read item:generation:cancelled. Items 5 and 7 are new and 10 keeps its cancelled mark; 6
  // and 8 have nothing to free, and 9 lies outside the folder.
  EXPECT_EQ(str("SELECT group_concat(item_id || ':' || generation || ':' || cancelled) FROM "
                "(SELECT * FROM queue_dehydrate ORDER BY item_id)"),
            "5:4:0,7:4:0,10:4:1");
  EXPECT_EQ(str("SELECT value FROM settings WHERE key = 'exclusions.folder_generation_applied'"),
            "4");
  // Every item's view went to the adapter, in id order.
  std::vector<std::string> told;
  for (const auto& call : adapter_->calls()) told.push_back(call.path + " " + call.detail);
  // The number after the path is 2 for the excluded folder and what lies below it, and 1 for the
  // rest.
  const std::vector<std::string> expected{"Mine 1",
                                          "Mine/Sub 2",
                                          "Mine/Sub/hydrated.txt 2",
                                          "Mine/Sub/bare.txt 2",
                                          "Mine/Sub/uploading.txt 2",
                                          "Mine/Sub/empty.txt 2",
                                          "Mine/outside.txt 1",
                                          "Mine/Sub/cancelled.txt 2"};
  EXPECT_EQ(told, expected);
  EXPECT_EQ(shared().policy.current()->folders, std::vector<std::string>{"Mine/Sub"});
  // Applied: the next call has nothing to do.
  EXPECT_FALSE(*apply_folder_exclusions(shared(), context_.shutdown));
}

TEST_F(DehydratePassTest, TheQueuePassDecidesEachRow) {
  struct Case {
    const char* name;
    // An empty string means no change.
    const char* change;  // {0}: the item's id
    bool upload;
    std::string applied;
    int rows_after;
    // Tells the two ways a row can stay apart: put off to a later time, or left due as it was.
    bool put_off;
    int state_after;
  };
  // The queued row and the current generation are both 4. Applied "4" lets the row be decided;
  // "3", "" and "x" leave it untouched. Where the free is no longer wanted the row goes and the
  // file stays, as with the pin on folder 2, which wins over the exclusion.
  const Case cases[] = {
      {"a hydrated file is freed", "", false, "4", 0, false, 0},
      {"rows wait for an unapplied generation", "", false, "3", 1, false, 1},
      {"an empty applied text is none", "", false, "", 1, false, 1},
      {"a letter is none", "", false, "x", 1, false, 1},
      {"an older generation goes", "UPDATE queue_dehydrate SET generation = 3", false, "4", 0,
       false, 1},
      {"a cancelled row goes", "UPDATE queue_dehydrate SET cancelled = 1", false, "4", 0, false, 1},
      {"pending work puts it off", "", true, "4", 1, true, 1},
      {"a local edit puts it off", "UPDATE items SET local_state = 2 WHERE id = {0}", false, "4", 1,
       true, 2},
      {"pinned local it goes", "UPDATE items SET pin = 1 WHERE id = 2", false, "4", 0, false, 1},
      {"a placeholder only loses its row", "UPDATE items SET local_state = 0 WHERE id = {0}", false,
       "4", 0, false, 0},
      {"a changed file puts it off", "UPDATE items SET local_size = 99 WHERE id = {0}", false, "4",
       1, true, 1},
  };
  // A row that is put off waits 300,000,000 microseconds, which is five minutes. The exact
  // comparison below needs now() to stand still during the test.
  const Micros later = now() + 300'000'000;
  std::int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Items are not deleted between cases, so each case takes a new id and file name, starting
    // with 101.
    ++id;
    // The pins are reset as well, because a pin on folder 2 would carry over into the following
    // cases.
    sql("DELETE FROM queue_dehydrate; DELETE FROM queue_upload; DELETE FROM exclusions;"
        "DELETE FROM settings; UPDATE items SET pin = 0");
    const std::string name = fmt::format("f{}.txt", id);
    add_synced_file(id, name, "content", 2);
    queue_row(id, 4);
    exclude_sub(4, c.applied);
    // Comes after the seeding, since the changes edit rows that were just inserted. The text is
    // chosen at run time, hence fmt::runtime.
    if (*c.change) sql(fmt::format(fmt::runtime(c.change), id));
    if (c.upload) queue_upload(id);
    ASSERT_TRUE(queue_pass());
    EXPECT_EQ(rows(), c.rows_after);
    if (c.rows_after == 1) {
      EXPECT_EQ(num(fmt::format("SELECT not_before FROM queue_dehydrate WHERE item_id = {}", id)),
                c.put_off ? later : 0);
    }
    EXPECT_EQ(num(fmt::format("SELECT local_state FROM items WHERE id = {}", id)), c.state_after);
  }
}

TEST_F(DehydratePassTest, ALeaseHoldsThePassBack) {
  add_synced_file(5, "a.txt", "content", 2);
  exclude_sub(4, "4");
  queue_row(5, 4);
  add_synced_file(9, "f9.txt", "leased");
  // The lease belongs to item 9, which is not queued, and still keeps item 5 from being freed.
  add_lease(9, "op", 1, true);
  ASSERT_TRUE(queue_pass());
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(adapter_->ops().empty());
}

TEST_F(DehydratePassTest, AFailedFreeGoesOnAndAnUndecidedOneEndsThePass) {
  add_synced_file(5, "changed.txt", "a", 2);
  add_synced_file(6, "first.txt", "b", 2);
  add_synced_file(7, "second.txt", "c", 2);
  // The recorded size no longer fits the file, so item 5 counts as changed and is put off without
  // reaching the adapter.
  sql("UPDATE items SET local_size = 99 WHERE id = 5");
  exclude_sub(4, "4");
  queue_row(5, 4);
  queue_row(6, 4);
  queue_row(7, 4);
  adapter_->set_eviction_outcome(EvictionOutcome::Unknown);
  // An undecided free is no error for the pass: it returns success and leaves the lease behind to
  // tell of it.
  ASSERT_TRUE(queue_pass());
  // 5 put off; 6 freed undecided, its lease left: 7 untouched.
  EXPECT_EQ(num("SELECT not_before FROM queue_dehydrate WHERE item_id = 5"), now() + 300'000'000);
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases WHERE item_id = 6 AND unknown = 1"), 1);
  EXPECT_EQ(num("SELECT not_before FROM queue_dehydrate WHERE item_id = 7"), 0);
  // One call in all, for item 6.
  EXPECT_EQ(adapter_->ops(), std::vector<std::string>{"evict_item"});
}

// An adapter deaf to pin changes hears none, and the pass reads only the placeholder files it
// may request: the requests are the same.
TEST_F(DehydratePassTest, TheReloadPassRequestsWhatAPinNowKeepsLocal) {
  add_placeholder(5, "a.txt", 2);
  add_placeholder(6, "empty.txt", 2, 0);
  add_placeholder(7, "queued.txt", 2);
  add_placeholder(8, "waiting.txt", 2);
  add_placeholder(9, "here.txt", 2);
  // With no such parent the item has no path, so it is missing from the calls expected below and
  // is not requested.
  sql("UPDATE items SET parent_id = -1 WHERE id = 8");
  sql("UPDATE items SET local_state = 1 WHERE id = 9");
  // The mode alone would keep nothing local; the pin on folder 2 overrides it for what lies below,
  // which is why "Mine" is told 2 and "Mine/Sub" 1.
  sql("INSERT INTO settings (key, value) VALUES ('mode', 'save_space'), ('ignore', '*.bak');"
      "UPDATE items SET pin = 1 WHERE id = 2");
  const struct {
    const char* name;
    bool hears;
    std::vector<std::string> told;
  } cases[] = {
      {"an adapter that hears pins",
       true,
       {"Mine 2", "Mine/Sub 1", "Mine/Sub/a.txt 1", "Mine/Sub/empty.txt 1", "Mine/Sub/queued.txt 1",
        "Mine/Sub/here.txt 1"}},
      {"an adapter deaf to them", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Item 7 is waiting already with priority 0. The pass must neither add a second row nor change
    // that priority.
    sql("DELETE FROM queue_download; "
        "INSERT INTO queue_download (item_id, priority, gen) VALUES (7, 0, 1)");
    adapter_->clear();
    adapter_->set_hears_pin_changes(c.hears);
    ASSERT_TRUE(reload_policy_pass(shared(), context_.shutdown));
    // Item 5 is new with priority 1 and 7 keeps its 0. Item 6 has size 0, 8 has no parent and 9
    // has its content, so none of them is requested.
    EXPECT_EQ(str("SELECT group_concat(item_id || ':' || priority) FROM "
                  "(SELECT * FROM queue_download ORDER BY item_id)"),
              "5:1,7:0");
    std::vector<std::string> told;
    for (const auto& call : adapter_->calls()) told.push_back(call.path + " " + call.detail);
    EXPECT_EQ(told, c.told);
    // The same pass also loads the mode and the ignore patterns from the settings.
    EXPECT_TRUE(shared().policy.current()->save_space);
    EXPECT_TRUE(shared().ignore_patterns.current()->matches("x.bak"));
  }
}

// A stop (the engine stopping) ends the queue pass before its next file, and inside the hash of
// a long one; what it had not begun is left as it was, due as before.
TEST_F(DehydratePassTest, AStopEndsTheQueuePassBeforeTheNextFile) {
  const struct {
    const char* name;
    std::int64_t first;  // the first file's id, the second's follows it
    std::string first_content;
    // The hook fires the stop at this step of the first file's free.
    EvictionStep stop_at;
    int first_state;  // local_state of the first file after the pass
    int first_rows;   // its dehydrate rows left
  } cases[] = {
      {"after a free", 5, "a", EvictionStep::Evicted, 0, 0},
      // Stopped between two reads of its hash: the free is abandoned, the row stays due.
      {"inside a long hash", 7, std::string(3 * common::kHashReadSize + 1, 'x'),
       EvictionStep::LeaseCommitted, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t first = c.first;
    const std::int64_t second = c.first + 1;
    // Drops what the case before left due, such as its second file, which would otherwise come
    // first in this pass.
    sql("DELETE FROM queue_dehydrate");
    adapter_->clear();
    // A shutdown that has fired stays fired and would cancel the next case at its start.
    context_.shutdown = common::Shutdown();
    add_synced_file(first, fmt::format("f{}.txt", first), c.first_content, 2);
    add_synced_file(second, fmt::format("f{}.txt", second), "b", 2);
    exclude_sub(4, "4");
    queue_row(first, 4);
    queue_row(second, 4);
    // A copy shares its state with the original, so firing it stops the pass that was handed
    // context_.shutdown.
    common::Shutdown stop = context_.shutdown;
    TEST_set_eviction_hook([&](EvictionStep step) {
      if (step == c.stop_at) stop.fire();
    });
    auto pass = queue_pass();
    // The hook outlives this scope and refers to locals of the loop, so it is cleared before an
    // ASSERT can return early.
    TEST_set_eviction_hook({});
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().kind(), CoreError::Kind::Cancelled);
    EXPECT_EQ(num(fmt::format("SELECT local_state FROM items WHERE id = {}", first)),
              c.first_state);
    EXPECT_EQ(
        num(fmt::format(
            "SELECT count(*) FROM queue_dehydrate WHERE item_id = {} AND not_before = 0", first)),
        c.first_rows);
    // Holds for the abandoned free too: its lease was committed before the stop and has to be
    // taken back.
    EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), 0);
    EXPECT_EQ(num(fmt::format("SELECT local_state FROM items WHERE id = {}", second)), 1)
        << "the next file waits";
    EXPECT_EQ(num(fmt::format("SELECT not_before FROM queue_dehydrate WHERE item_id = {}", second)),
              0);
    const auto ops = adapter_->ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "evict_item"), c.first_state == 0 ? 1 : 0);
  }
}

// A pass under way when the sync root is swapped for another folder frees nothing there: the
// rows not reached stay due for the pass that runs once the root is back.
TEST_F(DehydratePassTest, ASwappedRootEndsTheQueuePassBeforeTheNextFile) {
  add_synced_file(5, "f5.txt", "a", 2);
  add_synced_file(6, "f6.txt", "b", 2);
  exclude_sub(4, "4");
  queue_row(5, 4);
  queue_row(6, 4);
  auto pinned = root_identity(sync_root_);
  ASSERT_TRUE(pinned);
  // Pinned before the swap, so the pass can compare the folder now at the path with the one it
  // started on.
  shared().root_pin = *pinned;
  const std::filesystem::path moved = sync_root_.parent_path() / "root-old";
  // Swaps the root right after the first file is freed. The new folder has f6.txt at the same path
  // with the same content, so the file itself gives no sign of the swap, just the identity of the
  // root.
  TEST_set_eviction_hook([&](EvictionStep step) {
    if (step != EvictionStep::Evicted) return;
    std::filesystem::rename(sync_root_, moved);
    std::filesystem::create_directories(sync_root_ / "Mine" / "Sub");
    std::ofstream(sync_root_ / "Mine" / "Sub" / "f6.txt") << "b";
  });
  auto pass = queue_pass();
  TEST_set_eviction_hook({});
  // Unlike a stop, a swapped root ends the pass without an error.
  EXPECT_TRUE(pass) << pass.error().text();
  const auto ops = adapter_->ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "evict_item"), 1);
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 6"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM queue_dehydrate WHERE item_id = 6 AND not_before = 0"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), 0);
  std::filesystem::remove_all(sync_root_);
  std::filesystem::rename(moved, sync_root_);
}

// The settings-driven pass tells the adapter of one item after another; a stop ends it before
// the next, in the exclusion follow-up as in the re-evaluation, and an exclusion it did not
// finish is not marked applied.
TEST_F(DehydratePassTest, AStopEndsTheReloadPassBeforeTheNextItem) {
  add_placeholder(5, "a.txt", 2);
  add_placeholder(6, "b.txt", 2);
  const struct {
    const char* name;
    bool new_exclusion;
  } cases[] = {{"re-evaluating the pins", false}, {"applying an exclusion", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter_->clear();
    context_.shutdown = common::Shutdown();
    // Generation 5 has no applied row, so this case goes through the exclusion follow-up.
    if (c.new_exclusion) exclude_sub(5, std::nullopt);
    common::Shutdown stop = context_.shutdown;
    // Fires on the first call to the adapter, so one recorded call proves that the pass looked at
    // the shutdown before the second item. The lambda is mutable because it fires its own copy.
    adapter_->on_call([stop](const auto&) mutable { stop.fire(); });
    auto pass = reload_policy_pass(shared(), context_.shutdown);
    adapter_->on_call({});
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().kind(), CoreError::Kind::Cancelled);
    EXPECT_EQ(adapter_->ops(), std::vector<std::string>{"pin_changed_item"});
    if (c.new_exclusion) {
      // With no applied row the generation still counts as new, so a later pass does the whole
      // follow-up again.
      EXPECT_EQ(num("SELECT count(*) FROM settings WHERE key = "
                    "'exclusions.folder_generation_applied'"),
                0);
    }
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
