// The result of a free is recorded in the same durable transaction that commits its lease, so
// the items row becomes a Placeholder only once the platform reported Evicted, and a crash
// after that COMMIT leaves a committed lease the reconciliation finishes (finish_lease).
#include "engine/eviction/eviction_outcome.hpp"

#include "engine/base/item_record.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/personal_space.hpp"
#include "engine/base/refresh_local_stat.hpp"
#include "engine/eviction/eviction_hooks.hpp"
#include "policy/eviction_settings_load.hpp"
#include "store/dehydrate_queue.hpp"
#include "store/download_queue.hpp"
#include "store/durable_transaction.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/space_rows.hpp"
#include "store/staged.hpp"

namespace zimbrel::core::engine {
namespace {

using local::EvictionOutcome;
using store::LocalState;
using store::Pin;

// The Evicted branch for an item still Hydrated: the Item to announce.
Result<store::Item> record_placeholder(EngineShared& engine, store::Connection& conn,
                                       const store::EvictionLease& lease,
                                       const store::ItemRow& row) {
  auto space = store::load_space(conn, row.space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space) return fail(space_not_found());
  if (auto set = store::set_item_local_state(conn, row.id, LocalState::Placeholder); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // Chunks left behind would claim content that the platform has just freed.
  if (auto gone = store::delete_item_chunks(conn, row.id); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  // Read again so that the record built below carries the Placeholder state, which the row passed
  // in predates.
  auto now_row = store::require_item(conn, row.id);
  if (!now_row) return std::unexpected(std::move(now_row.error()));
  auto item = item_record(engine, conn, *now_row, **space);
  if (!item) return std::unexpected(std::move(item.error()));
  auto walked = store::item_path_and_pin(conn, row.id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto settings = policy::load_eviction_settings(conn);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Resolved from the pins and settings of this moment rather than the lease's snapshot, because
  // either may have changed while the platform was freeing the file.
  const Pin eff = policy::resolve_effective_pin(
      *settings, walked->pin, walked->path, now_row->kind == store::ItemKind::File, now_row->size);
  item->effective_pin = eff;
  if (auto stat = refresh_local_stat(engine, conn, *item); !stat) {
    return std::unexpected(std::move(stat.error()));
  }
  // The cancelled flag has to be read here, since record_outcome may delete this row once the
  // function returns.
  auto state = store::dehydrate_row_state(conn, row.id);
  if (!state) return std::unexpected(std::move(state.error()));
  const store::Item& snapshot = lease.item_snapshot;
  // An item pinned AlwaysLocal is fetched back if the queue chose it, if it was not AlwaysLocal
  // when the lease was taken, or if its own pin has changed since. The remaining case is a free
  // without a selection of an item that was AlwaysLocal all along: it stays a placeholder, as a
  // download would undo the free at once.
  const bool must_stay_local =
      eff == Pin::AlwaysLocal &&
      (lease.selection_generation.has_value() || snapshot.effective_pin != Pin::AlwaysLocal ||
       now_row->pin != snapshot.pin);
  const bool cancelled = *state && (*state)->cancelled;
  // The lease holds the last_used of the moment it was taken, so a difference in either direction
  // counts as use during the free.
  const bool used_meanwhile = now_row->last_used != lease.last_used;
  if (must_stay_local || cancelled || used_meanwhile) {
    // Requested in the same transaction as the state change, so the placeholder is not committed
    // without the download it needs.
    if (auto asked = store::request_download(conn, row.id, store::kUserPriority); !asked) {
      return std::unexpected(std::move(asked.error()));
    }
  }
  return std::move(*item);
}

// Steps 1 to 4 of a decided outcome, inside the durable transaction: the Item to announce, if
// any.
Result<std::optional<store::Item>> record_outcome(EngineShared& engine, store::Connection& conn,
                                                  const store::EvictionLease& lease,
                                                  EvictionOutcome outcome) {
  std::optional<store::Item> changed;
  auto open = store::lease_open(conn, lease.operation);
  if (!open) return std::unexpected(std::move(open.error()));
  // The outcome was recorded earlier, and applying it twice could overwrite newer state. The empty
  // result still lets the caller go on to finish_lease.
  if (!*open) return changed;
  const std::int64_t id = lease.item_id;
  if (outcome == EvictionOutcome::Declined) {
    // Counted from the time of the answer, not from the start of the pass: an answer at
    // 2,000,000,000 delays the row to 2,300,000,000 microseconds.
    const Micros later = engine_now_micros(engine) + kDehydratePutOff;
    if (auto put_off = store::set_dehydrate_delay(conn, id, later); !put_off) {
      return std::unexpected(std::move(put_off.error()));
    }
  } else if (auto row = store::load_item(conn, id); !row) {
    return std::unexpected(std::move(row.error()));
  } else if (*row) {
    // The row now stands for another node than the one the lease was taken for, so the outcome
    // must not be applied to it. The error comes before the lease is committed.
    if ((*row)->node_id != lease.item_snapshot.node_id) {
      return fail(CoreError::invalid_input("eviction item identity changed"));
    }
    auto generation = store::item_local_generation(conn, id);
    if (!generation) return std::unexpected(std::move(generation.error()));
    // Both conditions are needed. With a lease at generation 7 and the row at 8, an item with
    // local changes keeps its state, while one that is Hydrated again still becomes a placeholder
    // below.
    if (*generation != lease.local_generation && store::has_local_changes((*row)->local_state)) {
      // Edited after the lease was taken: the platform freed the shell, so the staged edit is
      // the only copy of the content.
      auto staged = store::load_staged(conn, id);
      if (!staged) return std::unexpected(std::move(staged.error()));
      if (*staged) {
        (*staged)->shell_has = false;
        if (auto put = store::put_staged(conn, **staged); !put) {
          return std::unexpected(std::move(put.error()));
        }
      }
    } else if ((*row)->local_state == LocalState::Hydrated) {
      auto item = record_placeholder(engine, conn, lease, **row);
      if (!item) return std::unexpected(std::move(item.error()));
      changed = std::move(*item);
    }
    // A free without a selection did not come from the queue, so it leaves a dehydrate row of the
    // item in place.
    if (lease.selection_generation) {
      auto state = store::dehydrate_row_state(conn, id);
      if (!state) return std::unexpected(std::move(state.error()));
      // A row chosen again in the meantime is left for the queue pass: a lease of generation 4
      // does not delete a row of generation 5.
      if (*state && (*state)->generation == *lease.selection_generation) {
        if (auto gone = store::delete_dehydrate_row(conn, id); !gone) {
          return std::unexpected(std::move(gone.error()));
        }
      }
    }
  }
  // Reached for a declined free and for an item whose row is gone as well, so these leases do not
  // stay open. Sharing the transaction with the item's change means that neither is stored without
  // the other.
  if (auto committed = store::commit_eviction_lease(conn, lease.operation); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  eviction_step(EvictionStep::BeforeOutcomeCommit);
  return changed;
}

}  // namespace

Result<void> apply_eviction_outcome(EngineShared& engine, const store::EvictionLease& lease,
                                    EvictionOutcome outcome, events::ItemChangeList& changes) {
  // The adapter has not settled the free, so the item and its dehydrate row stay untouched.
  // Unknown sets the flag, while Pending passes false and so clears one set by an earlier answer.
  if (outcome != EvictionOutcome::Evicted && outcome != EvictionOutcome::Declined) {
    store::Tx tx = engine.db->lock();
    return store::set_lease_unknown(tx.connection(), lease.operation,
                                    outcome == EvictionOutcome::Unknown);
  }
  // The lambda releases the lock before finish_lease, which takes it again itself.
  auto recorded = [&] {
    store::Tx tx = engine.db->lock();
    return store::durable_transaction(
        tx.connection(), [&] { return record_outcome(engine, tx.connection(), lease, outcome); });
  }();
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  eviction_step(EvictionStep::OutcomeCommitted);
  // Pushed only after the COMMIT, so a transaction that failed announces nothing.
  if (*recorded) events::push_item_change(changes, events::ItemChanged{std::move(**recorded)});
  return finish_lease(engine, lease.operation);
}

// The adapter is told first and without the lock. If the process ends before the deletion commits,
// the lease row remains and the adapter can be told of the same operation again; deleting first
// would lose the record that it still has to be told.
Result<void> finish_lease(EngineShared& engine, std::string_view operation) {
  if (auto told = engine.adapter->finish_eviction(operation); !told) return told;
  eviction_step(EvictionStep::Finished);
  store::Tx tx = engine.db->lock();
  return store::durable_transaction(
      tx.connection(), [&] { return store::delete_eviction_lease(tx.connection(), operation); });
}

}  // namespace zimbrel::core::engine
