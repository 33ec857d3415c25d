// The tick's periodic work: leases, dehydrate work, status, the fallback pass, the hourly scan,
// maintenance and the automatic limits; time stepped on the fake clock.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/transfer_settings.hpp"
#include "engine/loop/run_loop.hpp"
#include "engine_test.hpp"
#include "runtime/wait_list.hpp"
#include "statement_log.hpp"
#include "store/item_json.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace std::chrono_literals;
using zimbrel::testing::eventually;
using zimbrel::testing::StatementLog;

class TickTest : public zimbrel::testing::EngineTest {
 protected:
  void start() {
    start_loop();
    ASSERT_TRUE(wait_idle());
  }
  void foreign(const std::string& sql) { zimbrel::testing::exec(other_conn(), sql); }
  void add_lease(bool committed) {
    exec(lease_sql(committed));
    unlock();
  }
  static std::string lease_sql(bool committed) {
    auto snapshot = store::write_item_json(store::Item{.id = 7, .name = "f", .path = "f"});
    EXPECT_TRUE(snapshot);
    return "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
           "started_at, item_snapshot, committed) VALUES (7, 'op', 0, 0, 0, '" +
           snapshot.value_or("") + "', " + (committed ? "1" : "0") + ")";
  }
  std::string dehydrate_row_sql(std::chrono::seconds from_now) {
    return "INSERT INTO queue_dehydrate (item_id, generation, not_before) VALUES (3, 1, " +
           std::to_string(clock_->wall_micros() + from_now.count() * 1'000'000) + ")";
  }
  // Whether the last tick's lease reconciliation was told there was no lease.
  bool told_none() {
    const auto calls = actions_->calls();
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
      if (call->name == "reconcile_leases") return call->known_none;
    }
    ADD_FAILURE() << "no reconciliation yet";
    return false;
  }
};

TEST_F(TickTest, TheFallbackPassRunsOnlyWhilePushIsDown) {
  start();
  tick(58s);
  EXPECT_EQ(actions_->count("full_pass"), 0u) << "58 s after the loop started";
  tick(2s);
  EXPECT_EQ(actions_->count("full_pass"), 1u) << "60 whole seconds";
  tick(59s + 999ms);
  EXPECT_EQ(actions_->count("full_pass"), 1u) << "59.999 s are 59 whole seconds";
  tick(2s);
  EXPECT_EQ(actions_->count("full_pass"), 2u);

  ASSERT_TRUE(send_push(remote::push::Connected{}));
  ASSERT_TRUE(actions_->wait_for("full_pass", 3));
  for (int i = 0; i < 3; ++i) tick(60s);
  EXPECT_EQ(actions_->count("full_pass"), 3u) << "no fallback while connected";

  // Lost: the next one comes 60 s after the last pass that listed the spaces.
  const std::size_t since = turns();
  ASSERT_TRUE(send_push(remote::push::Disconnected{}));
  ASSERT_TRUE(wait_turned(since));
  EXPECT_FALSE(wake().push_connected.load());
  tick(2s);
  EXPECT_EQ(actions_->count("full_pass"), 4u) << "the last pass was 180 s ago";
  tick(58s);
  EXPECT_EQ(actions_->count("full_pass"), 4u);
  tick(2s);
  EXPECT_EQ(actions_->count("full_pass"), 5u);
}

// A database error reported by any of the engine's tasks may have dropped what it noticed (a new
// local file, a page of changes): a full pass with a full scan is owed, with the backoff, and the
// tick runs it whatever the push channel does. The pass, here a double, settles it.
TEST_F(TickTest, ADatabaseErrorOwesAFullPassWithAScanWhilePushIsUp) {
  start();
  const std::size_t since = turns();
  ASSERT_TRUE(send_push(remote::push::Connected{}));
  ASSERT_TRUE(wait_turned(since));
  ASSERT_EQ(actions_->count("full_pass"), 1u);

  wake().database_failed.store(true);
  tick();
  tick();  // one backoff of one failure is at most 1 s
  EXPECT_EQ(actions_->count("full_pass scan"), 1u);
  tick_for(120s);
  EXPECT_EQ(actions_->count("full_pass scan"), 1u) << "owed once, run once";
  EXPECT_EQ(actions_->count("full_pass"), 1u) << "no fallback while connected";
}

// The loop ticks every 2 s for the engine's whole life: the branches that lose each tick's
// selection, and the stop that waits beside the tick's step, must cost no unwinding.
TEST_F(TickTest, AnIdleTickThrowsNothing) {
  start();
  tick();
  const std::uint64_t before = common::detail::cancellations_thrown();
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(common::detail::cancellations_thrown() - before, 0u);
}

TEST_F(TickTest, APassThatCouldNotListRunsAgainAtEveryTick) {
  actions_->set_full_pass_lists(false);
  start();
  tick(60s);
  tick(2s);
  tick(2s);
  EXPECT_EQ(actions_->count("full_pass"), 3u);
}

TEST_F(TickTest, MaintenanceEveryFiveMinutesAndAFullScanEveryHour) {
  start();
  tick(298s);
  EXPECT_EQ(actions_->count("run_maintenance"), 0u);
  tick(2s);
  EXPECT_EQ(actions_->count("run_maintenance"), 1u);
  tick_for(3300s, 300s);
  EXPECT_EQ(actions_->count("run_maintenance"), 12u);
  EXPECT_EQ(actions_->count("start_full_scan"), 1u) << "3600 s after the start";
  tick(3598s);
  EXPECT_EQ(actions_->count("start_full_scan"), 1u);
  tick(2s);
  EXPECT_EQ(actions_->count("start_full_scan"), 2u);
}

TEST_F(TickTest, TheTickRightAfterAReloadSkipsDehydrateWorkAndMaintenance) {
  start();
  tick(298s);
  wake().dehydrate_requested.store(true);
  ASSERT_TRUE(send_command(EngineCommand::Reload));
  ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
  tick(2s);
  EXPECT_EQ(actions_->count("run_maintenance"), 0u);
  EXPECT_EQ(actions_->count("dehydrate_queue_task"), 0u);
  EXPECT_TRUE(wake().dehydrate_requested.load()) << "left for the next tick";
  tick(2s);
  EXPECT_EQ(actions_->count("run_maintenance"), 1u);
  EXPECT_EQ(actions_->count("dehydrate_queue_task"), 1u);
  EXPECT_FALSE(wake().dehydrate_requested.load());
}

TEST_F(TickTest, DehydrateWorkRunsWhenAskedOrDueWithoutLeases) {
  const struct {
    const char* name;
    bool requested;
    std::optional<bool> lease_committed;  // none: no lease
    bool row_due;
    bool runs;
  } cases[] = {
      {"requested", true, true, false, true},
      {"due, no lease", false, std::nullopt, true, true},
      {"due, an open lease", false, false, true, false},
      {"due, a committed lease", false, true, true, false},
      {"nothing due", false, std::nullopt, false, false},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM eviction_leases; DELETE FROM queue_dehydrate;");
    unlock();
    if (c.lease_committed) add_lease(*c.lease_committed);
    if (c.row_due) {
      exec("INSERT INTO queue_dehydrate (item_id, generation, not_before) VALUES (3, 1, " +
           std::to_string(clock_->wall_micros()) + ")");
      unlock();
    }
    wake().dehydrate_requested.store(c.requested);
    const std::size_t before = actions_->count("dehydrate_queue_task");
    tick();
    EXPECT_EQ(actions_->count("dehydrate_queue_task") - before, c.runs ? 1u : 0u);
    EXPECT_FALSE(wake().dehydrate_requested.load());
  }
}

// Every tick reads the data version; with it unchanged and no write of the engine's own since,
// the leases, the dehydrate queue and the status are known without reading them again.
TEST_F(TickTest, AnUnchangedDatabaseIsReadWithOneStatementPerTick) {
  start();
  exec(dehydrate_row_sql(60s));
  unlock();
  tick();
  std::optional<StatementLog> log(std::in_place, conn());
  unlock();
  const std::vector<std::string> one{"PRAGMA data_version"};
  for (int i = 0; i < 3; ++i) {
    tick();
    EXPECT_EQ(log->take(), one) << "idle tick " << i;
  }
  EXPECT_TRUE(told_none());

  exec("INSERT INTO settings (key, value) VALUES ('unrelated', '1')");
  unlock();
  (void)log->take();
  tick();
  EXPECT_GT(log->take().size(), 1u) << "this connection wrote: read anew";
  tick();
  EXPECT_EQ(log->take(), one);

  foreign("INSERT INTO settings (key, value) VALUES ('unrelated2', '1')");
  tick();
  EXPECT_GT(log->take().size(), 1u) << "another connection wrote: read anew";
  tick();
  EXPECT_EQ(log->take(), one);
  log.reset();
}

// The kept reads answer exactly as fresh ones: whatever changed between two ticks is acted on at
// the second.
TEST_F(TickTest, KeptReadsMissNoChangeOfTheLeasesOrTheDehydrateQueue) {
  const auto none = [] {};
  const struct {
    const char* name;
    std::function<void()> before;   // before the first tick, on the engine's connection
    std::function<void()> between;  // between the two ticks
    bool first_runs;
    bool second_runs;
    bool second_told_none;  // the second tick knew from the kept reads
  } cases[] = {
      {"a row falls due on the clock", [&] { exec(dehydrate_row_sql(3s)); }, none, false, true,
       true},
      {"the clock goes back before the row", [&] { exec(dehydrate_row_sql(1s)); },
       [&] { clock_->set_wall_micros(clock_->wall_micros() - 10'000'000); }, true, false, true},
      {"another connection queues a due row", none, [&] { foreign(dehydrate_row_sql(0s)); }, false,
       true, false},
      {"another connection takes a lease", [&] { exec(dehydrate_row_sql(0s)); },
       [&] { foreign(lease_sql(false)); }, true, false, false},
      {"another connection ends the lease",
       [&] {
         exec(dehydrate_row_sql(0s));
         exec(lease_sql(true));
       },
       [&] { foreign("DELETE FROM eviction_leases"); }, false, true, false},
      {"this connection ends the lease",
       [&] {
         exec(dehydrate_row_sql(0s));
         exec(lease_sql(true));
       },
       [&] { exec("DELETE FROM eviction_leases"); }, false, true, false},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM eviction_leases; DELETE FROM queue_dehydrate;");
    c.before();
    unlock();
    const auto runs = [&] {
      const std::size_t before = actions_->count("dehydrate_queue_task");
      tick();
      return actions_->count("dehydrate_queue_task") - before == 1;
    };
    EXPECT_EQ(runs(), c.first_runs);
    c.between();
    unlock();
    EXPECT_EQ(runs(), c.second_runs);
    EXPECT_EQ(told_none(), c.second_told_none);
  }
}

// A quiet tick (no other process wrote, the kept reads show no lease and no dehydrate work) has
// nothing to read but the data version and crosses to no other thread; any other goes to the
// blocking pool, and the next ones are quiet again.
TEST_F(TickTest, OnlyAQuietTickStaysOnTheRunLoopsWorker) {
  const auto none = [] {};
  const struct {
    const char* name;
    std::function<void()> change;
    bool quiet;
  } cases[] = {
      {"nothing changed", none, true},
      {"this connection wrote",
       [&] { exec("INSERT INTO settings (key, value) VALUES ('unrelated', '1')"); }, false},
      {"another connection wrote",
       [&] { foreign("INSERT INTO settings (key, value) VALUES ('unrelated2', '1')"); }, false},
      {"a lease is held", [&] { exec(lease_sql(false)); }, false},
      {"dehydrate work is due", [&] { exec(dehydrate_row_sql(0s)); }, false},
      {"dehydrate work is asked for", [&] { wake().dehydrate_requested = true; }, false},
  };
  const auto on_runtime = [&] {
    const auto calls = actions_->calls();
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
      if (call->name == "reconcile_leases") return call->on_runtime;
    }
    ADD_FAILURE() << "no reconciliation yet";
    return false;
  };
  start();
  tick();  // the first after a reload leaves the dehydrate queue unread
  tick();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    unlock();
    tick();
    EXPECT_EQ(on_runtime(), c.quiet);
    exec("DELETE FROM eviction_leases; DELETE FROM queue_dehydrate;");
    unlock();
    tick();
    tick();
    EXPECT_TRUE(on_runtime()) << "quiet again";
  }
}

TEST_F(TickTest, TheStatusIsHandedOnOnlyWhenItChanged) {
  start();
  auto statuses = sink_->statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, events::EngineState::Idle) << "not busy while it is taken";
  EXPECT_TRUE(statuses[0].engine_here);
  tick();
  tick();
  EXPECT_EQ(sink_->statuses().size(), 1u) << "two quiet ticks";

  set_last_error(wake(), std::string("it broke"));
  tick();
  statuses = sink_->statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].last_error, "it broke");
  EXPECT_EQ(statuses[1].state, events::EngineState::Error);
  tick();
  EXPECT_EQ(sink_->statuses().size(), 2u);
  for (const auto& event : sink_->events()) {
    EXPECT_EQ(event.connection, shared().connection_id);
  }
}

// The bytes of the engine's connection's page cache, under the test's lock.
std::int64_t cache_used(store::Connection& conn) {
  int used = 0;
  int highest = 0;
  EXPECT_EQ(sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0),
            SQLITE_OK);
  return used;
}

// When the engine stops syncing, the pages the work left in the connection's cache go back;
// while a job runs or a row waits they stay, and so do pages read after that, tick after tick.
TEST_F(TickTest, ThePageCacheGoesBackOnceTheEngineGoesIdle) {
  const struct {
    const char* name;
    std::function<void()> begin;
    std::function<void()> end;
  } cases[] = {
      {"a job runs", [&] { wake().uploading.store(true); }, [&] { wake().uploading.store(false); }},
      {"a row is queued",
       [&] {
         exec(
             "INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES (9, 1, x'01', "
             "x'01')");
       },
       [&] { exec("DELETE FROM queue_upload"); }},
  };
  start();
  exec(
      "CREATE TABLE filler (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
      "n WHERE i < 400) INSERT INTO filler SELECT randomblob(1000) FROM n;");
  unlock();
  // Reads about 400 KiB of pages into the cache and tells its size.
  const auto fill = [&] {
    EXPECT_EQ(int_value("SELECT count(*) FROM filler WHERE length(x) = 1000"), 400);
    const std::int64_t used = cache_used(conn());
    unlock();
    EXPECT_GT(used, 400'000);
    return used;
  };
  const auto used_now = [&] {
    const std::int64_t used = cache_used(conn());
    unlock();
    return used;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.begin();
    unlock();
    const std::int64_t filled = fill();
    tick();
    tick();
    ASSERT_EQ(sink_->statuses().back().state, events::EngineState::Syncing);
    EXPECT_GE(used_now(), filled) << "kept while there is work";

    c.end();
    unlock();
    tick();
    ASSERT_EQ(sink_->statuses().back().state, events::EngineState::Idle);
    EXPECT_LT(used_now(), filled / 10) << "given back on going idle";

    const std::int64_t again = fill();
    tick();
    tick();
    EXPECT_GE(used_now(), again) << "an idle tick gives nothing back";
  }
}

TEST_F(TickTest, LeaseReconciliationFailuresAreReportedAndTheWorkersWoken) {
  start();
  const struct {
    const char* name;
    Result<void> result;
    std::optional<std::string> last_error;
  } cases[] = {
      {"fine", Result<void>{}, std::nullopt},
      {"cancelled", std::unexpected(CoreError::cancelled()), std::nullopt},
      {"failed", std::unexpected(CoreError::invalid_input("lease gone wrong")),
       std::string("lease gone wrong")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_last_error(wake(), std::nullopt);
    actions_->script_result("reconcile_leases", c.result);
    (void)take_wake(wake().upload_wake);
    (void)take_wake(wake().download_wake);
    tick();
    ASSERT_EQ(wake().last_error().has_value(), c.last_error.has_value());
    if (c.last_error) {
      EXPECT_NE(wake().last_error()->find(*c.last_error), std::string::npos);
    }
    EXPECT_TRUE(take_wake(wake().upload_wake));
    EXPECT_TRUE(take_wake(wake().download_wake));
  }
}

TEST_F(TickTest, LocalChangesPendingClearsOnceTheDebouncerHoldsNothing) {
  start();
  // Set while nothing waits in the debouncer (as a drain may leave it): the tick clears it.
  wake().local_changes_pending.store(true);
  tick();
  EXPECT_FALSE(wake().local_changes_pending.load());
  // A changed path noted by this very tick keeps it set.
  foreign("INSERT INTO commands (kind, arg) VALUES (4, '" + sync_root_.native() + "')");
  tick(2s, 1);
  EXPECT_TRUE(wake().local_changes_pending.load());
}

TEST_F(TickTest, AnAutomaticLimitFollowsThePeakOfTenSecondWindows) {
  foreign("INSERT INTO settings (key, value) VALUES ('limit_up', 'auto'), ('limit_down', '7')");
  load_transfer_settings(shared());
  scheduler::Scheduler& scheduler = *shared().scheduler;
  start();
  EXPECT_EQ(scheduler.upload_bucket.rate.load(), 0u) << "no traffic yet: unlimited";
  scheduler.upload_bucket.moved += 1'000'000;
  tick(10s);
  EXPECT_EQ(scheduler.upload_bucket.rate.load(), 75'000u) << "a peak of 100000 bytes/s";
  EXPECT_EQ(scheduler.download_bucket.rate.load(), 7u * 1024) << "a fixed limit stays";
  scheduler.upload_bucket.moved += 10'000;
  tick(10s);
  EXPECT_EQ(scheduler.upload_bucket.rate.load(), 75'000u) << "the peak only grows";
}

}  // namespace
}  // namespace zimbrel::core::engine
