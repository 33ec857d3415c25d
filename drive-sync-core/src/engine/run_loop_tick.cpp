// The run loop's 2-second tick.

#include <utility>
#include <vector>

#include "engine/engine_status.hpp"
#include "engine/run_loop_steps.hpp"
#include "engine/transfer_settings.hpp"
#include "runtime/runtime.hpp"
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

Result<std::int64_t> read_data_version(store::StateDb& db) {
  store::Tx tx = db.lock();
  return store::data_version(tx.connection());
}

// The commands transaction: a resume by another process first, then the oldest rows, taken.
Result<std::vector<store::CommandRow>> consume_commands(api::EngineShared& shared) {
  store::Tx tx = shared.db->lock();
  store::Connection& conn = tx.connection();
  return conn.immediate_transaction([&]() -> Result<std::vector<store::CommandRow>> {
    if (shared.scheduler->paused.load(std::memory_order_acquire) & kPausedBySetting) {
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
  api::EngineShared& shared = *loop.context.shared;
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

// Steps 1 to 4: the commands that other processes left, when the database changed.
asio::awaitable<void> read_commands(RunLoop& loop) {
  api::EngineShared& shared = *loop.context.shared;
  auto version = co_await common::spawn_blocking([&] { return read_data_version(*shared.db); });
  if (!version || *version == loop.last_data_version) co_return;
  auto rows = co_await common::spawn_blocking([&] { return consume_commands(shared); });
  if (!rows) {
    // Rolled back; the same rows are read again on the next tick.
    co_await report_error(loop.context, std::move(rows.error()));
    co_return;
  }
  loop.last_data_version = *version;
  TickRequests requests;
  for (const store::CommandRow& row : *rows) act_on_row(loop, row, requests);

  co_await common::spawn_blocking([&] { load_transfer_settings(shared); });
  if (requests.reload) co_await start_dehydrate_pass(loop);
  if (requests.sync_now) {
    (void)co_await common::spawn_blocking([&] { return store::wake_queues(*shared.db); });
    co_await loop.actions->full_pass(loop, true);
  }
}

// With no eviction lease left (open or committed), whether queued dehydrate work is due.
Result<bool> dehydrate_work_due(store::StateDb& db, Micros now) {
  store::Tx tx = db.lock();
  auto leases = store::list_eviction_leases(tx.connection());
  if (!leases) return std::unexpected(std::move(leases.error()));
  if (!leases->empty()) return false;
  return store::dehydrate_due(tx.connection(), now);
}

asio::awaitable<void> run_dehydrate_queue(RunLoop& loop) {
  const EngineContext& context = loop.context;
  auto done =
      co_await common::spawn_blocking([&] { return loop.actions->dehydrate_queue_task(context); });
  if (!done) co_await report_error(context, std::move(done.error()));
}

// For each direction whose limit is automatic, the rate its throughput so far allows.
void sample_auto_limits(Scheduler& scheduler, common::Clock::TimePoint now) {
  const auto [upload, download] = current_limits(scheduler);
  const auto sample = [now](const TransferLimit& limit, AutoRate& sampler, RateBucket& bucket) {
    if (limit.kind != TransferLimit::Kind::Auto) return;
    if (auto rate = sample_auto_rate(sampler, bucket.moved.load(), now)) bucket.rate.store(*rate);
  };
  sample(upload, scheduler.upload_auto, scheduler.upload_bucket);
  sample(download, scheduler.download_auto, scheduler.download_bucket);
}

// Hands the status to the sink when it differs from the one handed last.
bool report_status(RunLoop& loop) {
  const api::EngineShared& shared = *loop.context.shared;
  auto status = store::engine_status_snapshot(shared, *loop.context.wake);
  if (!status || loop.last_status == *status) return false;
  shared.events->current()->status_changed(shared.connection_id, *status);
  loop.last_status = std::move(*status);
  return true;
}

}  // namespace

asio::awaitable<void> run_tick(RunLoop& loop) {
  const EngineContext& context = loop.context;
  TransferWake& wake = *context.wake;
  wake.busy.store(true);
  co_await read_commands(loop);

  const bool reloaded = std::exchange(loop.reload_flag, false);

  auto leases =
      co_await common::spawn_blocking([&] { return loop.actions->reconcile_leases(context); });
  if (!leases) co_await report_error(context, std::move(leases.error()));
  wake_workers(wake);

  // Right after a reload its own pass has seen to the dehydrate work.
  if (!reloaded) {
    bool due = wake.dehydrate_requested.exchange(false);
    if (!due) {
      const Micros now = loop.clock.wall_micros();
      auto waiting = co_await common::spawn_blocking(
          [&] { return dehydrate_work_due(*context.shared->db, now); });
      due = waiting.value_or(false);
    }
    if (due) co_await run_dehydrate_queue(loop);
  }

  wake.busy.store(false);
  co_await common::spawn_blocking([&] { return report_status(loop); });
  wake.busy.store(true);

  if (wake.local_changes_pending.load() && !loop.debouncer.pending()) {
    wake.local_changes_pending.store(false);
  }

  sample_auto_limits(*context.shared->scheduler, loop.clock.now());

  if (!wake.push_connected.load() && elapsed(loop.clock, loop.last_full_pass, kFallbackPassAfter)) {
    co_await loop.actions->full_pass(loop, false);
  }
  if (elapsed(loop.clock, loop.last_full_scan, kFullScanAfter)) {
    co_await loop.actions->start_full_scan(loop);
  }
  if (!reloaded && elapsed(loop.clock, loop.last_maintenance, kMaintenanceAfter)) {
    co_await loop.actions->run_maintenance(loop);
  }
  wake.busy.store(false);
}

}  // namespace zimbrel::core::engine
