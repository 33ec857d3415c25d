// The tick's reading of the commands that other processes leave in the state database.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base/transfer_settings.hpp"
#include "engine/loop/run_loop.hpp"
#include "engine_test.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace std::chrono_literals;

// Tests how a tick of the run loop turns rows of the commands table into actions, wake-ups and
// noted paths. A test inserts rows through a second connection, as another process would, steps
// the clock so that a tick runs, then compares the recorded actions and the rows left. Uses of the
// fixture's own connection end with unlock(). While a noted path waits to be quiet the loop sleeps
// on two timers instead of one, so idle_sleepers_ has to match before wait_idle() is called.
class TickCommandsTest : public zimbrel::testing::EngineTest {
 protected:
  // A write of another process.
  void foreign(const std::string& sql) { zimbrel::testing::exec(other_conn(), sql); }
  // Copies the value out before unlock(), so a count can be checked between two ticks.
  std::int64_t count(const std::string& sql) {
    const std::int64_t n = int_value(sql);
    unlock();
    return n;
  }
  // `from` is an earlier size of names(). The list must not have been cleared since, or the range
  // would start past its end.
  std::vector<std::string> names_since(std::size_t from) {
    auto all = actions_->names();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  // The paths noted by a tick, as the scan gets them once they have been quiet: the loop waits
  // for the debounce deadline beside its tick until then.
  std::vector<std::filesystem::path> scanned_after_quiet(std::size_t n) {
    std::vector<std::filesystem::path> out;
    // Idle now means two sleepers, the tick's timer and the debounce deadline.
    idle_sleepers_ = 2;
    EXPECT_TRUE(wait_idle());
    // Back to one before the clock moves: the deadline is used up by the scan, and the wait after
    // it would otherwise expect a second sleeper.
    idle_sleepers_ = 1;
    // Batches of earlier scans stay in the record, so only those from this index on belong to this
    // one.
    const std::size_t before = actions_->batches().size();
    clock_->advance(500ms);
    // The recorded name carries the number of paths, so a scan of fewer or more than n does not
    // satisfy the wait.
    EXPECT_TRUE(actions_->wait_for("scan_paths " + std::to_string(n)));
    EXPECT_TRUE(wait_idle());
    const auto batches = actions_->batches();
    for (std::size_t i = before; i < batches.size(); ++i) {
      for (const auto& entry : batches[i]) out.push_back(entry.path);
    }
    return out;
  }
  // Files in the sync root, made before the loop (and its watcher) starts.
  void files(int count) {
    // Named 1 to count, the same names that the tests' SQL builds. The temporary stream closes the
    // file at the end of the statement.
    for (int i = 1; i <= count; ++i) std::ofstream(sync_root_ / std::to_string(i)) << "x";
  }
  std::string root() const { return sync_root_.native(); }
};

TEST_F(TickCommandsTest, EachKindOfRowDoesItsPart) {
  files(1);
  start_loop();
  ASSERT_TRUE(wait_idle());
  // Kinds 9, 0, -1 and a text kind run the same scanning pass as kind 1. In the last case the
  // sync-now row is inserted first, yet the reload's actions are expected before the pass.
  const struct {
    const char* name;
    const char* rows;  // VALUES of (kind, arg)
    std::vector<std::string> actions;
    bool wakes;
    bool notes_path;
  } cases[] = {
      {"sync now", "(1, NULL)", {"full_pass scan"}, false, false},
      {"two sync-nows, one pass", "(1, NULL), (1, 'x')", {"full_pass scan"}, false, false},
      {"reload", "(2, NULL)", {"reload_policy_pass", "check_dehydrate_due"}, true, false},
      {"hydrate", "(3, '12')", {}, true, false},
      {"kind 5", "(5, '12')", {}, true, false},
      {"an argument stored as a number", "(3, 12)", {}, true, false},
      {"changed path", "(4, '@/1')", {}, false, true},
      {"changed path without arg", "(4, NULL)", {}, false, false},
      {"unknown kind", "(9, NULL)", {"full_pass scan"}, false, false},
      {"kind 0", "(0, 'x')", {"full_pass scan"}, false, false},
      {"negative kind", "(-1, NULL)", {"full_pass scan"}, false, false},
      {"kind as text", "('two', NULL)", {"full_pass scan"}, false, false},
      {"reload before sync now",
       "(1, NULL), (2, NULL)",
       {"reload_policy_pass", "check_dehydrate_due", "full_pass scan"},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One loop serves all the cases, so each starts from the names recorded so far and with both
    // wake flags taken. Otherwise the wake of one case would show up in the next.
    std::size_t from = actions_->names().size();
    (void)take_wake(wake().upload_wake);
    (void)take_wake(wake().download_wake);
    std::string rows = c.rows;
    // '@' stands for the sync root, known only at run time: '@/1' becomes the path of the file
    // made above.
    if (auto at = rows.find('@'); at != std::string::npos) rows.replace(at, 1, root());
    foreign("INSERT INTO commands (kind, arg) VALUES " + rows);
    // Held at the lease step, which comes after the commands and before the tick's own
    // wake-ups, the tick shows what the rows woke.
    ASSERT_TRUE(wait_idle());
    // Counted before the hold, so that ticks + 1 can only be the call of the tick started below.
    // The hold must be in place before the clock moves, or the tick could run past the lease step.
    const std::size_t ticks = actions_->count("reconcile_leases");
    actions_->hold("reconcile_leases");
    clock_->advance(2s);
    ASSERT_TRUE(actions_->wait_for("reconcile_leases", ticks + 1));
    EXPECT_EQ(take_wake(wake().upload_wake), c.wakes);
    EXPECT_EQ(take_wake(wake().download_wake), c.wakes);
    actions_->release("reconcile_leases");
    // Rows go whatever their kind, including a changed path without an argument.
    EXPECT_EQ(count("SELECT count(*) FROM commands"), 0);
    if (c.notes_path) {
      EXPECT_TRUE(wake().local_changes_pending.load());
      EXPECT_EQ(scanned_after_quiet(1), std::vector<std::filesystem::path>{sync_root_ / "1"});
      EXPECT_FALSE(wake().local_changes_pending.load());
    } else {
      ASSERT_TRUE(wait_idle());
      EXPECT_FALSE(wake().local_changes_pending.load());
    }
    auto names = names_since(from);
    // The lease step belongs to the tick and not to the rows, and the path scans were checked
    // above. What is left is what the rows started.
    std::erase(names, "reconcile_leases");
    std::erase_if(names, [](const std::string& n) { return n.starts_with("scan_paths"); });
    EXPECT_EQ(names, c.actions);
  }
}

// The adapter is switched before the loop starts. The row names the existing sync root, so only
// the adapter can be the reason that nothing is noted.
TEST_F(TickCommandsTest, AChangedPathNeedsAnAdapterOnPaths) {
  adapter_->set_works_on_paths(false);
  start_loop();
  ASSERT_TRUE(wait_idle());
  foreign("INSERT INTO commands (kind, arg) VALUES (4, '" + root() + "')");
  tick();  // would otherwise end waiting for the debounce deadline too
  EXPECT_FALSE(wake().local_changes_pending.load());
  EXPECT_EQ(count("SELECT count(*) FROM commands"), 0) << "deleted all the same";
}

// Nothing is written from outside once the loop runs, so the first tick must read the table
// without waiting for a change of the data version.
TEST_F(TickCommandsTest, RowsLeftWhileNoEngineRanAreTakenByTheFirstTick) {
  foreign("INSERT INTO commands (kind, arg) VALUES (2, NULL)");
  start_loop();
  ASSERT_TRUE(wait_idle());
  // Start-up's own pass, then the row's.
  EXPECT_EQ(actions_->count("reload_policy_pass"), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM commands"), 0);
}

TEST_F(TickCommandsTest, AtMost256RowsATickAndTheRestAtTheNextForeignWrite) {
  // The files must exist: a missing path is held back for one more quiet period, and the single
  // 500 ms step in scanned_after_quiet would not bring it out.
  files(300);
  start_loop();
  ASSERT_TRUE(wait_idle());
  // One statement is one commit, so all 300 rows arrive with a single change of the data version.
  foreign(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO commands (kind, arg) SELECT 4, '" +
      root() + "/' || i FROM n");
  // The second argument allows for the extra sleeper, the debounce deadline of the noted paths.
  tick(2s, 1);
  auto first = scanned_after_quiet(256);
  ASSERT_EQ(first.size(), 256u);
  // Both lists are sorted as paths, where "10" comes before "2", so the comparison does not depend
  // on the order of the scan.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, [&] {
    std::vector<std::filesystem::path> oldest;
    for (int i = 1; i <= 256; ++i) oldest.push_back(sync_root_ / std::to_string(i));
    std::sort(oldest.begin(), oldest.end());
    return oldest;
  }());
  EXPECT_EQ(count("SELECT min(id) FROM commands"), 257);

  // The engine's own commits leave the data version alone: the rest waits.
  tick();
  tick();
  EXPECT_FALSE(wake().local_changes_pending.load());
  // 300 rows less the 256 taken leaves 44.
  EXPECT_EQ(count("SELECT count(*) FROM commands"), 44);

  // The write touches another table: a foreign commit of any kind makes the next tick read the
  // commands again.
  foreign("INSERT OR REPLACE INTO settings (key, value) VALUES ('locale', 'en')");
  tick(2s, 1);
  auto rest = scanned_after_quiet(44);
  ASSERT_EQ(rest.size(), 44u);
  // File 300 belongs to the newest row, so the second read went to the end.
  EXPECT_NE(std::find(rest.begin(), rest.end(), sync_root_ / "300"), rest.end());
  EXPECT_EQ(count("SELECT count(*) FROM commands"), 0);
}

TEST_F(TickCommandsTest, AFailedTransactionIsRolledBackReportedAndReadAgain) {
  // While n is above 0 the trigger aborts each DELETE on commands with 'refused', which makes the
  // tick's transaction fail. Setting n to 0 later lets the same delete through.
  exec(
      "CREATE TABLE refuse (n INTEGER);"
      "INSERT INTO refuse VALUES (1);"
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON commands WHEN (SELECT n FROM refuse) > 0 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  unlock();
  start_loop();
  ASSERT_TRUE(wait_idle());
  foreign("INSERT INTO commands (kind, arg) VALUES (2, NULL)");
  tick();
  // The reload did not run although its row was there: a row is acted on only when its deletion
  // succeeds.
  EXPECT_EQ(actions_->count("reload_policy_pass"), 1u) << "only start-up's";
  ASSERT_TRUE(wake().last_error());
  EXPECT_NE(wake().last_error()->find("refused"), std::string::npos) << *wake().last_error();
  EXPECT_EQ(count("SELECT count(*) FROM commands"), 1);

  // Mended through the engine's own connection: no foreign write, yet the row is read again
  // because the failed tick kept the old data version.
  exec("UPDATE refuse SET n = 0");
  unlock();
  tick();
  EXPECT_EQ(actions_->count("reload_policy_pass"), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM commands"), 0);
  // A further tick with the table empty must not repeat the reload.
  tick();
  EXPECT_EQ(actions_->count("reload_policy_pass"), 2u) << "acted on once";
}

TEST_F(TickCommandsTest, AResumeByAnotherProcessMakesDeferredTransfersDue) {
  // The huge not_before marks both transfers as deferred. Only a reset by the loop can turn it
  // into 0.
  exec(
      "INSERT INTO queue_upload (item_id, op, space_id, idem_key, not_before) VALUES "
      "(1, 1, x'00', x'01', 9000000000000000);"
      "INSERT INTO queue_download (item_id, priority, not_before) VALUES "
      "(2, 0, 9000000000000000);"
      "INSERT INTO settings (key, value) VALUES ('paused', '1');");
  unlock();
  // Puts the stored pause into the scheduler before the loop starts. The check after it makes sure
  // that the test begins paused.
  load_transfer_settings(shared());
  ASSERT_EQ(shared().scheduler->paused.load(), scheduler::kPausedBySetting);
  start_loop();
  ASSERT_TRUE(wait_idle());

  // Still paused: another process's write changes nothing for the queues.
  foreign("INSERT INTO settings (key, value) VALUES ('limit_up', '5')");
  tick();
  EXPECT_EQ(count("SELECT not_before FROM queue_upload"), 9000000000000000);
  // The stored limit is multiplied by 1024: '5' gives a rate of 5120.
  EXPECT_EQ(shared().scheduler->upload_bucket.rate.load(), 5u * 1024) << "the settings loaded";

  // Going from paused to running resets not_before in both queues.
  foreign("UPDATE settings SET value = '0' WHERE key = 'paused'");
  tick();
  EXPECT_EQ(count("SELECT not_before FROM queue_upload"), 0);
  EXPECT_EQ(count("SELECT not_before FROM queue_download"), 0);
  EXPECT_EQ(shared().scheduler->paused.load(), 0) << "the pause is lifted";
}

}  // namespace
}  // namespace zimbrel::core::engine
