// The run loop's 2-second tick. Its steps, in order:
//  1. Read the data version: whether another process wrote since the last tick.
//  2. When one did, take the new rows of the commands table (a resume by another process
//     first makes the deferred transfers due).
//  3. Act on each row: a changed path goes to the debouncer, a hydrate or transfer row wakes the
//     workers, a reload or sync-now is noted.
//  4. Read the transfer settings again; a reload runs its dehydrate policy pass, a sync-now wakes
//     the queues and runs a full pass.
//  5. Take the reload flag: right after a reload, steps 7 and 11's maintenance are left out.
//  6. Reconcile the eviction leases and wake the workers.
//  7. Run the dehydrate work when asked for or due.
//  8. Hand the status to the sink when it changed.
//  9. Look after the folders without a watch; drop the local-changes mark when nothing waits.
// 10. Sample the automatic transfer limits.
// 11. The full pass when one is owed or push has been down long enough; the hourly full scan; the
//     maintenance every five minutes.
// 12. Give memory back once the engine went idle.

#include <utility>
#include <vector>

#include "engine/base/engine_error_report.hpp"
#include "engine/base/engine_status.hpp"
#include "engine/base/transfer_settings.hpp"
#include "engine/loop/pass_retry.hpp"
#include "engine/loop/run_loop_steps.hpp"
#include "runtime/heap_trim.hpp"
#include "runtime/runtime.hpp"
#include "store/change_stamp.hpp"
#include "store/command_log.hpp"
#include "store/dehydrate_queue.hpp"
#include "store/eviction_lease.hpp"
#include "store/queue_wake.hpp"
#include "store/settings.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

// Rows of the commands table taken per tick.
constexpr std::int64_t kCommandsPerTick = 256;

// The kinds of commands rows; any other kind counts as SyncNow without argument.
constexpr std::int64_t kRowSyncNow = 1;
constexpr std::int64_t kRowReload = 2;
constexpr std::int64_t kRowHydrate = 3;
constexpr std::int64_t kRowChangedPath = 4;
constexpr std::int64_t kRowTransfer = 5;

struct TickRequests {
  bool sync_now = false;
  bool reload = false;
};

// The commands transaction: a resume by another process first, then the oldest rows, taken.
Result<std::vector<store::CommandRow>> consume_commands(EngineShared& shared) {
  store::Tx tx = shared.db->lock();
  store::Connection& conn = tx.connection();
  return conn.immediate_transaction([&]() -> Result<std::vector<store::CommandRow>> {
    if (shared.scheduler->paused.load(std::memory_order_acquire) & scheduler::kPausedBySetting) {
      auto paused = store::read_setting(conn, "paused");
      if (!paused) return std::unexpected(std::move(paused.error()));
      if (*paused != "1") {
        // Resumed elsewhere: what was deferred while paused is due now.
        if (auto reset = store::reset_queue_delays(conn); !reset) {
          return std::unexpected(std::move(reset.error()));
        }
      }
    }
    return store::take_commands(conn, kCommandsPerTick);
  });
}

void act_on_row(RunLoop& loop, const store::CommandRow& row, TickRequests& requests) {
  EngineShared& shared = *loop.context.shared;
  switch (row.kind) {
    case kRowReload:
      requests.reload = true;
      break;
    case kRowHydrate:
    case kRowTransfer:
      wake_workers(*loop.context.wake);
      break;
    case kRowChangedPath:
      if (row.arg && shared.adapter && shared.adapter->works_on_paths()) {
        loop.debouncer.note_path(*row.arg, loop.clock.now());
        loop.context.wake->local_changes_pending.store(true);
      }
      break;
    case kRowSyncNow:
    default:
      requests.sync_now = true;
      break;
  }
}

// Step 1's read: the data version, none when it could not be read.
using VersionRead = std::optional<std::int64_t>;

// Steps 1 and 2, one job on the blocking pool: the data version (`read_before`, when the tick
// has read it already) and, when another process has written since it was last read, the rows
// the commands transaction took (none when it failed: it has been rolled back and reported).
struct NewCommands {
  VersionRead version;
  std::optional<std::vector<store::CommandRow>> rows;
};
NewCommands take_new_commands(RunLoop& loop, std::optional<VersionRead> read_before) {
  EngineShared& shared = *loop.context.shared;
  const VersionRead version = read_before ? *read_before : [&]() -> VersionRead {
    store::Tx tx = shared.db->lock();
    auto read = store::data_version(tx.connection());
    return read ? VersionRead(*read) : std::nullopt;
  }();
  if (!version) return {};
  NewCommands taken{.version = *version, .rows = std::nullopt};
  if (*version == loop.last_data_version) return taken;
  auto rows = consume_commands(shared);
  if (!rows) {
    // The same rows are read again on the next tick, the data version not being kept.
    (void)report_engine_error(loop.context, rows.error());
    return taken;
  }
  taken.rows = std::move(*rows);
  return taken;
}

// Steps 3 and 4: acting on the rows taken.
asio::awaitable<void> act_on_commands(RunLoop& loop, std::int64_t version,
                                      const std::vector<store::CommandRow>& rows) {
  EngineShared& shared = *loop.context.shared;
  loop.last_data_version = version;
  TickRequests requests;
  for (const store::CommandRow& row : rows) act_on_row(loop, row, requests);

  co_await common::spawn_blocking([&] { load_transfer_settings(shared); });
  if (requests.reload) co_await start_dehydrate_pass(loop);
  if (requests.sync_now) {
    (void)co_await common::spawn_blocking([&] { return store::wake_queues(*shared.db); });
    co_await run_full_pass(loop, true);
  }
}

// The tick's change stamp: the data version of step 1 with this connection's change count now.
// None when the version could not be read: then nothing kept is trusted.
std::optional<store::ChangeStamp> stamp_now(store::Connection& conn,
                                            std::optional<std::int64_t> version) {
  if (!version) return std::nullopt;
  return store::change_stamp(conn, *version);
}

// Whether the eviction reads kept found no lease and nothing was written since.
bool no_lease_left(RunLoop& loop, std::optional<std::int64_t> version) {
  store::Tx tx = loop.context.shared->db->lock();
  const auto stamp = stamp_now(tx.connection(), version);
  return stamp && loop.eviction_reads.hold(*stamp) && !loop.eviction_reads.reads.leases;
}

Result<EvictionReads> read_eviction_state(store::Connection& conn) {
  auto leases = store::list_eviction_leases(conn);
  if (!leases) return std::unexpected(std::move(leases.error()));
  if (!leases->empty()) return EvictionReads{.leases = true};
  auto next_due = store::next_dehydrate_due(conn);
  if (!next_due) return std::unexpected(std::move(next_due.error()));
  return EvictionReads{.leases = false, .dehydrate_due = *next_due};
}

// With no eviction lease left (open or committed), whether queued dehydrate work is due. The
// reads are kept while the database is unchanged; the earliest not_before, not a yes or no, so
// that a row falling due or a clock gone back is answered at the tick it happens.
Result<bool> dehydrate_work_due(RunLoop& loop, std::optional<std::int64_t> version, Micros now) {
  store::Tx tx = loop.context.shared->db->lock();
  store::Connection& conn = tx.connection();
  store::StampedReads<EvictionReads>& kept = loop.eviction_reads;
  const auto stamp = stamp_now(conn, version);
  EvictionReads reads;
  if (stamp && kept.hold(*stamp)) {
    reads = kept.reads;
  } else {
    kept.drop();
    auto fresh = read_eviction_state(conn);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    reads = *fresh;
    if (stamp) kept.keep(*stamp, reads);
  }
  return !reads.leases && reads.dehydrate_due && *reads.dehydrate_due <= now;
}

// A blocking action, an exception of which counts as a task that ended without a result.
template <typename F>
Result<void> run_action(F&& action) {
  try {
    return action();
  } catch (...) {
    return std::unexpected(CoreError::cancelled());
  }
}

// For each direction whose limit is automatic, the rate its throughput so far allows.
void sample_auto_limits(scheduler::Scheduler& scheduler, common::Clock::TimePoint now) {
  const auto [upload, download] = scheduler::current_limits(scheduler);
  const auto sample = [now](const scheduler::TransferLimit& limit, scheduler::AutoRate& sampler,
                            scheduler::RateBucket& bucket) {
    if (limit.kind != scheduler::TransferLimit::Kind::Auto) return;
    if (auto rate = scheduler::sample_auto_rate(sampler, bucket.moved.load(), now))
      bucket.rate.store(*rate);
  };
  sample(upload, scheduler.upload_auto, scheduler.upload_bucket);
  sample(download, scheduler.download_auto, scheduler.download_bucket);
}

// Hands the status to the sink when it differs from the one handed last.
void hand_status(RunLoop& loop, events::StatusSnapshot status) {
  const EngineShared& shared = *loop.context.shared;
  if (loop.last_status == status) return;
  const auto syncing = [](const events::StatusSnapshot& s) {
    return s.state == events::EngineState::Syncing;
  };
  if (!syncing(status) && (!loop.last_status || syncing(*loop.last_status))) loop.went_idle = true;
  shared.events->current()->status_changed(shared.connection_id, status);
  loop.last_status = std::move(status);
}

// Step 8, reading what the kept reads cannot answer; a failed read is dropped.
void report_status(RunLoop& loop, std::optional<std::int64_t> version) {
  TransferWake& wake = *loop.context.wake;
  wake.busy.store(false);
  auto status = engine_status_snapshot(*loop.context.shared, wake, &loop.status_reads, version);
  if (status) hand_status(loop, std::move(*status));
  wake.busy.store(true);
}

// Step 1 under a lock found free, and whether the tick is quiet: no other process wrote since
// the commands were last read, and the eviction reads kept show no lease and no dehydrate work
// due. Such a tick reads nothing but the version. The lock goes at the return.
struct FirstLook {
  std::optional<VersionRead> read;          // none: the version was not read here
  std::optional<store::ChangeStamp> quiet;  // the stamp of a quiet tick
};
FirstLook first_look(RunLoop& loop, store::Tx held) {
  store::Connection& conn = held.connection();
  auto version = store::data_version(conn);
  if (!version) return {.read = VersionRead(), .quiet = std::nullopt};
  FirstLook look{.read = VersionRead(*version), .quiet = std::nullopt};
  if (*version != loop.last_data_version) return look;
  const store::ChangeStamp stamp = store::change_stamp(conn, *version);
  const store::StampedReads<EvictionReads>& kept = loop.eviction_reads;
  if (!kept.hold(stamp) || kept.reads.leases) return look;
  // Right after a reload its own pass has seen to the dehydrate work.
  if (!loop.reload_flag) {
    if (loop.context.wake->dehydrate_requested.load()) return look;
    const auto& due = kept.reads.dehydrate_due;
    if (due && *due <= loop.clock.wall_micros()) return look;
  }
  look.quiet = stamp;
  return look;
}

// Steps 5 to 8, the same for every tick. The data version of step 1 was read before all their
// reads, so reads kept since a tick with the same version and no write of this connection still
// hold: an idle tick reads nothing more. A quiet tick (`quiet`: the stamp of its first look) runs
// them on the run loop's own worker: its first look found no lease (the reconcile returns at
// once) and no dehydrate work (a request made since is left for the next tick), and its status
// comes from the kept reads; when those no longer hold, the status is owed, to be read on the
// blocking pool. Any other tick runs them on the blocking pool.
struct Settled {
  bool reloaded = false;     // the reload flag taken at step 5
  bool status_owed = false;  // a quiet tick's status, which its kept reads could not answer
};
Settled settle(RunLoop& loop, std::optional<std::int64_t> version,
               const std::optional<store::ChangeStamp>& quiet) {
  const EngineContext& context = loop.context;
  TransferWake& wake = *context.wake;
  const bool reloaded = std::exchange(loop.reload_flag, false);
  const bool known_none = quiet.has_value() || no_lease_left(loop, version);
  auto leases = run_action([&] { return loop.actions->reconcile_leases(context, known_none); });
  if (!leases) (void)report_engine_error(context, leases.error());
  wake_workers(wake);

  // Right after a reload its own pass has seen to the dehydrate work.
  if (!reloaded && !quiet) {
    bool due = wake.dehydrate_requested.exchange(false);
    if (!due) {
      due = dehydrate_work_due(loop, version, loop.clock.wall_micros()).value_or(false);
    }
    if (due) {
      auto done = run_action([&] { return loop.actions->dehydrate_queue_task(context); });
      if (!done) (void)report_engine_error(context, done.error());
    }
  }

  if (!quiet) {
    report_status(loop, version);
    return {.reloaded = reloaded};
  }
  wake.busy.store(false);
  auto status = kept_status_snapshot(*context.shared, wake, loop.status_reads, *quiet);
  if (status) hand_status(loop, std::move(*status));
  wake.busy.store(true);
  return {.reloaded = reloaded, .status_owed = !status};
}

// What the work left behind goes back to the system: the page cache's pages (the whole cache
// limit after a sync, read again when next needed) and the heap's free pages over every arena.
// Once per going idle, as an idle tick must stay cheap.
void give_back_memory(store::StateDb& db) {
  {
    store::Tx tx = db.lock();
    tx.connection().release_cache_memory();
  }
  common::trim_heap();
}

}  // namespace

asio::awaitable<void> run_tick(RunLoop& loop) {
  const EngineContext& context = loop.context;
  TransferWake& wake = *context.wake;
  wake.busy.store(true);
  // Step 1 here when the lock is free, as a quiet tick (the common case) then stays on this
  // worker: it crosses to no other thread. A held lock is waited for on the blocking pool, so
  // that a busy engine never stalls a runtime worker.
  FirstLook look;
  if (auto held = context.shared->db->try_lock()) look = first_look(loop, std::move(*held));
  Settled settled;
  if (look.quiet) {
    settled = settle(loop, **look.read, look.quiet);
  } else {
    // Steps 1 and 2 and, when no other process wrote, steps 5 to 8 in the same job: such a tick
    // crosses to the blocking pool once.
    struct Start {
      NewCommands taken;
      Settled settled;  // when steps 5 to 8 ran here
    };
    auto start = co_await common::spawn_blocking([&] {
      Start out{take_new_commands(loop, look.read)};
      if (!out.taken.rows) out.settled = settle(loop, out.taken.version, std::nullopt);
      return out;
    });
    settled = start.settled;
    if (start.taken.rows) {
      co_await act_on_commands(loop, *start.taken.version, *start.taken.rows);
      settled = co_await common::spawn_blocking(
          [&] { return settle(loop, start.taken.version, std::nullopt); });
    }
  }
  if (settled.status_owed) {
    co_await common::spawn_blocking([&] { report_status(loop, **look.read); });
  }
  const bool reloaded = settled.reloaded;

  look_after_unwatched(loop);
  if (wake.local_changes_pending.load() && !loop.debouncer.pending()) {
    wake.local_changes_pending.store(false);
  }

  sample_auto_limits(*context.shared->scheduler, loop.clock.now());

  // The fallback while push is down, and a pass a failure left owed whatever push does.
  owe_pass_for_database(loop.pass_retry, context);
  const bool fallback =
      !wake.push_connected.load() && elapsed(loop.clock, loop.last_full_pass, kFallbackPassAfter);
  if (take_owed_pass(loop.pass_retry, context) || fallback) {
    co_await run_full_pass(loop, loop.pass_retry.scan);
  }
  if (elapsed(loop.clock, loop.last_full_scan, kFullScanAfter)) {
    keep_instants(loop, co_await loop.actions->start_full_scan(context));
  }
  if (!reloaded && elapsed(loop.clock, loop.last_maintenance, kMaintenanceAfter)) {
    co_await maintain(loop);
  }
  if (std::exchange(loop.went_idle, false)) {
    co_await common::spawn_blocking([&] { give_back_memory(*context.shared->db); });
  }
  wake.busy.store(false);
}

}  // namespace zimbrel::core::engine
