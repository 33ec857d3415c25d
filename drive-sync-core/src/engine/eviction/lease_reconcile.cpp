/*
 * Settles eviction leases that no free in this process is still working on, and answers for other
 * code which lease is oldest and whether dehydrate work is due. Leases are listed under the
 * StateDb lock, which is released before the adapter is asked or an outcome applied. Item changes
 * gathered along the way are delivered even when a lease fails midway.
 */
#include "engine/eviction/lease_reconcile.hpp"

#include "engine/base/job_changes.hpp"
#include "engine/base/local_time.hpp"
#include "engine/eviction/eviction_outcome.hpp"
#include "store/dehydrate_queue.hpp"

namespace zimbrel::core::engine {
namespace {

Result<void> reconcile_each(EngineShared& engine, events::ItemChangeList& changes) {
  auto leases = [&] {
    store::Tx tx = engine.db->lock();
    return store::list_eviction_leases(tx.connection());
  }();
  if (!leases) return std::unexpected(std::move(leases.error()));
  for (const store::EvictionLease& lease : *leases) {
    // Its free, running in this process, settles it.
    if (engine.frees_under_way.contains(lease.operation)) continue;
    // A committed lease goes straight to finish_lease; only an open one needs the adapter's
    // answer.
    if (lease.committed) {
      if (auto done = finish_lease(engine, lease.operation); !done) return done;
      continue;
    }
    auto outcome = engine.adapter->eviction_outcome(lease.item_snapshot, lease.operation);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (auto applied = apply_eviction_outcome(engine, lease, *outcome, changes); !applied) {
      return applied;
    }
  }
  return {};
}

}  // namespace

Result<void> reconcile_leases(EngineShared& engine) {
  events::ItemChangeList changes;
  auto result = reconcile_each(engine, changes);
  deliver_job_changes(engine, changes);
  return result;
}

Result<std::optional<store::EvictionLease>> oldest_eviction_lease(store::StateDb& db) {
  store::Tx tx = db.lock();
  auto leases = store::list_eviction_leases(tx.connection());
  if (!leases) return std::unexpected(std::move(leases.error()));
  if (leases->empty()) return std::optional<store::EvictionLease>();
  // Taking the front relies on list_eviction_leases returning the leases in start order.
  return std::optional<store::EvictionLease>(std::move(leases->front()));
}

void check_dehydrate_due(const EngineContext& context) {
  EngineShared& engine = *context.shared;
  const Micros now = engine_now_micros(engine);
  auto due = [&] {
    store::Tx tx = engine.db->lock();
    return store::dehydrate_due(tx.connection(), now);
  }();
  // A failed read counts as not due. The flag is only raised here, never cleared.
  if (due && *due) context.wake->dehydrate_requested.store(true);
}

}  // namespace zimbrel::core::engine
