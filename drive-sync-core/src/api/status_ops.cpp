// The CoreApi's status operations: get_status and wait_until_synced.
#include <chrono>

#include "api/connection_dirs.hpp"
#include "api/core_api.hpp"
#include "api/revocation.hpp"
#include "api/status_reads.hpp"
#include "engine/base/engine_status.hpp"
#include "engine/base/local_time.hpp"
#include "engine/engine.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::core::api {
namespace {

constexpr std::chrono::seconds kSyncWaitLimit{3600};
constexpr std::chrono::milliseconds kSyncPollInterval{25};
// Quiet checks in a row that end the wait.
constexpr int kQuietChecks = 3;

bool transfers_paused(const engine::EngineShared& shared) {
  return shared.scheduler->paused.load(std::memory_order_acquire) != 0;
}

// Work the engine is doing or has been handed and not yet taken.
bool engine_busy(const engine::TransferWake& wake) {
  return wake.busy.load() || wake.uploading.load() || wake.downloading.load() ||
         wake.dehydrate_requested.load() || wake.local_changes_pending.load() ||
         wake.pending_commands.load() != 0;
}

}  // namespace

Result<events::StatusSnapshot> CoreApi::get_status(const ConnectionId& id) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  Session& s = **session;
  if (const auto& engine = s.engine) {
    std::lock_guard lock(s.status_mu);
    if (!s.status_reads) s.status_reads = std::make_shared<engine::StatusReadCache>();
    auto status =
        engine::engine_status_snapshot(*engine->shared, *engine->wake, s.status_reads.get());
    // Only a revocation stops an engine while its session is open. Its own word says less than
    // other processes, and later runs, show for it: every status shows the same.
    if (status && engine->wake->stopped.load(std::memory_order_acquire)) {
      status->last_error = std::string(kRevokedConnectionText);
    }
    return status;
  }
  // Holding the engine lock without an engine (revoked, or its root refused), this process is
  // the connection's engine process: no daemon runs it elsewhere, and a report is an old run's.
  std::optional<store::EngineReport> report;
  if (!s.engine_lock) report = store::read_engine_report(connection_dir(config_.home, id));
  auto status = read_side_status(*s.db, clamp_micros(clock_->wall_micros()), report);
  if (status && s.engine_lock) status->engine_here = true;
  if (status && s.refusal) {
    status->state = events::EngineState::Error;
    status->last_error = s.refusal->text();
  }
  return status;
}

Result<bool> CoreApi::wait_until_synced(const ConnectionId& id) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  if (auto usable = require_not_revoked(**session); !usable) return std::unexpected(usable.error());
  const auto& engine = (*session)->engine;
  if (!engine) return fail(CoreError::not_engine_process());
  const engine::TransferWake& wake = *engine->wake;
  const engine::EngineShared& shared = *engine->shared;

  const common::Clock::TimePoint deadline = clock_->now() + kSyncWaitLimit;
  int quiet = 0;
  for (;;) {
    // Only a revocation stops an engine while its session is open. Its run loop ends with
    // commands still counted as queued; the wait ends at once, with the revocation.
    if (wake.stopped.load()) return fail(revoked_connection_error());
    bool quiet_now = false;
    if (engine_busy(wake)) {
      quiet_now = false;
    } else if (transfers_paused(shared)) {
      quiet_now = true;
    } else {
      // A failed read counts as quiet: the wait must not outlast a broken database.
      // The engine's clock, which dates the rows its workers defer.
      auto due = pending_work_due(*shared.db, engine::engine_now_micros(shared));
      quiet_now = !due || !*due;
    }
    if (!quiet_now) {
      quiet = 0;
    } else if (++quiet == kQuietChecks) {
      return true;
    }
    if (clock_->now() >= deadline) return false;
    runtime_->block_on(clock_->sleep_for(kSyncPollInterval));
  }
}

}  // namespace zimbrel::core::api
